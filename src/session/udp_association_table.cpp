#include "session/udp_association_table.h"

namespace zav::session {

Result<void, ClientError> UdpAssociationTable::insert(std::uint64_t id, UdpAssociationEntry entry) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= MAX_UDP_ASSOCIATIONS) {
    return unexpected(ClientError::limit_exceeded("maximum UDP associations reached"));
  }
  if (!entries_.try_emplace(id, std::move(entry)).second) {
    return unexpected(ClientError::invalid_handshake("duplicate active UDP association identity"));
  }
  return {};
}

std::optional<UdpAssociationEntry> UdpAssociationTable::find(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) return it->second;
  return std::nullopt;
}

bool UdpAssociationTable::remove_if_same(std::uint64_t id, const UdpInboundQueue& inbound) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !(it->second.inbound == inbound)) return false;
  entries_.erase(it);
  return true;
}

std::optional<UdpAssociationEntry> UdpAssociationTable::take_if_epoch(std::uint64_t id, std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.wire_epoch != epoch) return std::nullopt;
  auto entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

std::size_t UdpAssociationTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zav::session
