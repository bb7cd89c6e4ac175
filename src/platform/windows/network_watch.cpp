// The network watch on Windows: the IP Helper's route, interface and unicast address
// notifications (IPv4), and the interface, address and route tables for each look.
#include "platform/network_watch.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <array>
#include <mutex>
#include <utility>

#include "platform/windows/win32.h"

namespace zav::platform {
namespace {

// Filled by the notification callbacks, which the system calls on threads of its own.
class Reports {
 public:
  Reports() : signal_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  bool ready() const { return static_cast<bool>(signal_); }

  void add(NET_IFINDEX interface_index) {
    {
      std::lock_guard lock(mutex_);
      add_report(events_, interface_index);
    }
    SetEvent(signal_.get());
  }

  Result<std::vector<NetworkEvent>, PlatformError> take(std::chrono::milliseconds wait) {
    const DWORD waited = WaitForSingleObject(signal_.get(), static_cast<DWORD>(wait.count()));
    if (waited == WAIT_FAILED) return unexpected(PlatformError::os(windows::last_error()));
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  windows::UniqueHandle signal_;
  std::mutex mutex_;
  std::vector<NetworkEvent> events_;
};

void WINAPI on_route_change(void* context, MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE) {
  static_cast<Reports*>(context)->add(row != nullptr ? row->InterfaceIndex : 0);
}
void WINAPI on_interface_change(void* context, MIB_IPINTERFACE_ROW* row, MIB_NOTIFICATION_TYPE) {
  static_cast<Reports*>(context)->add(row != nullptr ? row->InterfaceIndex : 0);
}
void WINAPI on_address_change(void* context, MIB_UNICASTIPADDRESS_ROW* row, MIB_NOTIFICATION_TYPE) {
  static_cast<Reports*>(context)->add(row != nullptr ? row->InterfaceIndex : 0);
}

class IpHelperSubscription final : public NetworkSubscription {
 public:
  IpHelperSubscription() = default;
  IpHelperSubscription(const IpHelperSubscription&) = delete;
  IpHelperSubscription& operator=(const IpHelperSubscription&) = delete;
  // Cancelling waits for callbacks that are running, so the reports outlive every callback.
  ~IpHelperSubscription() override {
    for (HANDLE notification : notifications_) {
      if (notification != nullptr) CancelMibChangeNotify2(notification);
    }
  }

  Result<void, PlatformError> start() {
    if (!reports_.ready()) return unexpected(PlatformError::os(windows::last_error()));
    const std::array<DWORD, 3> started = {
        NotifyRouteChange2(AF_INET, on_route_change, &reports_, FALSE, &notifications_[0]),
        NotifyIpInterfaceChange(AF_INET, on_interface_change, &reports_, FALSE, &notifications_[1]),
        NotifyUnicastIpAddressChange(AF_INET, on_address_change, &reports_, FALSE, &notifications_[2]),
    };
    for (const DWORD status : started) {
      if (status != NO_ERROR) return unexpected(PlatformError::os(windows::win32_error(status)));
    }
    return {};
  }

  Result<std::vector<NetworkEvent>, PlatformError> wait(std::chrono::milliseconds wait) override {
    return reports_.take(wait);
  }

 private:
  Reports reports_;
  std::array<HANDLE, 3> notifications_{};
};

// A table the IP Helper allocated, freed once.
template <typename Table>
class MibTable {
 public:
  MibTable() = default;
  MibTable(const MibTable&) = delete;
  MibTable& operator=(const MibTable&) = delete;
  ~MibTable() {
    if (table_ != nullptr) FreeMibTable(table_);
  }
  Table** out() { return &table_; }
  const Table& operator*() const { return *table_; }

 private:
  Table* table_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<NetworkSubscription>, PlatformError> subscribe_to_network_changes() {
  auto subscription = std::make_unique<IpHelperSubscription>();
  if (auto started = subscription->start(); !started) return unexpected(started.error());
  return std::unique_ptr<NetworkSubscription>(std::move(subscription));
}

Result<RoutingTables, PlatformError> read_routing_tables() {
  MibTable<MIB_IF_TABLE2> interfaces;
  MibTable<MIB_UNICASTIPADDRESS_TABLE> addresses;
  MibTable<MIB_IPFORWARD_TABLE2> routes;
  for (const DWORD status : {GetIfTable2(interfaces.out()), GetUnicastIpAddressTable(AF_INET, addresses.out()),
                             GetIpForwardTable2(AF_INET, routes.out())}) {
    if (status != NO_ERROR) return unexpected(PlatformError::os(windows::win32_error(status)));
  }
  RoutingTables tables;
  for (ULONG i = 0; i < (*interfaces).NumEntries; ++i) {
    const MIB_IF_ROW2& row = (*interfaces).Table[i];
    tables.interfaces.push_back(InterfaceState{
        .index = row.InterfaceIndex,
        .running = row.OperStatus == IfOperStatusUp,
        .physical = row.InterfaceAndOperStatusFlags.HardwareInterface && row.Type != IF_TYPE_SOFTWARE_LOOPBACK,
    });
  }
  for (ULONG i = 0; i < (*addresses).NumEntries; ++i) {
    tables.interfaces_with_ipv4_address.push_back((*addresses).Table[i].InterfaceIndex);
  }
  for (ULONG i = 0; i < (*routes).NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = (*routes).Table[i];
    tables.routes.push_back(RouteEntry{
        .destination = ntohl(row.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr),
        .prefix_length = row.DestinationPrefix.PrefixLength,
        .interface_index = row.InterfaceIndex,
        .metric = row.Metric,
    });
  }
  return tables;
}

}  // namespace zav::platform
