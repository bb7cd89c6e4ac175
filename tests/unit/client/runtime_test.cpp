#include "client/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <future>

namespace zav::client {
namespace {

using namespace std::chrono_literals;

// A thread starter that refuses the thread numbered `refused` (from 1), as the system does when
// the process may start no more, and counts the threads that ran to their end.
struct RefusingStarter {
  int refused;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

  Runtime::ThreadStarter starter() {
    return [this](std::function<void()> body) {
      if (++started == refused) throw std::system_error(EAGAIN, std::generic_category(), "thread");
      return std::thread([this, body = std::move(body)] {
        body();
        ++ended;
      });
    };
  }
};

// Whichever thread cannot be started, the runtime is not built and every thread that did start
// has ended (was joined) by the time the failure is returned.
TEST(Runtime, ThreadThatCannotStartFailsTheBuildAfterJoiningTheOthers) {
  for (const int refused : {1, 2, 3}) {
    SCOPED_TRACE("thread " + std::to_string(refused) + " refused");
    RefusingStarter threads{refused};
    auto runtime = Runtime::build(3, 0us, threads.starter());
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().chain(), "Failed building the Runtime: " + std::generic_category().message(EAGAIN));
    EXPECT_EQ(threads.ended, refused - 1);
  }
}

// Built, every loop runs its work on its own thread until finish(), even while it has none.
TEST(Runtime, LoopsRunUntilFinished) {
  auto runtime = Runtime::build(2, 0us);
  ASSERT_TRUE(runtime) << runtime.error().chain();
  std::this_thread::sleep_for(20ms);  // no work yet: the loops must still be there for what comes
  std::promise<std::thread::id> first, last;
  boost::asio::post((*runtime)->first_loop(), [&] { first.set_value(std::this_thread::get_id()); });
  boost::asio::post((*runtime)->last_loop(), [&] { last.set_value(std::this_thread::get_id()); });
  auto first_id = first.get_future();
  auto last_id = last.get_future();
  ASSERT_EQ(first_id.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(last_id.wait_for(5s), std::future_status::ready);
  EXPECT_NE(first_id.get(), last_id.get());
  (*runtime)->finish(1s);
}

}  // namespace
}  // namespace zav::client
