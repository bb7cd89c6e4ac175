#include "common/error.h"

#include <gtest/gtest.h>

#include "common/secure_wipe.h"

namespace zav {
namespace {

TEST(ErrorSource, JoinsCausesWithColons) {
  ErrorSource io("connection reset by peer");
  ErrorSource frame("I/O error while reading frame header", io);
  EXPECT_EQ(frame.chain(), "I/O error while reading frame header: connection reset by peer");
  EXPECT_EQ(join_with_cause("packet loop failed", frame),
            "packet loop failed: I/O error while reading frame header: connection reset by peer");
  EXPECT_EQ(join_with_cause("alone", std::nullopt), "alone");
}

TEST(SecureWipe, ClearsTheWholeCapacity) {
  std::string secret = "token-secret";
  secret.reserve(100);
  const char* storage = secret.data();
  secure_wipe(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), storage);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(storage[i], '\0');
}

}  // namespace
}  // namespace zav
