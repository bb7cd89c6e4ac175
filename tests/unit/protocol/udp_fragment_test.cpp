#include "protocol/udp_fragment.h"

#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "test_bytes.h"

namespace zav::protocol {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using Kind = FragmentError::Kind;
using TimePoint = FragmentReassembler::TimePoint;

const TimePoint T0 = TimePoint{} + 1h;

Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return out;
}

struct RawEnvelope {
  std::uint64_t association_id = 1;
  std::uint64_t epoch = 1;
  std::uint64_t identity = 1;
  std::uint16_t index = 0;
  std::uint16_t count = 1;
  std::uint32_t datagram_length = 0;
  Bytes payload;
  std::uint8_t version = 1;
  std::array<std::uint8_t, 4> magic = FRAGMENT_MAGIC;
  std::uint8_t reserved8 = 0;
  std::uint16_t reserved16 = 0;

  Bytes encode() const {
    Bytes out(FRAGMENT_HEADER_LEN);
    std::copy(magic.begin(), magic.end(), out.begin());
    out[4] = version;
    out[5] = reserved8;
    store_be16(&out[6], reserved16);
    store_be64(&out[8], association_id);
    store_be64(&out[16], epoch);
    store_be64(&out[24], identity);
    store_be16(&out[32], index);
    store_be16(&out[34], count);
    store_be32(&out[36], datagram_length);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
};

TEST(EncodeFragments, EmptyDatagramIsOneHeaderOnlyEnvelope) {
  const auto envelopes = encode_fragments(1, 1, 1, {}, 40).value();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0], (RawEnvelope{.count = 1, .datagram_length = 0}.encode()));
  const auto too_small = encode_fragments(1, 1, 1, Bytes{7}, 40);
  ASSERT_FALSE(too_small.has_value());
  const auto* detail = too_small.error().as<FragmentError::EnvelopeTooSmall>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->required, 41u);
  EXPECT_EQ(detail->available, 40u);
  EXPECT_EQ(encode_fragments(1, 1, 1, {}, 39).error().as<FragmentError::EnvelopeTooSmall>()->required, 40u);
  EXPECT_EQ(too_small.error().error_class(), FragmentErrorClass::None);
}

TEST(EncodeFragments, LargestDatagramFitsSixtyFourEnvelopesOf1064) {
  const Bytes datagram = pattern(MAX_DATAGRAM_LEN);
  const auto envelopes = encode_fragments(5, 6, 7, datagram, 1064).value();
  ASSERT_EQ(envelopes.size(), 64u);
  for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ(envelopes[i].size(), 1064u);
  EXPECT_EQ(envelopes[63].size(), 40u + 995u);
  EXPECT_EQ(envelopes[10], (RawEnvelope{.association_id = 5, .epoch = 6, .identity = 7, .index = 10, .count = 64,
                                        .datagram_length = 65507,
                                        .payload = Bytes(datagram.begin() + 10240, datagram.begin() + 11264)}
                                .encode()));

  const auto refused = encode_fragments(5, 6, 7, datagram, 1063);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().as<FragmentError::TooManyFragments>()->count, 65u);
  EXPECT_EQ(refused.error().as<FragmentError::TooManyFragments>()->limit, 64u);
}

TEST(EncodeFragments, ChecksIdentifiersThenLengthThenEnvelopeSize) {
  const Bytes oversized(MAX_DATAGRAM_LEN + 1);
  const auto too_large = encode_fragments(1, 1, 1, oversized, 0);
  ASSERT_EQ(too_large.error().kind(), Kind::DatagramTooLarge);
  EXPECT_EQ(too_large.error().as<FragmentError::DatagramTooLarge>()->length, 65508u);
  EXPECT_EQ(too_large.error().as<FragmentError::DatagramTooLarge>()->limit, 65507u);
  EXPECT_EQ(encode_fragments(0, 0, 0, oversized, 0).error().kind(), Kind::ZeroAssociationId);
  EXPECT_EQ(encode_fragments(1, 0, 0, oversized, 0).error().kind(), Kind::ZeroEpoch);
  EXPECT_EQ(encode_fragments(1, 1, 0, oversized, 0).error().kind(), Kind::ZeroIdentity);
  EXPECT_EQ(encode_fragments(1, 1, 1, Bytes(10), SIZE_MAX).value().size(), 1u);
}

struct HeaderCase {
  const char* name;
  Bytes envelope;
  Kind kind;
};

