// The Windows backend's system calls that run without an adapter: the helper runner (against a
// child of our own; there is no PowerShell here), the locked read behind the adapter library's
// check, socket protection, the owner tables and image names, and the resolver (a numeric name
// only: no query leaves the machine).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <array>

#include "platform/network_helper.h"
#include "platform/process_lookup.h"
#include "platform/socket_protection.h"
#include "platform/standard_io.h"
#include "platform/system_resolver.h"
#include "platform/windows/helper_process.h"
#include "platform/windows/verified_library.h"
#include "windows_test_paths.h"

namespace zav::platform::windows {
namespace {

std::wstring child_program() { return test::test_directory() + L"\\helper_child.exe"; }

HelperLimits quick_limits() {
  HelperLimits limits;
  limits.deadline = std::chrono::milliseconds(5000);
  return limits;
}

TEST(WindowsHelperRunner, OutputExitCodesAndLimits) {
  const struct {
    std::vector<std::string> steps;
    std::optional<std::string> output;
    std::optional<PlatformErrorKind> error;
  } cases[] = {
      {{"text:  12\r\n"}, "12", std::nullopt},
      {{"out:4096"}, std::string(4096, 'x'), std::nullopt},
      {{"out:4097"}, std::nullopt, PlatformErrorKind::HelperOutputLimit},
      // Far more than a pipe holds: read while the child runs, so it ends and the limit is told.
      {{"out:1000000"}, std::nullopt, PlatformErrorKind::HelperOutputLimit},
      {{"text:partial", "exit:1"}, std::nullopt, PlatformErrorKind::HelperFailed},
      {{"byte:255"}, std::nullopt, PlatformErrorKind::Utf8},
  };
  for (const auto& c : cases) {
    const auto result = run_helper_process(child_program(), c.steps, quick_limits());
    if (c.output) {
      ASSERT_TRUE(result) << c.steps[0] << ": " << result.error().full_message();
      EXPECT_EQ(*result, *c.output);
    } else {
      ASSERT_FALSE(result) << c.steps[0];
      EXPECT_EQ(result.error().kind(), *c.error) << c.steps[0] << ": " << result.error().full_message();
    }
  }
}

TEST(WindowsHelperRunner, DeadlineAndStopEndTheChild) {
  HelperLimits limits = quick_limits();
  limits.deadline = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  const auto timed_out = run_helper_process(child_program(), {"sleep:20000"}, limits);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "network helper timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  HelperLimits stopping = quick_limits();
  stopping.stop.cancel();
  const auto stopped = run_helper_process(child_program(), {"sleep:20000"}, stopping);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "network helper stopped");
}

// What the helper started goes with it: a grandchild holding a mutex is gone once the deadline
// ended the helper (the mutex is abandoned).
TEST(WindowsHelperRunner, DeadlineEndsWhatTheHelperStarted) {
  const std::wstring mutex_name = L"zav-helper-test-" + std::to_wstring(GetCurrentProcessId());
  HelperLimits limits = quick_limits();
  limits.deadline = std::chrono::milliseconds(1500);
  const std::string name(mutex_name.begin(), mutex_name.end());
  const auto timed_out = run_helper_process(child_program(), {"spawn:" + name, "sleep:20000"}, limits);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "network helper timed out");
  const UniqueHandle mutex(OpenMutexW(SYNCHRONIZE, FALSE, mutex_name.c_str()));
  if (mutex) {  // gone already when the grandchild's end closed the last handle
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 5000), static_cast<DWORD>(WAIT_ABANDONED));
  }
}

TEST(WindowsHelperRunner, MissingProgramAndSystemDirectory) {
  const auto missing = run_helper_process(test::test_directory() + L"\\no-such-program.exe", {}, quick_limits());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), PlatformErrorKind::Os);

  // Without SystemRoot no process is started.
  wchar_t saved[MAX_PATH] = {};
  const DWORD saved_length = GetEnvironmentVariableW(L"SystemRoot", saved, MAX_PATH);
  SetEnvironmentVariableW(L"SystemRoot", nullptr);
  const auto no_root = run_network_helper("exit 0", quick_limits());
  if (saved_length != 0) SetEnvironmentVariableW(L"SystemRoot", saved);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().message(), "system directory missing");

  const auto no_index = configure_tunnel_interface(0);
  ASSERT_FALSE(no_index);
  EXPECT_EQ(no_index.error().message(), "invalid tunnel interface");
}

