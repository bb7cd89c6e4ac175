#pragma once
// The UDP fragment envelope: how a relayed datagram of up to 65507 bytes travels in QUIC DATAGRAM
// frames that may be much smaller. Each envelope is a 40-byte header and one piece of the datagram
// (big-endian integers):
//
//   0  magic "ZUD1"      8  association ID (u64, non-zero)   32  fragment index (u16)
//   4  version 1        16  epoch (u64, non-zero)            34  fragment count (u16, 1..=64)
//   5  reserved 0       24  datagram identity (u64, non-zero) 36  datagram length (u32, <= 65507)
//   6  reserved u16 0                                         40  fragment payload
//
// encode_fragments has no state. FragmentReassembler belongs to one task, which drives it with the
// current monotonic time; it never reads a clock and bounds what a peer can make it hold.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.h"
#include "protocol/control.h"

namespace zav::protocol {

inline constexpr std::array<std::uint8_t, 4> FRAGMENT_MAGIC = {'Z', 'U', 'D', '1'};
inline constexpr std::uint8_t FRAGMENT_VERSION = 1;
inline constexpr std::size_t FRAGMENT_HEADER_LEN = 40;
inline constexpr std::size_t MAX_FRAGMENTS = 64;
inline constexpr std::size_t MAX_DATAGRAM_LEN = MAX_UDP_DATAGRAM_LEN;

// Reassembly limits.
inline constexpr std::uint64_t MAX_ASSOCIATION_BYTES_IN_PROGRESS = 262144;
inline constexpr std::size_t MAX_ASSOCIATION_DATAGRAMS_IN_PROGRESS = 64;
inline constexpr std::size_t MAX_ASSOCIATIONS_IN_PROGRESS = 256;
inline constexpr std::size_t MAX_DATAGRAMS_IN_PROGRESS = 4096;
inline constexpr std::uint64_t MAX_BYTES_IN_PROGRESS = 16777216;
inline constexpr std::chrono::seconds REASSEMBLY_TIMEOUT{2};
inline constexpr std::size_t MAX_RECENT_COMPLETIONS = 4096;
inline constexpr std::chrono::seconds RECENT_COMPLETION_TTL{2};

// How a receiver counts a failure: malformed envelopes count toward its consecutive-malformed
// threshold, resource refusals do not; encoding-only kinds have no class.
enum class FragmentErrorClass : std::uint8_t { None, Malformed, Resource };

class FragmentError {
 public:
  enum class Kind : std::uint8_t {
    EnvelopeTooSmall,
    TooShort,
    InvalidMagic,
    UnsupportedVersion,
    NonZeroReserved,
    ZeroAssociationId,
    ZeroEpoch,
    ZeroIdentity,
    InvalidFragmentCount,
    FragmentIndexOutOfRange,
    DatagramTooLarge,
    EmptyFragment,
    LengthMismatch,
    TooManyFragments,
    InconsistentFragment,
    ConflictingDuplicate,
    AssociationLimit,
    ReassemblyLimit,
    AllocationFailed,
  };

  struct EnvelopeTooSmall { std::size_t required; std::size_t available; };
  struct TooShort { std::size_t minimum; std::size_t actual; };
  struct InvalidMagic {};
  struct UnsupportedVersion { std::uint8_t version; };
  struct NonZeroReserved {};
  struct ZeroAssociationId {};
  struct ZeroEpoch {};
  struct ZeroIdentity {};
  struct InvalidFragmentCount { std::size_t count; };
  struct FragmentIndexOutOfRange { std::size_t index; std::size_t count; };
  struct DatagramTooLarge { std::size_t length; std::size_t limit; };
  struct EmptyFragment { std::size_t datagram_length; };
  struct LengthMismatch { std::size_t expected; std::size_t actual; };
  struct TooManyFragments { std::size_t count; std::size_t limit; };
  struct InconsistentFragment { std::size_t datagram_length; };  // of the reassembly in progress
  struct ConflictingDuplicate {};
  struct AssociationLimit {};
  struct ReassemblyLimit {};
  struct AllocationFailed {};

  using Detail = std::variant<EnvelopeTooSmall, TooShort, InvalidMagic, UnsupportedVersion, NonZeroReserved,
                              ZeroAssociationId, ZeroEpoch, ZeroIdentity, InvalidFragmentCount,
                              FragmentIndexOutOfRange, DatagramTooLarge, EmptyFragment, LengthMismatch,
                              TooManyFragments, InconsistentFragment, ConflictingDuplicate, AssociationLimit,
                              ReassemblyLimit, AllocationFailed>;

  template <typename K>
    requires std::is_constructible_v<Detail, K>
  FragmentError(K detail) : detail_(detail) {}  // NOLINT: implicit on purpose

