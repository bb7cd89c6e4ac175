#include "protocol/udp_fragment.h"

#include <algorithm>
#include <new>

#include "common/splitmix64.h"
#include "protocol/byte_reader.h"

namespace zav::protocol {

struct FragmentReassembler::Header {
  DatagramKey key;
  std::size_t index;
  std::size_t count;
  std::size_t datagram_length;
};

FragmentErrorClass FragmentError::error_class() const {
  switch (kind()) {
    case Kind::EnvelopeTooSmall:
    case Kind::TooManyFragments: return FragmentErrorClass::None;
    case Kind::AssociationLimit:
    case Kind::ReassemblyLimit:
    case Kind::AllocationFailed: return FragmentErrorClass::Resource;
    default: return FragmentErrorClass::Malformed;
  }
}

std::string_view FragmentError::name() const {
  static constexpr std::string_view NAMES[] = {
      "EnvelopeTooSmall",   "TooShort",         "InvalidMagic",         "UnsupportedVersion",
      "NonZeroReserved",    "ZeroAssociationId", "ZeroEpoch",           "ZeroIdentity",
      "InvalidFragmentCount", "FragmentIndexOutOfRange", "DatagramTooLarge", "EmptyFragment",
      "LengthMismatch",     "TooManyFragments", "InconsistentFragment", "ConflictingDuplicate",
      "AssociationLimit",   "ReassemblyLimit",  "AllocationFailed"};
  static_assert(std::size(NAMES) == std::variant_size_v<Detail>);
  return NAMES[detail_.index()];
}

Result<std::vector<Envelope>, FragmentError> encode_fragments(std::uint64_t association_id, std::uint64_t epoch,
                                                              std::uint64_t identity,
                                                              std::span<const std::uint8_t> datagram,
                                                              std::size_t max_envelope_size) {
  using E = FragmentError;
  if (association_id == 0) return unexpected(E::ZeroAssociationId{});
  if (epoch == 0) return unexpected(E::ZeroEpoch{});
  if (identity == 0) return unexpected(E::ZeroIdentity{});
  const std::size_t n = datagram.size();
  if (n > MAX_DATAGRAM_LEN) return unexpected(E::DatagramTooLarge{n, MAX_DATAGRAM_LEN});
  const std::size_t required = n == 0 ? FRAGMENT_HEADER_LEN : FRAGMENT_HEADER_LEN + 1;
  if (max_envelope_size < required) return unexpected(E::EnvelopeTooSmall{required, max_envelope_size});
  const std::size_t capacity = max_envelope_size - FRAGMENT_HEADER_LEN;
  const std::size_t count = n == 0 ? 1 : n / capacity + (n % capacity != 0);
  if (count > MAX_FRAGMENTS) return unexpected(E::TooManyFragments{count, MAX_FRAGMENTS});

  // One header for all fragments; each copy gets its own index.
  std::vector<std::uint8_t> header;
  header.reserve(FRAGMENT_HEADER_LEN);
  ByteWriter(header)
      .bytes(FRAGMENT_MAGIC)
      .u8(FRAGMENT_VERSION)
      .u8(0)
      .u16(0)
      .u64(association_id)
      .u64(epoch)
      .u64(identity)
      .u16(0)
      .u16(static_cast<std::uint16_t>(count))
      .u32(static_cast<std::uint32_t>(n));
  constexpr std::size_t INDEX_OFFSET = 32;
  try {
    std::vector<Envelope> envelopes;
    envelopes.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
      const std::size_t begin = index * capacity;
      const std::size_t piece = std::min(capacity, n - begin);
      Envelope& envelope = envelopes.emplace_back();
      envelope.reserve(FRAGMENT_HEADER_LEN + piece);  // filled by copies only, never zeroed first
      envelope.insert(envelope.end(), header.begin(), header.end());
      store_be16(&envelope[INDEX_OFFSET], static_cast<std::uint16_t>(index));
      envelope.insert(envelope.end(), datagram.begin() + static_cast<std::ptrdiff_t>(begin),
                      datagram.begin() + static_cast<std::ptrdiff_t>(begin + piece));
    }
    return envelopes;
  } catch (const std::bad_alloc&) {
    return unexpected(E::AllocationFailed{});
  }
}

std::size_t FragmentReassembler::KeyHash::operator()(const DatagramKey& key) const {
  return static_cast<std::size_t>(splitmix64(key.association_id ^ splitmix64(key.epoch ^ splitmix64(key.identity))));
}

std::size_t FragmentReassembler::KeyHash::operator()(const AssociationKey& key) const {
  return static_cast<std::size_t>(splitmix64(key.association_id ^ splitmix64(key.epoch)));
}

