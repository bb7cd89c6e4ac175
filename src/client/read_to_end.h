#pragma once
// Reading an answer to the end of its stream, for the probe's egress check and the policy fetch.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <string>

#include "common/result.h"

namespace zav::client {

// Reads `stream` until it ends, keeping at most `keep` bytes; the read stops once it holds that
// many (a caller that keeps one byte over its limit tells an oversized answer apart). Only a clean
// end of stream completes the answer: any other error, a reset included, is returned instead of a
// cut-off answer.
template <typename Stream>
boost::asio::awaitable<Result<std::string, boost::system::error_code>> read_to_end(Stream& stream, std::size_t keep) {
  namespace asio = boost::asio;
  std::string answer(keep, '\0');
  std::size_t filled = 0;
  while (filled < answer.size()) {
    auto [error, got] = co_await stream.async_read_some(asio::buffer(answer.data() + filled, answer.size() - filled),
                                                        asio::as_tuple(asio::use_awaitable));
    filled += got;
    if (error == asio::error::eof) break;
    if (error) co_return unexpected(error);
  }
  answer.resize(filled);
  co_return answer;
}

}  // namespace zav::client