TEST(FragmentReassembler, HeaderChecksInOrder) {
  Bytes short_envelope = RawEnvelope{}.encode();
  short_envelope.pop_back();
  const HeaderCase cases[] = {
      {"39 bytes", short_envelope, Kind::TooShort},
      {"magic", RawEnvelope{.version = 2, .magic = {'Z', 'U', 'D', '2'}}.encode(), Kind::InvalidMagic},
      {"version", RawEnvelope{.association_id = 0, .version = 2}.encode(), Kind::UnsupportedVersion},
      {"reserved byte", RawEnvelope{.association_id = 0, .reserved8 = 1}.encode(), Kind::NonZeroReserved},
      {"reserved u16", RawEnvelope{.association_id = 0, .reserved16 = 0x100}.encode(), Kind::NonZeroReserved},
      {"association", RawEnvelope{.association_id = 0, .epoch = 0}.encode(), Kind::ZeroAssociationId},
      {"epoch", RawEnvelope{.epoch = 0, .identity = 0}.encode(), Kind::ZeroEpoch},
      {"identity", RawEnvelope{.identity = 0, .count = 0}.encode(), Kind::ZeroIdentity},
      {"count 0", RawEnvelope{.count = 0}.encode(), Kind::InvalidFragmentCount},
      {"count 65", RawEnvelope{.count = 65}.encode(), Kind::InvalidFragmentCount},
      {"index equal to count", RawEnvelope{.index = 2, .count = 2, .datagram_length = 70000}.encode(),
       Kind::FragmentIndexOutOfRange},
      {"datagram length", RawEnvelope{.count = 2, .datagram_length = 65508}.encode(), Kind::DatagramTooLarge},
      {"empty fragment", RawEnvelope{.count = 2, .datagram_length = 100}.encode(), Kind::EmptyFragment},
      {"single fragment short", RawEnvelope{.count = 1, .datagram_length = 100, .payload = Bytes(60)}.encode(),
       Kind::LengthMismatch},
      {"fragment above length", RawEnvelope{.count = 2, .datagram_length = 10, .payload = Bytes(11)}.encode(),
       Kind::LengthMismatch},
      {"empty datagram, two fragments", RawEnvelope{.count = 2, .datagram_length = 0}.encode(), Kind::LengthMismatch},
      {"empty datagram with bytes", RawEnvelope{.count = 1, .datagram_length = 0, .payload = {1}}.encode(),
       Kind::LengthMismatch},
  };
  FragmentReassembler reassembler;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = reassembler.accept(T0, c.envelope);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), c.kind) << outcome.error().name();
    EXPECT_EQ(outcome.error().error_class(), FragmentErrorClass::Malformed);
  }
  EXPECT_EQ(reassembler.usage().datagrams_in_progress, 0u);

  const auto too_short = reassembler.accept(T0, short_envelope).error();
  EXPECT_EQ(too_short.as<FragmentError::TooShort>()->minimum, 40u);
  EXPECT_EQ(too_short.as<FragmentError::TooShort>()->actual, 39u);
  const auto mismatch =
      reassembler.accept(T0, RawEnvelope{.count = 1, .datagram_length = 100, .payload = Bytes(60)}.encode()).error();
  EXPECT_EQ(mismatch.as<FragmentError::LengthMismatch>()->expected, 100u);
  EXPECT_EQ(mismatch.as<FragmentError::LengthMismatch>()->actual, 60u);
}

TEST(FragmentReassembler, ReassemblesInAnyOrderWithUnequalPieces) {
  const Bytes datagram = pattern(5000);
  auto envelopes = encode_fragments(3, 1, 9, datagram, 1240).value();
  ASSERT_EQ(envelopes.size(), 5u);
  FragmentReassembler reassembler;
  for (std::size_t i = envelopes.size(); i-- > 1;) {
    EXPECT_EQ(reassembler.accept(T0, envelopes[i]).value(), std::nullopt);
  }
  EXPECT_EQ(reassembler.usage().bytes_in_progress, 5000u);
  const auto delivered = reassembler.accept(T0, envelopes[0]).value();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->bytes, datagram);
  EXPECT_EQ(delivered->association_id, 3u);
  EXPECT_EQ(delivered->epoch, 1u);
  EXPECT_EQ(delivered->identity, 9u);
  EXPECT_EQ(reassembler.usage().datagrams_in_progress, 0u);
  EXPECT_EQ(reassembler.usage().bytes_in_progress, 0u);
  EXPECT_EQ(reassembler.usage().associations_in_progress, 0u);

  // The receiver does not require an equal split: 1 + 2 + 3 bytes.
  const Bytes pieces[] = {{1}, {2, 3}, {4, 5, 6}};
  for (std::uint16_t i = 0; i < 3; ++i) {
    const auto outcome = reassembler.accept(
        T0, RawEnvelope{.identity = 2, .index = i, .count = 3, .datagram_length = 6, .payload = pieces[i]}.encode());
    ASSERT_TRUE(outcome.has_value());
    if (i == 2) {
      EXPECT_EQ(outcome.value()->bytes, (Bytes{1, 2, 3, 4, 5, 6}));
    }
  }

  const auto empty = reassembler.accept(T0, encode_fragments(1, 1, 4, {}, 40).value()[0]).value();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->bytes.empty());
}

