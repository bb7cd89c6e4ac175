// The transport selection against the reference server on loopback: the tokens of a working
// attempt, the fall-through from TLS to QUIC, and the error reported when the attempts fail (the
// QUIC attempt's, as the last one tried).
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "background_process.h"
#include "common/base64.h"
#include "common/diagnostics.h"
#include "platform/status_output.h"
#include "netns.h"
#include "socket_address.h"
#include "session/stream.h"
#include "transport/selection.h"

namespace zav::transport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "pinning sockets to an interface needs root";
    work_ = fs::temp_directory_path() / ("zav-selection-" + std::to_string(getpid()));
    fs::create_directories(work_);
    ASSERT_EQ(test::shell(std::string(ZAV_SOURCE_DIR) + "/tools/testserver/make-test-pki " + work_.string() +
                          "/pki localhost"),
              0);
    std::vector<std::uint8_t> token(32, 0x5c);
    credentials_.token_id = "selection-test";
    std::copy(token.begin(), token.end(), credentials_.token.bytes.begin());
    std::ofstream(work_ / "credentials")
        << "selection-test " << base64_encode(token, Base64Alphabet::Standard, Base64Padding::Required) << "\n";
    platform::set_status_recorder([this](std::string_view line, platform::StatusStream) { tokens_.emplace_back(line); });
  }
  void TearDown() override {
    platform::set_status_recorder(nullptr);
    server_.reset();
    fs::remove_all(work_);
  }

  // Starts the server with `extra` options (and with `quic`, a QUIC listener on the TLS listener's
  // port) and returns the configuration that reaches it.
  config::NativeConfig start_server(std::vector<std::string> extra = {}, bool quic = false) {
    std::optional<std::string> line;
    auto start = [&](std::uint16_t port) {
      const std::string listen = "127.0.0.1:" + std::to_string(port);
      std::vector<std::string> argv = {test::tool_binary("zav-testserver"), "--listen", listen, "--cert",
                                       (work_ / "pki/server.pem").string(), "--key",
                                       (work_ / "pki/server.key").string(), "--credentials",
                                       (work_ / "credentials").string()};
      if (quic) argv.insert(argv.end(), {"--quic-listen", listen});
      argv.insert(argv.end(), extra.begin(), extra.end());
      server_ = std::make_unique<test::BackgroundProcess>(argv);
      line = server_->read_line();
      if (!line || line->rfind("listening on ", 0) != 0) return false;
      if (!quic) return true;
      const auto quic_line = server_->read_line();
      return quic_line && quic_line->rfind("QUIC on ", 0) == 0;
    };
    EXPECT_TRUE(quic ? test::start_on_free_tcp_and_udp_port(start) : start(0));
    const std::string address = line ? line->substr(13) : "127.0.0.1:1";
    const std::string ca = test::shell_output("cat " + (work_ / "pki/ca.pem").string());
    nlohmann::json document = {
        {"server_address", address},
        {"server_name", "localhost"},
        {"token_id", "selection-test"},
        {"token", base64_encode(std::vector<std::uint8_t>(32, 0x5c), Base64Alphabet::Standard,
                                Base64Padding::Required)},
        {"dev_ca_pem_base64", base64_encode({reinterpret_cast<const std::uint8_t*>(ca.data()), ca.size()},
                                            Base64Alphabet::Standard, Base64Padding::Required)},
    };
    auto config = config::parse_native_config(document.dump());
    EXPECT_TRUE(config);
    return std::move(*config);
  }

  // Runs one selection; returns the error message, or "" with a working session of `expected_kind`.
  std::string select(const config::NativeConfig& config, bool skip_direct_tls = false,
                     TransportKind expected_kind = TransportKind::Tls) {
    asio::io_context io;
    auto run = [](asio::any_io_executor executor, const config::NativeConfig* config,
                  const session::Credentials* credentials, bool skip,
                  TransportKind kind) -> asio::awaitable<std::string> {
      SelectionInputs inputs{*config, *credentials, platform::SocketProtector(if_nametoindex("lo")), std::nullopt,
                             skip};
      auto path = co_await select_transport(executor, std::move(inputs));
      if (!path) co_return path.error().message();
      EXPECT_EQ(path->kind, kind);
      co_await path->session->close();
      co_return std::string();
    };
    auto outcome = asio::co_spawn(io, run(io.get_executor(), &config, &credentials_, skip_direct_tls, expected_kind),
                                  asio::use_future);
    io.run_for(30s);
    return outcome.get();
  }

  fs::path work_;
  session::Credentials credentials_;
  std::unique_ptr<test::BackgroundProcess> server_;
  std::vector<std::string> tokens_;
};

TEST_F(SelectionTest, WorkingServerGivesATlsSession) {
  const auto config = start_server();
  EXPECT_EQ(select(config), "");
  EXPECT_EQ(tokens_, (std::vector<std::string>{"ATTEMPT_TLS", "TRANSPORT_TLS"}));
}

