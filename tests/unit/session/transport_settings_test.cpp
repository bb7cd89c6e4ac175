#include "session/transport_settings.h"

#include <gtest/gtest.h>

#include <functional>

namespace zav::session {
namespace {

using namespace std::chrono_literals;

TEST(TransportSettings, DefaultsValidate) {
  const auto settings = TransportSettings::defaults();
  EXPECT_EQ(settings.frame_queue_capacity, 128u);
  EXPECT_EQ(settings.stream_event_capacity, 32u);
  EXPECT_EQ(settings.stream_buffer_size, 65536u);
  EXPECT_EQ(settings.connect_timeout, 6s);
  EXPECT_EQ(settings.handshake_timeout, 8s);
  EXPECT_EQ(settings.auth_timeout, 8s);
  EXPECT_EQ(settings.keepalive_interval, 10s);
  EXPECT_EQ(settings.operation_timeout, 30s);
  EXPECT_EQ(settings.stream_open_timeout, 15s);
  EXPECT_TRUE(settings.validate());
}

struct ValidationCase {
  const char* name;
  std::function<void(TransportSettings&)> change;
  const char* failure;  // nullptr: must validate
};

class TransportSettingsValidation : public testing::TestWithParam<ValidationCase> {};

TEST_P(TransportSettingsValidation, ReportsTheFirstFailingCheck) {
  TransportSettings settings;
  GetParam().change(settings);
  const auto result = settings.validate();
  if (GetParam().failure == nullptr) {
    EXPECT_TRUE(result) << result.error();
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ClientErrorKind::InvalidConfiguration);
  EXPECT_EQ(result.error().message(), std::string("invalid transport configuration: ") + GetParam().failure);
}

constexpr const char* timeouts = "transport timeouts must be non-zero";
constexpr const char* keepalive = "transport keepalive interval must be below the operation timeout";
constexpr const char* frame_queue = "frame queue capacity is outside 1..=1024";
constexpr const char* event_queue = "stream event capacity is outside 1..=256";
constexpr const char* buffer = "stream buffer size is outside the protocol queue bounds";

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportSettingsValidation,
    testing::Values(
        ValidationCase{"ZeroConnect", [](auto& s) { s.connect_timeout = 0s; }, timeouts},
        ValidationCase{"ZeroHandshake", [](auto& s) { s.handshake_timeout = 0s; }, timeouts},
        ValidationCase{"ZeroAuth", [](auto& s) { s.auth_timeout = 0s; }, timeouts},
        ValidationCase{"ZeroKeepalive", [](auto& s) { s.keepalive_interval = 0s; }, timeouts},
        ValidationCase{"ZeroOperation", [](auto& s) { s.operation_timeout = 0s; }, timeouts},
        ValidationCase{"ZeroStreamOpen", [](auto& s) { s.stream_open_timeout = 0s; }, timeouts},
        ValidationCase{"NegativeStreamOpen", [](auto& s) { s.stream_open_timeout = -1ns; }, timeouts},
        ValidationCase{"OneNanosecondIsNonZero", [](auto& s) { s.auth_timeout = 1ns; }, nullptr},
        ValidationCase{"DurationsCheckedFirst",
                       [](auto& s) {
                         s.connect_timeout = 0s;
                         s.frame_queue_capacity = 0;
                       },
                       timeouts},
        ValidationCase{"KeepaliveEqualToOperation", [](auto& s) { s.keepalive_interval = s.operation_timeout; },
                       keepalive},
        ValidationCase{"KeepaliveOneNanosecondBelow",
                       [](auto& s) { s.keepalive_interval = s.operation_timeout - 1ns; }, nullptr},
        ValidationCase{"FrameQueueZero", [](auto& s) { s.frame_queue_capacity = 0; }, frame_queue},
        ValidationCase{"FrameQueueMax", [](auto& s) { s.frame_queue_capacity = 1024; }, nullptr},
        ValidationCase{"FrameQueueAboveMax", [](auto& s) { s.frame_queue_capacity = 1025; }, frame_queue},
        ValidationCase{"EventQueueZero", [](auto& s) { s.stream_event_capacity = 0; }, event_queue},
        ValidationCase{"EventQueueAboveMax", [](auto& s) { s.stream_event_capacity = 257; }, event_queue},
        ValidationCase{"BufferBelowMin", [](auto& s) { s.stream_buffer_size = 1023; }, buffer},
        ValidationCase{"BufferMin", [](auto& s) { s.stream_buffer_size = 1024; }, nullptr},
        ValidationCase{"BufferMax", [](auto& s) { s.stream_buffer_size = 262144; }, nullptr},
        ValidationCase{"BufferAboveMax", [](auto& s) { s.stream_buffer_size = 262145; }, buffer},
        ValidationCase{"QueueBeforeBuffer",
                       [](auto& s) {
                         s.stream_event_capacity = 0;
                         s.stream_buffer_size = 0;
                       },
                       event_queue}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zav::session
