#pragma once
// Datagrams to one peer in as few system calls as the system allows: a QUIC connection writes a
// turn's packets at once.
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/socket_protection.h"

namespace zav::platform {

// Sends `datagrams` in order to `peer` on the non-blocking UDP `socket` and returns how many of
// them the socket took, from the front. It stops at the first one the socket would have to wait
// for; any other failure counts the rest as sent, lost like any datagram. Linux sends them with one
// sendmmsg call while the socket takes them, Windows one WSASendTo each.
std::size_t send_datagrams(NativeSocket socket, std::span<const std::span<const std::uint8_t>> datagrams,
                           const boost::asio::ip::udp::endpoint& peer);

}  // namespace zav::platform