TEST_F(SelectionTest, ProbeHttpsMakesNoDirectConnection) {
  const auto config = start_server();
  // Without web-tunnel parameters the next attempt is QUIC, which finds no listener.
  EXPECT_EQ(select(config, /*skip_direct_tls=*/true), "QUIC connection failed");
  EXPECT_EQ(tokens_, (std::vector<std::string>{"ATTEMPT_TLS", "ATTEMPT_QUIC"}));
}

TEST_F(SelectionTest, RefusedTlsFallsThroughToQuic) {
  for (const char* fault : {"no-alpn", "tls12-only"}) {
    tokens_.clear();
    const auto config = start_server({"--fault", fault}, /*quic=*/true);
    EXPECT_EQ(select(config, false, TransportKind::Quic), "") << fault;
    EXPECT_EQ(tokens_, (std::vector<std::string>{"ATTEMPT_TLS", "ATTEMPT_QUIC", "TRANSPORT_QUIC"})) << fault;
    server_.reset();
  }
}

TEST_F(SelectionTest, ServerFaultsOnBothTransportsGiveTheirErrors) {
  struct Case {
    std::vector<std::string> options;
    std::string expected;
  };
  // The handshake faults fail the TLS and the QUIC attempt alike; the QUIC attempt's is reported.
  const Case cases[] = {
      {{"--fault", "refuse-auth"}, "authentication failed"},
      {{"--fault", "error-before-hello:5"}, "peer returned public error: TargetDenied"},
      {{"--fault", "malformed-hello"}, "invalid handshake message: hello payload must contain 32-byte nonce and u64 capabilities"},
      {{"--fault", "unoffered-caps"}, "invalid handshake message: server selected capabilities not offered by client"},
  };
  for (const auto& c : cases) {
    tokens_.clear();
    const auto config = start_server(c.options, /*quic=*/true);
    EXPECT_EQ(select(config), c.expected) << c.options[1];
    EXPECT_EQ(tokens_, (std::vector<std::string>{"ATTEMPT_TLS", "ATTEMPT_QUIC"})) << c.options[1];
    server_.reset();
  }
}

TEST_F(SelectionTest, QuicErrorIsReportedWhenEveryTransportFails) {
  // TLS times out (after the 8 s default); the reported error is still the QUIC attempt's.
  const auto config = start_server({"--fault", "silent-tcp"});
  EXPECT_EQ(select(config), "QUIC connection failed");
  EXPECT_EQ(tokens_, (std::vector<std::string>{"ATTEMPT_TLS", "ATTEMPT_QUIC"}));
}

// Keeps the error of the session's frame reader when it stops.
class FrameReaderErrors : public DiagnosticRecorder {
 public:
  void record(DiagnosticEvent event) override {
    if (event.message != "ZAV client frame reader stopped") return;
    std::lock_guard lock(mutex_);
    for (const auto& [name, value] : event.fields) {
      if (name == "error") errors_.push_back(value);
    }
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> errors_;
};

// Bytes from the server that are no frame end the session at once, with the error that says what
// was wrong with them.
TEST_F(SelectionTest, GarbageFromTheServerEndsTheSessionWithItsFramingError) {
  struct Case {
    const char* fault;
    std::string error_start;
  };
  const Case cases[] = {
      {"garbage-after-auth", "invalid ZAV frame magic: ["},
      {"bad-magic", "invalid ZAV frame magic: [5a, 41, 58, 31]"},
      {"oversized-frame", "ZAV frame 0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto recorder = std::make_shared<FrameReaderErrors>();
    set_diagnostic_recorder(recorder);
    const auto config = start_server({"--fault", c.fault});
    asio::io_context io;
    auto run = [](asio::any_io_executor executor, const config::NativeConfig* config,
                  const session::Credentials* credentials) -> asio::awaitable<bool> {
      SelectionInputs inputs{*config, *credentials, platform::SocketProtector(if_nametoindex("lo")), std::nullopt,
                             false};
      auto path = co_await select_transport(executor, std::move(inputs));
      if (!path) co_return false;
      asio::steady_timer timer(executor);
      for (int waited = 0; !path->session->is_closed() && waited < 200; ++waited) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      const bool closed = path->session->is_closed();
      co_await path->session->close();
      co_return closed;
    };
    auto closed = asio::co_spawn(io, run(io.get_executor(), &config, &credentials_), asio::use_future);
    io.run_for(30s);
    EXPECT_TRUE(closed.get());
    set_diagnostic_recorder(nullptr);
    const auto errors = recorder->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.error_start, 0), 0u) << errors[0];
    if (std::string_view(c.fault) == "oversized-frame") {
      EXPECT_NE(errors[0].find("payload length 65537 exceeds limit 65536"), std::string::npos) << errors[0];
    }
    server_.reset();
  }
}

}  // namespace
}  // namespace zav::transport
