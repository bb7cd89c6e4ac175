// The network watch on Linux: a NETLINK_ROUTE socket subscribed to the link, IPv4 address and IPv4
// route groups, and dumps of the same three tables on a socket of their own for each look.
#include "platform/network_watch.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "platform/linux/unique_fd.h"

namespace zav::platform {
namespace {

using linux_backend::UniqueFd;

// A dump's every reply comes well within this; a kernel that does not answer is an error.
constexpr int DUMP_REPLY_WAIT_MS = 1000;
constexpr std::size_t RECEIVE_BUFFER = 64 * 1024;
// Datagrams one wait takes at most, so that a flood of reports still lets the watch see its stop.
constexpr int MAX_DATAGRAMS_PER_WAIT = 16;

Result<UniqueFd, PlatformError> open_route_socket(std::uint32_t groups) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return unexpected(PlatformError::os_errno(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return unexpected(PlatformError::os_errno(errno));
  }
  return fd;
}

// The attributes that follow a message's fixed header, as (type, payload) pairs.
template <typename Visit>
void for_each_attribute(std::span<const std::uint8_t> attributes, Visit&& visit) {
  while (attributes.size() >= sizeof(rtattr)) {
    rtattr header;
    std::memcpy(&header, attributes.data(), sizeof header);
    if (header.rta_len < sizeof header || header.rta_len > attributes.size()) return;
    visit(header.rta_type & NLA_TYPE_MASK, attributes.subspan(RTA_LENGTH(0), header.rta_len - RTA_LENGTH(0)));
    attributes = attributes.subspan(std::min<std::size_t>(RTA_ALIGN(header.rta_len), attributes.size()));
  }
}

std::uint32_t u32_of(std::span<const std::uint8_t> payload) {
  std::uint32_t value = 0;
  if (payload.size() >= sizeof value) std::memcpy(&value, payload.data(), sizeof value);
  return value;
}

// A message's fixed header of type `Fixed`, or nullopt when the message is too short for it.
template <typename Fixed>
std::optional<Fixed> fixed_header(std::span<const std::uint8_t> message) {
  if (message.size() < NLMSG_LENGTH(sizeof(Fixed))) return std::nullopt;
  Fixed fixed;
  std::memcpy(&fixed, message.data() + NLMSG_LENGTH(0), sizeof fixed);
  return fixed;
}

template <typename Fixed>
std::span<const std::uint8_t> attributes_after(std::span<const std::uint8_t> message) {
  const std::size_t start = NLMSG_SPACE(sizeof(Fixed));
  return start >= message.size() ? std::span<const std::uint8_t>() : message.subspan(start);
}

// Every whole message in a datagram: visit(type, message bytes including the header).
template <typename Visit>
void for_each_message(std::span<const std::uint8_t> datagram, Visit&& visit) {
  while (datagram.size() >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size()) return;
    visit(header, datagram.first(header.nlmsg_len));
    datagram = datagram.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
  }
}

std::uint32_t interface_of_route(std::span<const std::uint8_t> message) {
  std::uint32_t index = 0;
  for_each_attribute(attributes_after<rtmsg>(message), [&index](unsigned type, std::span<const std::uint8_t> payload) {
    if (type == RTA_OIF) index = u32_of(payload);
  });
  return index;
}

std::uint32_t interface_of(const nlmsghdr& header, std::span<const std::uint8_t> message) {
  switch (header.nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      const auto link = fixed_header<ifinfomsg>(message);
      return link ? static_cast<std::uint32_t>(link->ifi_index) : 0;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      const auto address = fixed_header<ifaddrmsg>(message);
      return address ? address->ifa_index : 0;
    }
    default:
      return interface_of_route(message);
  }
}

class RouteSubscription final : public NetworkSubscription {
 public:
  explicit RouteSubscription(UniqueFd fd) : fd_(std::move(fd)), buffer_(RECEIVE_BUFFER) {}

  Result<std::vector<NetworkEvent>, PlatformError> wait(std::chrono::milliseconds wait) override {
    std::vector<NetworkEvent> events;
    pollfd readable{fd_.get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      return unexpected(PlatformError::os_errno(errno));
    }
    for (int datagram = 0; datagram < MAX_DATAGRAMS_PER_WAIT; ++datagram) {
      const ssize_t got = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        // The kernel dropped reports for us: what changed is unknown, so everything is looked at.
        if (errno == ENOBUFS) {
          add_report(events, 0);
          continue;
        }
        return unexpected(PlatformError::os_errno(errno));
      }
      for_each_message(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(got)),
                       [&events](const nlmsghdr& header, std::span<const std::uint8_t> message) {
                         if (header.nlmsg_type >= RTM_BASE) add_report(events, interface_of(header, message));
                       });
    }
    return events;
  }

 private:
  UniqueFd fd_;
  std::vector<std::uint8_t> buffer_;
};