FragmentReassembler::Expired FragmentReassembler::expire(TimePoint now) {
  while (!recent_order_.empty() && now - recent_order_.front().second >= RECENT_COMPLETION_TTL) {
    const auto& [key, completed] = recent_order_.front();
    if (auto it = recent_.find(key); it != recent_.end() && it->second == completed) recent_.erase(it);
    recent_order_.pop_front();
  }
  Expired expired{0, 0};
  while (!by_age_.empty() && now - by_age_.begin()->first >= REASSEMBLY_TIMEOUT) {
    auto entry = in_progress_.find(by_age_.begin()->second);
    ++expired.datagrams;
    expired.declared_bytes += entry->second.datagram_length;
    discard(entry);
  }
  return expired;
}

Result<std::optional<ReassembledDatagram>, FragmentError> FragmentReassembler::accept(
    TimePoint now, std::span<const std::uint8_t> envelope) {
  using E = FragmentError;
  expire(now);

  const std::size_t len = envelope.size();
  if (len < FRAGMENT_HEADER_LEN) return unexpected(E::TooShort{FRAGMENT_HEADER_LEN, len});
  ByteReader reader(envelope);  // the whole header is there: its reads cannot fail
  if (*reader.array<FRAGMENT_MAGIC.size()>() != FRAGMENT_MAGIC) return unexpected(E::InvalidMagic{});
  if (const std::uint8_t version = *reader.u8(); version != FRAGMENT_VERSION) {
    return unexpected(E::UnsupportedVersion{version});
  }
  const std::uint8_t reserved_byte = *reader.u8();
  if (const std::uint16_t reserved = *reader.u16(); reserved_byte != 0 || reserved != 0) {
    return unexpected(E::NonZeroReserved{});
  }
  const std::uint64_t association_id = *reader.u64();
  const std::uint64_t epoch = *reader.u64();
  const std::uint64_t identity = *reader.u64();
  const std::uint16_t index = *reader.u16();
  const std::uint16_t count = *reader.u16();
  const Header header{{association_id, epoch, identity}, index, count, *reader.u32()};
  if (header.key.association_id == 0) return unexpected(E::ZeroAssociationId{});
  if (header.key.epoch == 0) return unexpected(E::ZeroEpoch{});
  if (header.key.identity == 0) return unexpected(E::ZeroIdentity{});
  if (header.count < 1 || header.count > MAX_FRAGMENTS) return unexpected(E::InvalidFragmentCount{header.count});
  if (header.index >= header.count) return unexpected(E::FragmentIndexOutOfRange{header.index, header.count});
  const std::size_t length = header.datagram_length;
  if (length > MAX_DATAGRAM_LEN) return unexpected(E::DatagramTooLarge{length, MAX_DATAGRAM_LEN});
  const std::size_t p = len - FRAGMENT_HEADER_LEN;
  if (length > 0) {
    if (p == 0) return unexpected(E::EmptyFragment{length});
    if (p > length) return unexpected(E::LengthMismatch{length, p});
    if (header.count == 1 && p != length) return unexpected(E::LengthMismatch{length, p});
  } else if (header.count != 1 || p != 0) {
    return unexpected(E::LengthMismatch{0, p});
  }
  return add_fragment(now, header, envelope.subspan(FRAGMENT_HEADER_LEN));
}

