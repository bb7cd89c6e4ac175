#pragma once
// The strand a session task runs on. On an io_context the strand wraps the context's own executor
// rather than the type-erased one: such a strand is small enough for any_io_executor to hold in
// place, so copying it, tracking work through it and posting to it need no heap block and no
// second layer of type erasure. Any other executor gets an ordinary strand on it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zav {

namespace asio = boost::asio;

inline asio::any_io_executor make_task_strand(const asio::any_io_executor& executor) {
  if (const auto* context_executor = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*context_executor);
  }
  return asio::make_strand(executor);
}

}  // namespace zav