void add_interface(RoutingTables& tables, std::span<const std::uint8_t> message) {
  const auto link = fixed_header<ifinfomsg>(message);
  if (!link) return;
  bool tunnel = false;
  for_each_attribute(attributes_after<ifinfomsg>(message), [&tunnel](unsigned type, std::span<const std::uint8_t> info) {
    if (type != IFLA_LINKINFO) return;
    for_each_attribute(info, [&tunnel](unsigned nested, std::span<const std::uint8_t> kind) {
      if (nested == IFLA_INFO_KIND) {
        tunnel = std::string_view(reinterpret_cast<const char*>(kind.data()), kind.size()).starts_with("tun");
      }
    });
  });
  const unsigned running = static_cast<unsigned>(IFF_UP) | static_cast<unsigned>(IFF_LOWER_UP);
  tables.interfaces.push_back(InterfaceState{
      .index = static_cast<std::uint32_t>(link->ifi_index),
      .running = (link->ifi_flags & running) == running,
      .physical = !tunnel && link->ifi_type != ARPHRD_LOOPBACK && link->ifi_type != ARPHRD_NONE,
  });
}

void add_address(RoutingTables& tables, std::span<const std::uint8_t> message) {
  const auto address = fixed_header<ifaddrmsg>(message);
  if (address && address->ifa_family == AF_INET) tables.interfaces_with_ipv4_address.push_back(address->ifa_index);
}

void add_route(RoutingTables& tables, std::span<const std::uint8_t> message) {
  const auto route = fixed_header<rtmsg>(message);
  if (!route || route->rtm_family != AF_INET || route->rtm_type != RTN_UNICAST) return;
  RouteEntry entry{.prefix_length = route->rtm_dst_len};
  std::uint32_t table = route->rtm_table;
  for_each_attribute(attributes_after<rtmsg>(message), [&](unsigned type, std::span<const std::uint8_t> payload) {
    switch (type) {
      case RTA_DST: entry.destination = ntohl(u32_of(payload)); break;
      case RTA_OIF: entry.interface_index = u32_of(payload); break;
      case RTA_PRIORITY: entry.metric = u32_of(payload); break;
      case RTA_TABLE: table = u32_of(payload); break;
      default: break;
    }
  });
  if (table == RT_TABLE_MAIN && entry.interface_index != 0) tables.routes.push_back(entry);
}

// Sends one dump request of `type` and hands every reply message to `add` until the dump is done.
template <typename Fixed, typename Add>
Result<void, PlatformError> dump(int fd, std::uint16_t type, std::uint32_t sequence, std::uint8_t family, Add&& add) {
  struct {
    nlmsghdr header;
    Fixed fixed;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Fixed));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  reinterpret_cast<std::uint8_t*>(&request.fixed)[0] = family;  // every one of these headers starts with it
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) return unexpected(PlatformError::os_errno(errno));

  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER);
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, DUMP_REPLY_WAIT_MS);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return unexpected(PlatformError::os_errno(errno));
    if (ready == 0) return unexpected(PlatformError::os_errno(ETIMEDOUT));
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return unexpected(PlatformError::os_errno(errno));
    }
    bool done = false;
    int failure = 0;
    for_each_message(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)),
                     [&](const nlmsghdr& header, std::span<const std::uint8_t> message) {
                       if (header.nlmsg_seq != sequence || done) return;
                       if (header.nlmsg_type == NLMSG_DONE) {
                         done = true;
                       } else if (header.nlmsg_type == NLMSG_ERROR) {
                         const auto error = fixed_header<nlmsgerr>(message);
                         failure = error && error->error != 0 ? -error->error : EPROTO;
                         done = true;
                       } else {
                         add(message);
                       }
                     });
    if (failure != 0) return unexpected(PlatformError::os_errno(failure));
    if (done) return {};
  }
}

}  // namespace

Result<std::unique_ptr<NetworkSubscription>, PlatformError> subscribe_to_network_changes() {
  auto fd = open_route_socket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE);
  if (!fd) return unexpected(fd.error());
  return std::make_unique<RouteSubscription>(std::move(*fd));
}

Result<RoutingTables, PlatformError> read_routing_tables() {
  auto fd = open_route_socket(0);
  if (!fd) return unexpected(fd.error());
  RoutingTables tables;
  auto links = dump<ifinfomsg>(fd->get(), RTM_GETLINK, 1, AF_UNSPEC,
                               [&tables](std::span<const std::uint8_t> message) { add_interface(tables, message); });
  if (!links) return unexpected(links.error());
  auto addresses = dump<ifaddrmsg>(fd->get(), RTM_GETADDR, 2, AF_INET,
                                   [&tables](std::span<const std::uint8_t> message) { add_address(tables, message); });
  if (!addresses) return unexpected(addresses.error());
  auto routes = dump<rtmsg>(fd->get(), RTM_GETROUTE, 3, AF_INET,
                            [&tables](std::span<const std::uint8_t> message) { add_route(tables, message); });
  if (!routes) return unexpected(routes.error());
  return tables;
}

}  // namespace zav::platform
