// The Wintun adapter against a stand-in library (fake_wintun.cpp): the check before loading, the
// order of the calls when opening and releasing, and the send and receive rules.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <string>
#include <vector>

#include "platform/tun_adapter.h"
#include "platform/windows/verified_library.h"
#include "windows_test_paths.h"

namespace zav::platform::windows {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::string>& journal() {
  static std::vector<std::string> entries;
  return entries;
}
void WINAPI record(const char* entry) { journal().emplace_back(entry); }

std::wstring fake_folder(const wchar_t* variant) { return test::test_directory() + L"\\fake-wintun-" + variant; }

Sha256Digest digest_of(const std::wstring& folder) {
  const auto file = read_locked(folder + L"\\wintun.dll");
  EXPECT_TRUE(file);
  const auto digest = sha256(file->bytes);
  EXPECT_TRUE(digest);
  return *digest;
}

template <typename Function>
Function fake_entry(const char* name) {
  const HMODULE module = GetModuleHandleW(L"wintun.dll");
  EXPECT_NE(module, nullptr);
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class WindowsTunAdapter : public ::testing::Test {
 protected:
  void SetUp() override { journal().clear(); }

  std::shared_ptr<TunAdapter> open_fake() {
    auto adapter = TunAdapter::open_from(fake_folder(L"complete"), digest_of(fake_folder(L"complete")));
    EXPECT_TRUE(adapter) << adapter.error().full_message();
    if (!adapter) return nullptr;
    return *adapter;
  }
  // The journal of a freshly loaded library starts when the test hands it over.
  void attach_journal() { fake_entry<void(WINAPI*)(void(WINAPI*)(const char*))>("fake_set_journal")(&record); }
  void push(const Bytes& packet) {
    fake_entry<void(WINAPI*)(const std::uint8_t*, DWORD)>("fake_push_received")(packet.data(),
                                                                                static_cast<DWORD>(packet.size()));
  }
  std::optional<Bytes> sent(DWORD index) {
    Bytes out(70000);
    const int size = fake_entry<int(WINAPI*)(DWORD, std::uint8_t*, DWORD)>("fake_sent_packet")(
        index, out.data(), static_cast<DWORD>(out.size()));
    if (size < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(size));
    return out;
  }
};

TEST_F(WindowsTunAdapter, ALibraryThatDiffersFromItsDigestIsNeverLoaded) {
  Sha256Digest wrong = digest_of(fake_folder(L"complete"));
  wrong[31] ^= 1;
  const auto refused = TunAdapter::open_from(fake_folder(L"complete"), wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Wintun DLL integrity mismatch");
  EXPECT_EQ(GetModuleHandleW(L"wintun.dll"), nullptr);

  const auto absent = TunAdapter::open_from(test::test_directory() + L"\\no-such-folder", wrong);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), PlatformErrorKind::Os);

  const auto incomplete = TunAdapter::open_from(fake_folder(L"without-send"), digest_of(fake_folder(L"without-send")));
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "Wintun entry point missing");
  EXPECT_EQ(GetModuleHandleW(L"wintun.dll"), nullptr);  // freed again
}

