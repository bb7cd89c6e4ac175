#pragma once
// Running an event loop on its own thread. Like io_context::run(), but after a wake-up that came
// soon after the previous one, the thread keeps polling for more work for up to `poll_window`
// before it sleeps again. Waking a sleeping thread costs more than most of the work between two
// wake-ups (30-40 us from wake-up to running on the benchmark VM), and a request, its answer and
// the acknowledgements between them arrive a few hundred microseconds apart. A loop that slept
// longer than the window polls nothing on its next wake-up, so a quiet or slowly ticking loop
// sleeps as before and polling costs CPU only while work comes in bursts.
#include <boost/asio/io_context.hpp>
#include <chrono>

namespace zav {

// Returns when the loop runs out of work or is stopped. A zero window is io_context::run().
void run_event_loop(boost::asio::io_context& loop, std::chrono::microseconds poll_window);

}  // namespace zav
