#include "protocol/byte_reader.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace zav::protocol {
namespace {

using test::Bytes;

TEST(ByteReader, ReadsBigEndianFieldsAndTellsWhenAllWereTaken) {
  const Bytes input = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
                       0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12};
  ByteReader reader(input);
  EXPECT_EQ(reader.u8(), 0x01);
  EXPECT_EQ(reader.u16(), 0x0203);
  EXPECT_EQ(reader.u32(), 0x04050607u);
  EXPECT_EQ(reader.u64(), 0x08090a0b0c0d0e0full);
  EXPECT_FALSE(reader.done());
  EXPECT_EQ(reader.array<2>(), (std::array<std::uint8_t, 2>{0x10, 0x11}));
  EXPECT_EQ(reader.remaining(), 1u);
  const auto rest = reader.rest();
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), Bytes{0x12});
  EXPECT_TRUE(reader.done());
}

// A short read fails the reader for good: a later, smaller read cannot pick up the bytes the
// failed one left, so a decoder never mistakes a truncated field for the next one.
TEST(ByteReader, AFailedReadFailsEveryReadAfterIt) {
  const Bytes input = {0xaa, 0xbb, 0xcc};
  ByteReader reader(input);
  EXPECT_EQ(reader.u32(), std::nullopt);
  EXPECT_EQ(reader.u16(), std::nullopt);
  EXPECT_EQ(reader.u8(), std::nullopt);
  EXPECT_EQ(reader.bytes(0), std::nullopt);
  EXPECT_TRUE(reader.rest().empty());
  EXPECT_EQ(reader.remaining(), 0u);
  EXPECT_FALSE(reader.done());

  ByteReader empty(Bytes{});
  EXPECT_TRUE(empty.done());
  EXPECT_EQ(empty.bytes(0)->size(), 0u);
  EXPECT_TRUE(empty.done());
}

TEST(ByteWriter, AppendsFieldsInOrder) {
  Bytes out = {0xff};
  ByteWriter(out).u8(1).u16(0x0203).u32(0x04050607).u64(0x08090a0b0c0d0e0f).bytes(Bytes{0x10});
  EXPECT_EQ(out, (Bytes{0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
                        0x0f, 0x10}));
}

}  // namespace
}  // namespace zav::protocol
