// Look-ups of the policy's and the split rules' names: at most 16 at once, each within its limit,
// and none started after a stop.
#include "client/policy_refresh.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "common/async.h"

namespace zav::client {
namespace {

using namespace std::chrono_literals;
using Answers = Result<std::vector<asio::ip::address>, ErrorSource>;

// A resolver whose every look-up takes `delay` (forever when `hang`), counting how many run at once.
struct CountingResolver {
  Duration delay = 2ms;
  bool hang = false;
  std::mutex mutex;  // the look-ups run on two threads
  int running = 0;
  int most_running = 0;
  int started = 0;

  HostLookUp look_up() {
    return [this](std::string host, std::uint16_t) { return answer(this, std::move(host)); };
  }
  static asio::awaitable<Answers> answer(CountingResolver* self, std::string host) {
    {
      std::lock_guard lock(self->mutex);
      ++self->started;
      self->most_running = std::max(self->most_running, ++self->running);
    }
    if (self->hang) {
      co_await wait_until_cancelled();
    } else {
      co_await sleep_for(self->delay);
    }
    {
      std::lock_guard lock(self->mutex);
      --self->running;
    }
    co_return std::vector<asio::ip::address>{asio::ip::make_address_v4(static_cast<std::uint32_t>(host.size()))};
  }
};

// Two threads run the look-ups, as in the client.
config::Ipv4Set run_look_ups(std::vector<std::string> names, CountingResolver& resolver, Duration limit,
                             StopToken stop = {}) {
  asio::io_context io(2);
  auto found = asio::co_spawn(io, look_up_ipv4(std::move(names), 80, resolver.look_up(), limit, stop),
                              asio::use_future);
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  return found.get();
}

std::vector<std::string> names_of_lengths(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 1; i <= count; ++i) names.push_back(std::string(i, 'n'));
  return names;
}

TEST(LookUpIpv4, SixteenAtOnceAndEveryAnswer) {
  CountingResolver resolver;
  // Long enough that all sixteen of a round have started before the first ends, on a busy machine.
  resolver.delay = 250ms;
  const auto found = run_look_ups(names_of_lengths(40), resolver, 5s);
  EXPECT_EQ(found.size(), 40u);
  EXPECT_EQ(resolver.most_running, 16);
  EXPECT_TRUE(run_look_ups({}, resolver, 5s).empty());
}

TEST(LookUpIpv4, HangingLookUpsEndAtTheirLimit) {
  CountingResolver resolver;
  resolver.hang = true;
  const auto started = std::chrono::steady_clock::now();
  const auto found = run_look_ups(names_of_lengths(20), resolver, 30ms);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(resolver.started, 20);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // two rounds of 30 ms
}

TEST(LookUpIpv4, NothingStartsAfterAStop) {
  CountingResolver resolver;
  StopToken stop;
  stop.cancel();
  EXPECT_TRUE(run_look_ups(names_of_lengths(20), resolver, 5s, stop).empty());
  EXPECT_EQ(resolver.started, 0);
}

}  // namespace
}  // namespace zav::client