TEST(FragmentReassembler, DuplicatesConflictsAndInconsistencies) {
  FragmentReassembler reassembler;
  const Bytes first = RawEnvelope{.index = 0, .count = 2, .datagram_length = 100, .payload = Bytes(50, 1)}.encode();
  ASSERT_EQ(reassembler.accept(T0, first).value(), std::nullopt);
  EXPECT_EQ(reassembler.accept(T0, first).value(), std::nullopt);  // identical repeat: nothing changes
  EXPECT_EQ(reassembler.usage().datagrams_in_progress, 1u);

  const auto conflict =
      reassembler.accept(T0, RawEnvelope{.index = 0, .count = 2, .datagram_length = 100, .payload = Bytes(50, 2)}.encode());
  EXPECT_EQ(conflict.error().kind(), Kind::ConflictingDuplicate);
  EXPECT_EQ(reassembler.usage().datagrams_in_progress, 0u);

  ASSERT_EQ(reassembler.accept(T0, first).value(), std::nullopt);  // starts anew
  const auto inconsistent =
      reassembler.accept(T0, RawEnvelope{.index = 1, .count = 3, .datagram_length = 100, .payload = Bytes(50)}.encode());
  EXPECT_EQ(inconsistent.error().as<FragmentError::InconsistentFragment>()->datagram_length, 100u);
  EXPECT_EQ(reassembler.usage().datagrams_in_progress, 0u);

  ASSERT_EQ(reassembler.accept(T0, first).value(), std::nullopt);
  const auto overflow =
      reassembler.accept(T0, RawEnvelope{.index = 1, .count = 2, .datagram_length = 100, .payload = Bytes(51)}.encode());
  EXPECT_EQ(overflow.error().as<FragmentError::LengthMismatch>()->actual, 101u);
  EXPECT_EQ(reassembler.usage().bytes_in_progress, 0u);

  // Two 10-byte fragments of a datagram announced as 100 bytes: the set is complete but short.
  ASSERT_EQ(reassembler.accept(T0, RawEnvelope{.index = 0, .count = 2, .datagram_length = 100, .payload = Bytes(10)}.encode())
                .value(),
            std::nullopt);
  const auto short_sum =
      reassembler.accept(T0, RawEnvelope{.index = 1, .count = 2, .datagram_length = 100, .payload = Bytes(10)}.encode());
  ASSERT_FALSE(short_sum.has_value());
  EXPECT_EQ(short_sum.error().as<FragmentError::LengthMismatch>()->expected, 100u);
  EXPECT_EQ(short_sum.error().as<FragmentError::LengthMismatch>()->actual, 20u);
  EXPECT_EQ(reassembler.usage().datagrams_in_progress, 0u);
}

TEST(FragmentReassembler, RemembersCompletionsForTwoSeconds) {
  FragmentReassembler reassembler;
  const Bytes only = RawEnvelope{.count = 1, .datagram_length = 3, .payload = {1, 2, 3}}.encode();
  ASSERT_TRUE(reassembler.accept(T0, only).value().has_value());
  EXPECT_EQ(reassembler.accept(T0 + 1999ms, only).value(), std::nullopt);  // absorbed, not delivered twice
  EXPECT_EQ(reassembler.usage().recent_completions, 1u);
  EXPECT_TRUE(reassembler.accept(T0 + 2s, only).value().has_value());  // forgotten: a new datagram
}

TEST(FragmentReassembler, ForgetsTheOldestCompletionBeyond4096) {
  FragmentReassembler reassembler;
  auto single = [](std::uint64_t identity) {
    return RawEnvelope{.identity = identity, .count = 1, .datagram_length = 1, .payload = {7}}.encode();
  };
  for (std::uint64_t identity = 1; identity <= MAX_RECENT_COMPLETIONS + 1; ++identity) {
    ASSERT_TRUE(reassembler.accept(T0, single(identity)).value().has_value());
  }
  EXPECT_EQ(reassembler.usage().recent_completions, MAX_RECENT_COMPLETIONS);
  EXPECT_TRUE(reassembler.accept(T0, single(1)).value().has_value());
  EXPECT_EQ(reassembler.accept(T0, single(MAX_RECENT_COMPLETIONS + 1)).value(), std::nullopt);
}

