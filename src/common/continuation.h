#pragma once
// Completing a wait as the continuation of the code that ends it: posted (never inline) through the
// waiter's executor with the continuation relationship, so that when a runtime thread wakes a
// waiter, the waiter runs on that thread once the waking handler returns instead of on an idle
// thread woken for it. A thread hand-off costs more than most of the work between two waits (about
// 25 us in the benchmark VM); the runtime still wakes another thread when more work is queued.
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <utility>

namespace zav {

// What defer() does, without the allocator preference it adds (the default already), which
// would copy the executor once more (a heap copy for a strand).
template <typename Executor, typename Function>
void continue_through(const Executor& executor, Function&& function) {
  boost::asio::prefer(boost::asio::require(executor, boost::asio::execution::blocking.never),
                      boost::asio::execution::relationship.continuation)
      .execute(std::forward<Function>(function));
}

}  // namespace zav
