#include "platform/system_resolver.h"

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace zav::platform {

ResolveResult call_with_deadline(std::function<ResolveResult()> work, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<ResolveResult> result;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)] {
      ResolveResult result = work();
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->finished.notify_all();
    }).detach();
  } catch (const std::system_error& failure) {
    return unexpected(std::string(failure.what()));
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->finished.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
    return unexpected(std::string("deadline has elapsed"));
  }
  return std::move(*shared->result);
}

std::optional<boost::asio::ip::address> address_of(const void* socket_address, std::size_t length) {
  // Asio's endpoint has the system's socket-address layout: copied in, it tells family and address.
  boost::asio::ip::tcp::endpoint endpoint;
  if (length > endpoint.capacity()) return std::nullopt;
  std::memcpy(endpoint.data(), socket_address, length);
  endpoint.resize(length);
  const int family = endpoint.data()->sa_family;
  if (family != boost::asio::ip::tcp::v4().family() && family != boost::asio::ip::tcp::v6().family()) {
    return std::nullopt;
  }
  return endpoint.address();
}

ResolveResult resolve_with_system(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  // A numeric host is its own answer (the system would give the same): no thread, and no name
  // service that a system may still ask about an IPv6 literal.
  boost::system::error_code not_numeric;
  if (const auto numeric = boost::asio::ip::make_address(host, not_numeric); !not_numeric) {
    return std::vector<boost::asio::ip::address>{numeric};
  }
  return call_with_deadline([host, port] { return look_up_with_system(host, port); }, limit);
}

}  // namespace zav::platform
