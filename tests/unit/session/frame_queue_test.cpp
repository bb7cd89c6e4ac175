// The frame queue's payload budget: frames with payload wait once the queued payload would pass it,
// frames without payload only count against the capacity, and the room a pop frees reaches the
// producers waiting for it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "session/frame_queue.h"

namespace zav::session {
namespace {

using protocol::FrameType;

protocol::Frame data_frame(std::size_t payload_len) {
  auto frame = build_frame(FrameType::StreamData, 1, 0, protocol::PayloadBuffer(std::vector<std::uint8_t>(payload_len, 7)));
  EXPECT_TRUE(frame.has_value());
  return std::move(*frame);
}

protocol::Frame ack_frame() {
  auto frame = build_frame(FrameType::StreamAck, 1, 0);
  EXPECT_TRUE(frame.has_value());
  return std::move(*frame);
}

PushStatus push(FrameQueue& queue, protocol::Frame frame) { return queue.try_push(frame); }

// Runs what is ready, and what that makes ready, until only waits are left: what a wake-up
// reaches, without a time window a slow machine could miss.
void run_ready(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// Producers still waiting when a check fails end before their queue and their outcome slots go:
// closing the queue wakes them.
struct ProducersEnd {
  FrameQueue& queue;
  asio::io_context& io;
  ~ProducersEnd() {
    queue.close();
    run_ready(io);
  }
};

TEST(BuildFrameTest, WithCopyCopiesThePayloadAndReportsRefusalsAsProtocolErrors) {
  const std::vector<std::uint8_t> payload = {1, 2, 3};
  auto frame = build_frame_with_copy(FrameType::UdpDatagram, 4, 9, payload);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(std::vector<std::uint8_t>(frame->payload().begin(), frame->payload().end()), payload);
  EXPECT_NE(frame->payload().data(), payload.data());

  auto refused = build_frame_with_copy(FrameType::UdpDatagram, 0, 9, payload);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ClientErrorKind::Protocol);
  ASSERT_NE(refused.error().frame_error(), nullptr);
  EXPECT_EQ(refused.error().frame_error()->kind(), protocol::FrameError::Kind::InvalidObjectId);
}

TEST(FrameQueueTest, PayloadBudgetHoldsBackOnlyFramesWithPayload) {
  FrameQueue queue(128, AsyncEvent(), FRAME_QUEUE_PAYLOAD_BUDGET);
  constexpr std::size_t chunk = 16384;
  const std::size_t fitting = FRAME_QUEUE_PAYLOAD_BUDGET / chunk;
  for (std::size_t i = 0; i < fitting; ++i) ASSERT_EQ(push(queue, data_frame(chunk)), PushStatus::Pushed) << i;
  EXPECT_EQ(push(queue, data_frame(chunk)), PushStatus::Full);
  EXPECT_EQ(push(queue, data_frame(1)), PushStatus::Full);
  EXPECT_EQ(push(queue, ack_frame()), PushStatus::Pushed);

  // Room comes back with the payload that leaves, not with a frame that carried none.
  ASSERT_TRUE(queue.try_pop().has_value());
  EXPECT_EQ(push(queue, data_frame(chunk)), PushStatus::Pushed);
  EXPECT_EQ(push(queue, data_frame(1)), PushStatus::Full);
  std::size_t popped = 0;
  while (queue.try_pop()) ++popped;
  EXPECT_EQ(popped, fitting + 1);
  EXPECT_EQ(push(queue, data_frame(chunk)), PushStatus::Pushed);
}

TEST(FrameQueueTest, EmptyQueueTakesAFrameLargerThanTheBudgetAndCapacityStillCounts) {
  FrameQueue queue(3, AsyncEvent(), 1000);
  EXPECT_EQ(push(queue, data_frame(16384)), PushStatus::Pushed);
  EXPECT_EQ(push(queue, data_frame(1)), PushStatus::Full);
  EXPECT_EQ(push(queue, ack_frame()), PushStatus::Pushed);
  EXPECT_EQ(push(queue, ack_frame()), PushStatus::Pushed);
  EXPECT_EQ(push(queue, ack_frame()), PushStatus::Full);
  ASSERT_TRUE(queue.try_pop().has_value());
  EXPECT_EQ(push(queue, data_frame(1000)), PushStatus::Pushed);
}

TEST(FrameQueueTest, ProducerWaitingForPayloadRoomIsWokenByThePopThatFreesIt) {
  asio::io_context io;
  FrameQueue queue(128, AsyncEvent(), 2 * 16384);
  ASSERT_EQ(push(queue, data_frame(16384)), PushStatus::Pushed);
  ASSERT_EQ(push(queue, data_frame(16384)), PushStatus::Pushed);
  StopToken stop;
  std::optional<Result<void, ClientError>> outcome;
  const ProducersEnd producers_end{queue, io};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    outcome = co_await enqueue_frame(queue, data_frame(16384), std::chrono::seconds(5), stop);
  }, asio::detached);
  run_ready(io);
  EXPECT_FALSE(outcome.has_value());

  ASSERT_TRUE(queue.try_pop().has_value());
  run_ready(io);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  EXPECT_EQ(queue.size(), 2u);
}

TEST(FrameQueueTest, PushSomeTakesTheLeadingFramesThatFitInOrder) {
  FrameQueue queue(128, AsyncEvent(), 3 * 16384);
  ASSERT_EQ(push(queue, data_frame(16384)), PushStatus::Pushed);
  std::vector<protocol::Frame> frames;
  for (std::size_t len : {16384, 16384, 1}) frames.push_back(data_frame(len));
  const auto outcome = queue.try_push_some(std::span(frames));
  EXPECT_EQ(outcome.status, PushStatus::Full);
  EXPECT_EQ(outcome.pushed, 2u);
  EXPECT_EQ(frames[2].payload().size(), 1u);  // left with the caller
  queue.close();
  EXPECT_EQ(queue.try_push_some(std::span(frames).subspan(2)).status, PushStatus::Closed);
}

// The writer takes a whole batch and wakes one producer; that one passes the turn on while room is
// left, so every waiter that fits gets in without a wake-up per popped frame.
TEST(FrameQueueTest, OneWakeUpForABatchReachesEveryWaiterThatFits) {
  asio::io_context io;
  FrameQueue queue(128, AsyncEvent(), 4 * 16384);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(push(queue, data_frame(16384)), PushStatus::Pushed);
  constexpr int producers = 6;
  std::vector<std::optional<PushStatus>> outcomes(producers);
  std::vector<protocol::Frame> frames;
  for (int i = 0; i < producers; ++i) frames.push_back(data_frame(16384));
  const ProducersEnd producers_end{queue, io};
  for (int i = 0; i < producers; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      outcomes[i] = co_await push_when_space(queue, frames[i]);
    }, asio::detached);
  }
  run_ready(io);
  for (const auto& outcome : outcomes) EXPECT_FALSE(outcome.has_value());

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.try_pop(false).has_value());
  queue.writable().notify_one();
  run_ready(io);
  int pushed = 0;
  for (const auto& outcome : outcomes) pushed += outcome == PushStatus::Pushed ? 1 : 0;
  EXPECT_EQ(pushed, 4);
  EXPECT_EQ(queue.size(), 4u);

  // The two left over get in as room comes back, one pop at a time.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(queue.try_pop().has_value());
    run_ready(io);
  }
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, PushStatus::Pushed);
}

}  // namespace
}  // namespace zav::session
