#include "protocol/block_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zav::protocol {
namespace {

std::vector<std::uint8_t> bytes_from(std::size_t start, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((start + i) * 7 + 1);
  return out;
}

// What goes in (appended bytes or pushed blocks of these sizes, in order) comes out in order,
// whichever way it is taken out; pushed blocks of PUSH_MIN_LEN and more move in whole, smaller
// ones are copied into the last block's room.
struct QueueCase {
  const char* name;
  std::vector<std::size_t> pushed;  // block sizes; 0 marks an append of 1000 bytes instead
  std::size_t take_blocks;          // 0: read() in 3000-byte pieces; else take() this many at a time
  std::size_t blocks_out;           // how many blocks the first take() hands out (with take_blocks > 0)
};

class BlockQueueCases : public ::testing::TestWithParam<QueueCase> {};

TEST_P(BlockQueueCases, BytesComeOutInOrder) {
  const QueueCase c = GetParam();
  BlockQueue queue;
  std::vector<std::uint8_t> in;
  for (std::size_t size : c.pushed) {
    if (size == 0) {
      auto bytes = bytes_from(in.size(), 1000);
      EXPECT_EQ(queue.append(bytes), bytes.size());
      in.insert(in.end(), bytes.begin(), bytes.end());
      continue;
    }
    auto bytes = bytes_from(in.size(), size);
    PayloadBuffer block(bytes);
    const std::uint8_t* storage = block.data();
    EXPECT_TRUE(queue.push(std::move(block)));
    EXPECT_TRUE(block.empty());
    in.insert(in.end(), bytes.begin(), bytes.end());
    // A large block moved in keeps its storage: the first take() of it hands the same one out.
    if (size >= BlockQueue::PUSH_MIN_LEN && queue.size() == size) {
      std::vector<PayloadBuffer> out(1);
      EXPECT_EQ(queue.take(out), size);
      EXPECT_EQ(out[0].data(), storage);
      EXPECT_TRUE(queue.push(std::move(out[0])));
    }
  }
  EXPECT_EQ(queue.size(), in.size());

  std::vector<std::uint8_t> out;
  bool first = true;
  while (!queue.empty()) {
    if (c.take_blocks == 0) {
      std::vector<std::uint8_t> piece(3000);
      piece.resize(queue.read(piece));
      out.insert(out.end(), piece.begin(), piece.end());
      continue;
    }
    std::vector<PayloadBuffer> blocks(c.take_blocks);
    const std::size_t taken = queue.take(blocks);
    std::size_t in_blocks = 0;
    std::size_t filled = 0;
    for (const auto& block : blocks) {
      out.insert(out.end(), block.begin(), block.end());
      in_blocks += block.size();
      filled += block.empty() ? 0 : 1;
    }
    EXPECT_EQ(in_blocks, taken);
    if (first) {
      EXPECT_EQ(filled, c.blocks_out);
    }
    first = false;
  }
  EXPECT_EQ(out, in);
  EXPECT_TRUE(queue.front().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockQueueCases,
    ::testing::Values(QueueCase{"AppendsFillBlocksThenTakeAll", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 2},
                      QueueCase{"AppendsReadInPieces", {0, 0, 0, 0, 0}, 0, 0},
                      QueueCase{"LargeBlocksMoveWhole", {16384, 5000, 4096}, 2, 2},
                      QueueCase{"SmallBlocksJoinOneBlock", {10, 4095, 1, 300}, 4, 1},
                      QueueCase{"SmallAfterLargeGetsABlockOfItsOwn", {8000, 10, 20}, 4, 2},
                      QueueCase{"MixedReadInPieces", {0, 9000, 10, 0, 16384}, 0, 0},
                      QueueCase{"OneAtATime", {0, 16384, 0, 4096}, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// front() and consume() give the oldest bytes block by block; a take() after a partial consume
// hands out only what is left of that block.
TEST(BlockQueue, ConsumeThenTakeTheRest) {
  BlockQueue queue;
  auto bytes = bytes_from(0, 20000);
  EXPECT_EQ(queue.append(bytes), bytes.size());
  EXPECT_EQ(queue.front().size(), BlockQueue::BLOCK_LEN);
  queue.consume(100);
  EXPECT_EQ(queue.front().size(), BlockQueue::BLOCK_LEN - 100);
  EXPECT_EQ(queue.front()[0], bytes[100]);
  std::vector<PayloadBuffer> out(1);
  EXPECT_EQ(queue.take(out), BlockQueue::BLOCK_LEN - 100);
  EXPECT_EQ(std::vector<std::uint8_t>(out[0].begin(), out[0].end()),
            std::vector<std::uint8_t>(bytes.begin() + 100, bytes.begin() + BlockQueue::BLOCK_LEN));
  queue.consume(queue.size());
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.append(bytes_from(5, 10)), 10u);  // an emptied queue starts over
  EXPECT_EQ(queue.front().size(), 10u);
}

}  // namespace
}  // namespace zav::protocol
