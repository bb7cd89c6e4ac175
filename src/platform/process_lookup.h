#pragma once
// Which process owns a flow: the owner of the local port of a TCP or UDP socket, and the name of
// its executable. Application rules of the split rules compare that name. Every call reads system
// tables (on Linux /proc; on Windows the IP Helper owner tables and the process image) and may take
// milliseconds: run it off the I/O threads.
#include <cstdint>
#include <optional>
#include <string>

namespace zav::platform {

enum class FlowProtocol { Tcp, Udp };

// The process that owns a socket bound to local `port` of `protocol` (IPv4 sockets and, on Linux,
// dual-stack IPv6 sockets), or nullopt when none is found or the tables cannot be read. Port 0 names no
// socket.
std::optional<std::uint32_t> owner_of_local_port(FlowProtocol protocol, std::uint16_t port);

// The file name of `pid`'s executable, lower-cased (full Unicode), or nullopt when the process is
// gone or cannot be inspected. Process IDs 0 and 4 are not special here.
std::optional<std::string> process_name_for_pid(std::uint32_t pid);

}  // namespace zav::platform