TEST_F(WindowsTunAdapter, OpensInOrderAndReleasesSessionAdapterThenLibrary) {
  auto adapter = open_fake();
  ASSERT_TRUE(adapter);
  attach_journal();
  NET_LUID loopback{};
  ASSERT_EQ(ConvertInterfaceIndexToLuid(1, &loopback), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(adapter->luid(), loopback.Value);
  EXPECT_EQ(adapter->interface_index(), 1u);
  EXPECT_EQ(adapter->name(), "ZAV VPN");
  EXPECT_EQ(adapter->frame_header_size(), 0u);
  adapter.reset();
  EXPECT_EQ(journal(), (std::vector<std::string>{"end session", "close adapter", "unload"}));
  EXPECT_EQ(GetModuleHandleW(L"wintun.dll"), nullptr);
}

TEST_F(WindowsTunAdapter, SendCopiesPacketsAndDropsOnAFullRing) {
  auto adapter = open_fake();
  ASSERT_TRUE(adapter);
  attach_journal();
  Bytes packet(40, 0x45);
  ASSERT_TRUE(adapter->send(packet));
  EXPECT_EQ(sent(0), packet);
  ASSERT_TRUE(adapter->send(Bytes(10, 0x45)));  // too short: nothing is written
  EXPECT_EQ(sent(1), std::nullopt);

  auto set_error = fake_entry<void(WINAPI*)(DWORD)>("fake_set_allocate_error");
  set_error(ERROR_BUFFER_OVERFLOW);
  EXPECT_TRUE(adapter->send(packet));  // the ring is full: dropped
  set_error(ERROR_INVALID_HANDLE);
  const auto failed = adapter->send(packet);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Wintun send failed");
  EXPECT_EQ(journal(), (std::vector<std::string>{"send"}));
}

TEST_F(WindowsTunAdapter, ReceiveCopiesAndReleasesOrWaitsOnTheReadEvent) {
  auto adapter = open_fake();
  ASSERT_TRUE(adapter);
  attach_journal();
  Bytes buffer(65536);
  const auto started = std::chrono::steady_clock::now();
  const auto nothing = adapter->receive(buffer, std::chrono::milliseconds(100));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));

  Bytes packet(60, 0);
  packet[0] = 0x45;
  push(packet);
  const auto got = adapter->receive(buffer, std::chrono::milliseconds(100));
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, std::optional<std::size_t>(60));
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), buffer.begin()));
  EXPECT_EQ(journal(), (std::vector<std::string>{"release 60"}));
}

// The reader loop over the adapter: IPv4 to the channel, a 19-byte packet released and ignored.
TEST_F(WindowsTunAdapter, ReaderForwardsIpv4AndIgnoresShortPackets) {
  auto adapter = open_fake();
  ASSERT_TRUE(adapter);
  attach_journal();
  Bytes short_packet(19, 0x45);
  Bytes ipv4(20, 0);
  ipv4[0] = 0x45;
  push(short_packet);
  push(ipv4);
  asio::io_context io;
  auto channel = std::make_shared<PacketChannel>(io, PACKET_CHANNEL_CAPACITY);
  StopToken cancel;
  std::thread reader([&] {
    run_tun_reader(cancel, adapter, channel, [](std::span<const std::uint8_t>) { return std::optional<Bytes>(); });
  });
  PacketBuffer received;
  for (int i = 0; i < 100 && !channel->try_receive([&](boost::system::error_code, PacketBuffer p) { received = p; });
       ++i) {
    Sleep(20);
  }
  cancel.cancel();
  reader.join();
  EXPECT_EQ(received, ipv4);
  EXPECT_EQ(journal(), (std::vector<std::string>{"release 19", "release 20"}));
}

// An IPv6 packet is answered through the adapter's own send from the reader thread, and a closed
// packet channel ends the reader with success.
TEST_F(WindowsTunAdapter, ReaderAnswersIpv6AndEndsWithTheChannel) {
  auto adapter = open_fake();
  ASSERT_TRUE(adapter);
  attach_journal();
  Bytes ipv6(40, 0);
  ipv6[0] = 0x60;
  push(ipv6);
  asio::io_context io;
  auto channel = std::make_shared<PacketChannel>(io, PACKET_CHANNEL_CAPACITY);
  StopToken cancel;
  std::optional<Result<void, PlatformError>> ended;
  std::thread reader([&] {
    ended = run_tun_reader(cancel, adapter, channel, [](std::span<const std::uint8_t> packet) {
      return std::optional<Bytes>(Bytes(packet.begin(), packet.begin() + 20));  // a reply of 20 bytes
    });
  });
  for (int i = 0; i < 100 && journal().size() < 2; ++i) Sleep(20);
  channel->close();
  Bytes ipv4(20, 0);
  ipv4[0] = 0x45;
  push(ipv4);  // offered to the closed channel: the reader ends
  reader.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(sent(0), Bytes(ipv6.begin(), ipv6.begin() + 20));
  EXPECT_EQ(journal(), (std::vector<std::string>{"release 40", "send", "release 20"}));
}

}  // namespace
}  // namespace zav::platform::windows