TEST(WindowsHelperRunner, CommandLineKeepsEachArgumentWhole) {
  EXPECT_EQ(helper_command_line(L"C:\\Windows\\p.exe", {"-NoProfile", "a b", "q\"x", "tail\\", ""}),
            L"\"C:\\Windows\\p.exe\" -NoProfile \"a b\" \"q\\\"x\" tail\\ \"\"");
}

TEST(WindowsVerifiedLibrary, Sha256AndTheLockedFile) {
  const std::string abc = "abc";
  const auto digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
  ASSERT_TRUE(digest);
  const Sha256Digest expected = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                 0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(*digest, expected);

  // While the file is held for checking, nobody may write, rename or delete it.
  const std::wstring path = test::test_directory() + L"\\locked-file-test.bin";
  {
    UniqueHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writer);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer.get(), abc.data(), 3, &written, nullptr));
  }
  auto locked = read_locked(path);
  ASSERT_TRUE(locked) << locked.error().full_message();
  EXPECT_EQ(locked->bytes, std::vector<std::uint8_t>(abc.begin(), abc.end()));
  const UniqueHandle second_writer(
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_FALSE(second_writer);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  locked->handle.reset();
  EXPECT_TRUE(DeleteFileW(path.c_str()));

  const auto missing = read_locked(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), PlatformErrorKind::Os);
}

// A pipe whose writer has gone reads as the end of the stream; writing into one whose reader has
// gone is an error value.
TEST(WindowsStandardIo, PipesEndAndBreakAsValues) {
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  ASSERT_TRUE(CreatePipe(&read_raw, &write_raw, nullptr, 0));
  UniqueHandle read_end(read_raw);
  UniqueHandle write_end(write_raw);
  const std::vector<std::uint8_t> line = {'o', 'k', '\n'};
  ASSERT_TRUE(write_all(write_end.get(), line));
  std::vector<std::uint8_t> buffer(16);
  const auto got = read_some(read_end.get(), buffer);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 3u);
  write_end.reset();
  const auto end = read_some(read_end.get(), buffer);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(*end, 0u);

  ASSERT_TRUE(CreatePipe(&read_raw, &write_raw, nullptr, 0));
  read_end = UniqueHandle(read_raw);
  write_end = UniqueHandle(write_raw);
  read_end.reset();
  EXPECT_FALSE(write_all(write_end.get(), line));
  EXPECT_NE(standard_output(), nullptr);
}

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { WSACleanup(); }
};

// IPv6 takes the index in host byte order, which wine reads as network order (it refuses a
// little-endian 1), so the IPv6 socket gets index 0, the same in both orders.
TEST_F(Winsock, ProtectSetsTheUnicastInterfaceOfTheSocketsFamily) {
  for (const auto& [family, index] : {std::pair{AF_INET, 1u}, std::pair{AF_INET6, 0u}}) {
    const SOCKET s = socket(family, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, INVALID_SOCKET);
    const auto protected_socket = protect(index, static_cast<NativeSocket>(s));
    EXPECT_TRUE(protected_socket) << family << ": " << protected_socket.error().message();
    closesocket(s);
  }
  const auto closed = protect(1, static_cast<NativeSocket>(INVALID_SOCKET));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().value(), WSAENOTSOCK);
}

TEST_F(Winsock, OwnerOfABoundPortIsThisProcessByName) {
  for (const auto protocol : {FlowProtocol::Tcp, FlowProtocol::Udp}) {
    const bool tcp = protocol == FlowProtocol::Tcp;
    const SOCKET s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, tcp ? IPPROTO_TCP : IPPROTO_UDP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (tcp) {
      ASSERT_EQ(listen(s, 1), 0);
    }
    int length = sizeof address;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The row is found; wine reports no owning process (0) where Windows reports ours.
    const auto owner = owner_of_local_port(protocol, ntohs(address.sin_port));
    ASSERT_TRUE(owner) << tcp;
    if (*owner != 0) {
      EXPECT_EQ(*owner, GetCurrentProcessId()) << tcp;
    }
    closesocket(s);
  }
  EXPECT_EQ(owner_of_local_port(FlowProtocol::Tcp, 0), std::nullopt);
  EXPECT_EQ(process_name_for_pid(GetCurrentProcessId()), "platform_test.exe");
  EXPECT_EQ(process_name_for_pid(0xFFFFFFF0), std::nullopt);
}

TEST(WindowsSystem, TheResolverAnswersANumericName) {
  const auto loopback = look_up_with_system("127.0.0.1", 443);
  ASSERT_TRUE(loopback) << loopback.error();
  ASSERT_EQ(loopback->size(), 1u);
  EXPECT_EQ(loopback->front(), boost::asio::ip::make_address("127.0.0.1"));
}

}  // namespace
}  // namespace zav::platform::windows