TEST(FragmentReassembler, ExpiresIncompleteDatagramsAtExactlyTwoSeconds) {
  FragmentReassembler reassembler;
  ASSERT_TRUE(
      reassembler.accept(T0, RawEnvelope{.identity = 1, .count = 2, .datagram_length = 300, .payload = Bytes(10)}.encode())
          .has_value());
  ASSERT_TRUE(reassembler
                  .accept(T0 + 1s, RawEnvelope{.identity = 2, .count = 2, .datagram_length = 400, .payload = Bytes(10)}
                                       .encode())
                  .has_value());
  const auto none = reassembler.expire(T0 + 1999ms);
  EXPECT_EQ(none.datagrams, 0u);
  const auto first = reassembler.expire(T0 + 2s);
  EXPECT_EQ(first.datagrams, 1u);
  EXPECT_EQ(first.declared_bytes, 300u);
  EXPECT_EQ(reassembler.expire(T0).datagrams, 0u);  // a time before the entry keeps it
  EXPECT_EQ(reassembler.usage().bytes_in_progress, 400u);
  const auto second = reassembler.expire(T0 + 3s);
  EXPECT_EQ(second.datagrams, 1u);
  EXPECT_EQ(second.declared_bytes, 400u);
  EXPECT_EQ(reassembler.usage().associations_in_progress, 0u);
}

// First fragment (of two) of a datagram with the given key and declared length.
Bytes opener(std::uint64_t association_id, std::uint64_t identity, std::uint32_t length = 1000) {
  return RawEnvelope{.association_id = association_id, .identity = identity, .count = 2, .datagram_length = length,
                     .payload = {1}}
      .encode();
}

TEST(FragmentReassembler, AssociationLimits) {
  FragmentReassembler reassembler;
  for (std::uint64_t identity = 1; identity <= 64; ++identity) ASSERT_TRUE(reassembler.accept(T0, opener(1, identity)));
  const auto refused = reassembler.accept(T0, opener(1, 65));
  EXPECT_EQ(refused.error().kind(), Kind::AssociationLimit);
  EXPECT_EQ(refused.error().error_class(), FragmentErrorClass::Resource);
  EXPECT_TRUE(reassembler.accept(T0, opener(2, 65)).has_value());
  // Fragments of datagrams already in progress still go on.
  EXPECT_EQ(reassembler.accept(T0, RawEnvelope{.association_id = 1, .identity = 64, .index = 1, .count = 2,
                                               .datagram_length = 1000, .payload = Bytes(999)}
                                       .encode())
                .value()
                ->bytes.size(),
            1000u);

  // Declared bytes per association key: four of 65507 fit under 262144, a fifth does not.
  for (std::uint64_t identity = 1; identity <= 4; ++identity) {
    ASSERT_TRUE(reassembler.accept(T0, opener(3, identity, 65507)).has_value());
  }
  EXPECT_EQ(reassembler.accept(T0, opener(3, 5, 65507)).error().kind(), Kind::AssociationLimit);
  EXPECT_TRUE(reassembler.accept(T0, opener(3, 5, 262144 - 4 * 65507)).has_value());
  EXPECT_EQ(reassembler.association_bytes_in_progress(3, 1), 262144u);
}

TEST(FragmentReassembler, ReassemblyLimits) {
  {
    FragmentReassembler reassembler;
    for (std::uint64_t association = 1; association <= 256; ++association) {
      ASSERT_TRUE(reassembler.accept(T0, opener(association, 1, 10)).has_value());
    }
    EXPECT_EQ(reassembler.accept(T0, opener(257, 1, 10)).error().kind(), Kind::ReassemblyLimit);
    EXPECT_TRUE(reassembler.accept(T0, opener(256, 2, 10)).has_value());  // a known association key
  }
  {
    FragmentReassembler reassembler;
    for (std::uint64_t association = 1; association <= 64; ++association) {
      for (std::uint64_t identity = 1; identity <= 64; ++identity) {
        ASSERT_TRUE(reassembler.accept(T0, opener(association, identity, 10)).has_value());
      }
    }
    EXPECT_EQ(reassembler.usage().datagrams_in_progress, 4096u);
    EXPECT_EQ(reassembler.accept(T0, opener(65, 1, 10)).error().kind(), Kind::ReassemblyLimit);
  }
  {
    FragmentReassembler reassembler;
    for (std::uint64_t association = 1; association <= 64; ++association) {
      for (std::uint64_t identity = 1; identity <= 4; ++identity) {
        ASSERT_TRUE(reassembler.accept(T0, opener(association, identity, 65507)).has_value());
      }
    }
    EXPECT_EQ(reassembler.usage().bytes_in_progress, 256u * 65507u);
    EXPECT_EQ(reassembler.accept(T0, opener(65, 1, 65507)).error().kind(), Kind::ReassemblyLimit);
    EXPECT_TRUE(reassembler.accept(T0, opener(65, 1, 16777216 - 256 * 65507)).has_value());
    // Expiry frees the declared bytes.
    EXPECT_EQ(reassembler.expire(T0 + 2s).datagrams, 257u);
    EXPECT_TRUE(reassembler.accept(T0 + 2s, opener(65, 2, 65507)).has_value());
  }
}

}  // namespace
}  // namespace zav::protocol