  Kind kind() const { return static_cast<Kind>(detail_.index()); }
  const Detail& detail() const { return detail_; }
  template <typename K>
  const K* as() const { return std::get_if<K>(&detail_); }

  FragmentErrorClass error_class() const;
  // The kind's name, e.g. "ConflictingDuplicate", for diagnostics; the kinds carry no message.
  std::string_view name() const;

 private:
  Detail detail_;
};

using Envelope = std::vector<std::uint8_t>;

// Cuts a datagram into envelopes of at most `max_envelope_size` bytes, in index order; every
// fragment but the last carries exactly max_envelope_size - 40 bytes, and an empty datagram is one
// 40-byte envelope.
Result<std::vector<Envelope>, FragmentError> encode_fragments(std::uint64_t association_id, std::uint64_t epoch,
                                                              std::uint64_t identity,
                                                              std::span<const std::uint8_t> datagram,
                                                              std::size_t max_envelope_size);

struct ReassembledDatagram {
  std::vector<std::uint8_t> bytes;
  std::uint64_t association_id;
  std::uint64_t epoch;
  std::uint64_t identity;
};

class FragmentReassembler {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct Expired {
    std::size_t datagrams;        // incomplete datagrams discarded
    std::uint64_t declared_bytes;  // the sum of their declared lengths
  };

  // What the reassembler holds now, for diagnostics and for checking its limits.
  struct Usage {
    std::size_t datagrams_in_progress;
    std::uint64_t bytes_in_progress;  // declared lengths
    std::size_t associations_in_progress;
    std::size_t recent_completions;
  };

  FragmentReassembler() = default;

  // Forgets completions remembered for 2 s and discards incomplete datagrams whose first fragment
  // arrived at least 2 s before `now`. Times after `now` are kept.
  Expired expire(TimePoint now);

  // Expires, checks the envelope's header, then adds the fragment. Returns the datagram this
  // fragment completed, nullopt when there is nothing to deliver (incomplete, an identical repeat,
  // or a late fragment of a datagram completed within 2 s), or the error. A fragment that
  // contradicts the datagram in progress discards that reassembly.
  Result<std::optional<ReassembledDatagram>, FragmentError> accept(TimePoint now, std::span<const std::uint8_t> envelope);

  Usage usage() const;
  // The declared bytes in progress for one association key, 0 when it has none.
  std::uint64_t association_bytes_in_progress(std::uint64_t association_id, std::uint64_t epoch) const;

 private:
  struct DatagramKey {
    std::uint64_t association_id;
    std::uint64_t epoch;
    std::uint64_t identity;
    friend bool operator==(const DatagramKey&, const DatagramKey&) = default;
  };
  struct AssociationKey {
    std::uint64_t association_id;
    std::uint64_t epoch;
    friend bool operator==(const AssociationKey&, const AssociationKey&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const DatagramKey& key) const;
    std::size_t operator()(const AssociationKey& key) const;
  };
  using AgeIndex = std::multimap<TimePoint, DatagramKey>;
  // Where one received fragment lies in its entry's arena.
  struct Slot {
    std::uint32_t offset;
    std::uint32_t length;
  };
  struct Entry {
    // The received payloads in arrival order. Its capacity is the declared length, reserved at the
    // first fragment; the length checks keep it from ever growing beyond that. When fragments
    // arrive in index order the arena is the datagram itself and is delivered without a copy.
    std::vector<std::uint8_t> arena;
    std::array<Slot, MAX_FRAGMENTS> slots{};
    std::uint64_t filled = 0;  // bit i: fragment i has arrived
    bool in_index_order = true;
    TimePoint first_fragment_time;
    std::size_t datagram_length = 0;
    std::size_t fragment_count = 0;
    std::size_t fragments_received = 0;
    AgeIndex::iterator age_position;
  };
  struct AssociationUsage {
    std::uint64_t bytes = 0;
    std::size_t datagrams = 0;
  };
  struct Header;

  Result<std::optional<ReassembledDatagram>, FragmentError> add_fragment(TimePoint now, const Header& header,
                                                                         std::span<const std::uint8_t> payload);
  void discard(std::unordered_map<DatagramKey, Entry, KeyHash>::iterator entry);
  void remember_completion(const DatagramKey& key, TimePoint now);

  std::unordered_map<DatagramKey, Entry, KeyHash> in_progress_;
  AgeIndex by_age_;  // in-progress entries by first-fragment time
  std::unordered_map<AssociationKey, AssociationUsage, KeyHash> associations_;
  std::uint64_t total_bytes_ = 0;
  std::unordered_map<DatagramKey, TimePoint, KeyHash> recent_;
  std::deque<std::pair<DatagramKey, TimePoint>> recent_order_;  // oldest first
};

}  // namespace zav::protocol
