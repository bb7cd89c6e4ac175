#pragma once
// The system resolver, and a deadline around it: a look-up cannot be cancelled, so it runs on a
// thread of its own that may outlive the wait.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace zav::platform {

// The answers of one host look-up in the resolver's order, or the resolver's message.
using ResolveResult = Result<std::vector<boost::asio::ip::address>, std::string>;

// One look-up (TCP, both families) on the calling thread, which it may block for long. A failure is
// "failed to look up address information: " and the resolver's reason.
ResolveResult look_up_with_system(const std::string& host, std::uint16_t port);

// Runs `work` on a detached thread and waits at most `limit` for it: "deadline has elapsed" then,
// and the late answer is dropped when it comes.
ResolveResult call_with_deadline(std::function<ResolveResult()> work, std::chrono::milliseconds limit);

// The address of a socket address the system handed over (`length` bytes at `socket_address`):
// IPv4, or IPv6 with its scope; nullopt for another family. Shared by every backend's look-up.
std::optional<boost::asio::ip::address> address_of(const void* socket_address, std::size_t length);

// look_up_with_system within `limit`; a numeric host (an IPv4 or IPv6 literal) is answered at once.
ResolveResult resolve_with_system(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace zav::platform