Result<std::optional<ReassembledDatagram>, FragmentError> FragmentReassembler::add_fragment(
    TimePoint now, const Header& header, std::span<const std::uint8_t> payload) {
  using E = FragmentError;
  const DatagramKey& key = header.key;
  if (recent_.contains(key)) return std::nullopt;

  auto entry = in_progress_.find(key);
  if (entry == in_progress_.end()) {
    const AssociationKey association{key.association_id, key.epoch};
    const auto usage = associations_.find(association);
    const AssociationUsage current = usage == associations_.end() ? AssociationUsage{} : usage->second;
    if (current.bytes + header.datagram_length > MAX_ASSOCIATION_BYTES_IN_PROGRESS) return unexpected(E::AssociationLimit{});
    if (current.datagrams >= MAX_ASSOCIATION_DATAGRAMS_IN_PROGRESS) return unexpected(E::AssociationLimit{});
    if (current.datagrams == 0 && associations_.size() >= MAX_ASSOCIATIONS_IN_PROGRESS) {
      return unexpected(E::ReassemblyLimit{});
    }
    if (in_progress_.size() >= MAX_DATAGRAMS_IN_PROGRESS) return unexpected(E::ReassemblyLimit{});
    if (total_bytes_ + header.datagram_length > MAX_BYTES_IN_PROGRESS) return unexpected(E::ReassemblyLimit{});
    try {
      Entry created;
      created.arena.reserve(header.datagram_length);
      created.first_fragment_time = now;
      created.datagram_length = header.datagram_length;
      created.fragment_count = header.count;
      created.age_position = by_age_.emplace(now, key);
      try {
        entry = in_progress_.emplace(key, std::move(created)).first;
      } catch (const std::bad_alloc&) {
        by_age_.erase(created.age_position);
        throw;
      }
      try {
        AssociationUsage& usage_after = associations_[association];
        usage_after.bytes += header.datagram_length;
        usage_after.datagrams += 1;
      } catch (const std::bad_alloc&) {
        by_age_.erase(entry->second.age_position);
        in_progress_.erase(entry);
        throw;
      }
    } catch (const std::bad_alloc&) {
      return unexpected(E::AllocationFailed{});
    }
    total_bytes_ += header.datagram_length;
  }

  Entry& e = entry->second;
  if (header.datagram_length != e.datagram_length || header.count != e.fragment_count) {
    const std::size_t in_progress_length = e.datagram_length;
    discard(entry);
    return unexpected(E::InconsistentFragment{in_progress_length});
  }
  const std::uint64_t bit = std::uint64_t{1} << header.index;
  if (e.filled & bit) {
    const Slot held = e.slots[header.index];
    const auto held_bytes = std::span(e.arena).subspan(held.offset, held.length);
    if (std::equal(held_bytes.begin(), held_bytes.end(), payload.begin(), payload.end())) return std::nullopt;
    discard(entry);
    return unexpected(E::ConflictingDuplicate{});
  }
  if (e.arena.size() + payload.size() > e.datagram_length) {
    const std::size_t claimed = e.arena.size() + payload.size();
    const std::size_t length = e.datagram_length;
    discard(entry);
    return unexpected(E::LengthMismatch{length, claimed});
  }
  // Within the capacity reserved at the first fragment: no allocation, no throw.
  e.slots[header.index] = Slot{static_cast<std::uint32_t>(e.arena.size()), static_cast<std::uint32_t>(payload.size())};
  e.in_index_order = e.in_index_order && header.index == e.fragments_received;
  e.arena.insert(e.arena.end(), payload.begin(), payload.end());
  e.filled |= bit;
  e.fragments_received += 1;
  if (e.fragments_received < e.fragment_count) return std::nullopt;

  std::vector<std::uint8_t> arena = std::move(e.arena);
  const auto slots = e.slots;
  const std::size_t count = e.fragment_count;
  const bool in_index_order = e.in_index_order;
  discard(entry);
  if (arena.size() != header.datagram_length) return unexpected(E::LengthMismatch{header.datagram_length, arena.size()});
  ReassembledDatagram datagram{{}, key.association_id, key.epoch, key.identity};
  if (in_index_order) {
    datagram.bytes = std::move(arena);
  } else {
    try {
      datagram.bytes.reserve(arena.size());
    } catch (const std::bad_alloc&) {
      return unexpected(E::AllocationFailed{});
    }
    for (std::size_t index = 0; index < count; ++index) {
      const auto piece = std::span(arena).subspan(slots[index].offset, slots[index].length);
      datagram.bytes.insert(datagram.bytes.end(), piece.begin(), piece.end());
    }
  }
  remember_completion(key, now);
  return datagram;
}

void FragmentReassembler::discard(std::unordered_map<DatagramKey, Entry, KeyHash>::iterator entry) {
  const DatagramKey& key = entry->first;
  const std::uint64_t length = entry->second.datagram_length;
  const auto association = associations_.find(AssociationKey{key.association_id, key.epoch});
  if (association != associations_.end()) {
    AssociationUsage& usage = association->second;
    usage.bytes -= std::min(usage.bytes, length);
    usage.datagrams -= std::min<std::size_t>(usage.datagrams, 1);
    if (usage.datagrams == 0) associations_.erase(association);
  }
  total_bytes_ -= std::min(total_bytes_, length);
  by_age_.erase(entry->second.age_position);
  in_progress_.erase(entry);
}

void FragmentReassembler::remember_completion(const DatagramKey& key, TimePoint now) {
  while (recent_.size() >= MAX_RECENT_COMPLETIONS && !recent_order_.empty()) {
    const auto& [oldest, completed] = recent_order_.front();
    if (auto it = recent_.find(oldest); it != recent_.end() && it->second == completed) recent_.erase(it);
    recent_order_.pop_front();
  }
  // Allocation failure here only loses the memory of a completion; a late fragment then starts a
  // reassembly that expires.
  try {
    recent_order_.emplace_back(key, now);
    try {
      recent_.emplace(key, now);
    } catch (const std::bad_alloc&) {
      recent_order_.pop_back();
    }
  } catch (const std::bad_alloc&) {
  }
}

FragmentReassembler::Usage FragmentReassembler::usage() const {
  return {in_progress_.size(), total_bytes_, associations_.size(), recent_.size()};
}

std::uint64_t FragmentReassembler::association_bytes_in_progress(std::uint64_t association_id,
                                                                  std::uint64_t epoch) const {
  const auto it = associations_.find(AssociationKey{association_id, epoch});
  return it == associations_.end() ? 0 : it->second.bytes;
}

}  // namespace zav::protocol
