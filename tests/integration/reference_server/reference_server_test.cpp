// The client's transports against the reference server, which ctest starts on loopback for these
// cases (tests/support/reference-server): a session over TLS, over the HTTPS tunnel and over QUIC,
// each authenticated with the MAC bound to its own TLS exporter, carrying a stream and UDP
// datagrams to echo targets of this process and back unchanged. The Windows build runs these
// under wine against the Linux server, so both ends' TLS, QUIC and exporter must agree.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "common/base64.h"
#include "platform/status_output.h"
#include "portable.h"
#include "stream_echo.h"
#include "transport/selection.h"

namespace zav::transport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

enum class Route { Tls, WebTunnel, Quic };

class ReferenceServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* state = std::getenv("ZAV_REFERENCE_SERVER_STATE");
    if (state == nullptr) GTEST_SKIP() << "ctest starts the reference server for these cases";
    state_ = state;
    if (fs::exists(state_ / "absent")) GTEST_SKIP() << read_text(state_ / "absent");
    if (!test::can_pin_sockets()) GTEST_SKIP() << "pinning sockets to an interface needs root";
    server_ = json::parse(read_text(state_ / "server.json"));
    const auto token = base64_decode(server_["token"].get<std::string>(), Base64Alphabet::Standard,
                                     Base64Padding::Required);
    ASSERT_TRUE(token && token->size() == 32);
    credentials_.token_id = server_["token_id"];
    std::copy(token->begin(), token->end(), credentials_.token.bytes.begin());
    platform::set_status_recorder([this](std::string_view line, platform::StatusStream) { tokens_.emplace_back(line); });
  }
  void TearDown() override { platform::set_status_recorder(nullptr); }

  // The configuration that reaches the server's listener for `route`: QUIC listens on a port of
  // its own, and the selection reaches it by skipping direct TLS.
  json document_for(Route route) const {
    json document = {
        {"server_address", route == Route::Quic ? server_["quic"] : server_["tls"]},
        {"server_name", server_["server_name"]},
        {"token_id", server_["token_id"]},
        {"token", server_["token"]},
        {"dev_ca_pem_base64", server_["ca_pem_base64"]},
    };
    if (route == Route::WebTunnel) {
      document["web_tunnel"] = {{"path", "/zav-tunnel"}, {"port", server_["web_tunnel_port"]}};
    }
    return document;
  }
  config::NativeConfig config_for(Route route) const {
    const json document = document_for(route);
    auto config = config::parse_native_config(document.dump());
    EXPECT_TRUE(config) << document.dump();
    return std::move(*config);
  }

  // One selection for `route`, then `use` on the session it gives (if any) and its close; the
  // selection's error, or what `use` returned.
  template <typename Use>
  std::string with_session(Route route, const session::Credentials& credentials, TransportKind expected_kind,
                           Use use) {
    const auto config = config_for(route);
    asio::io_context io;
    auto select = [](asio::any_io_executor executor, const config::NativeConfig* config,
                     const session::Credentials* credentials,
                     bool skip_direct_tls) -> asio::awaitable<Result<EstablishedPath, session::ClientError>> {
      SelectionInputs inputs{*config, *credentials, platform::SocketProtector(test::loopback_interface_index()),
                             std::nullopt, skip_direct_tls};
      co_return co_await select_transport(executor, std::move(inputs));
    };
    auto path = test::run_on(io, select(io.get_executor(), &config, &credentials, route != Route::Tls), 30s);
    if (!path) return "the selection did not finish";
    if (!*path) return path->error().message();
    EXPECT_EQ((*path)->kind, expected_kind);
    auto session = (*path)->session;
    std::string used = use(io, session);
    auto close = [](std::shared_ptr<session::ClientSession> session) -> asio::awaitable<bool> {
      co_return static_cast<bool>(co_await session->close());
    };
    (void)test::run_on(io, close(session), 5s);
    // A QUIC path's teardown (its close and the wait for acknowledgements) runs on after close().
    io.run_for(300ms);
    return used;
  }

  std::string server_log() const { return read_text(state_ / "server.log"); }

  fs::path state_;
  json server_;
  session::Credentials credentials_;
  std::vector<std::string> tokens_;
};

TEST_F(ReferenceServer, EachTransportCarriesStreamsAndDatagramsBothWays) {
  struct Case {
    Route route;
    TransportKind kind;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {Route::Tls, TransportKind::Tls, {"ATTEMPT_TLS", "TRANSPORT_TLS"}},
      {Route::WebTunnel, TransportKind::Https, {"ATTEMPT_TLS", "ATTEMPT_HTTPS", "TRANSPORT_HTTPS"}},
      {Route::Quic, TransportKind::Quic, {"ATTEMPT_TLS", "ATTEMPT_QUIC", "TRANSPORT_QUIC"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens.back());
    tokens_.clear();
    const std::string outcome =
        with_session(c.route, credentials_, c.kind, [](asio::io_context& io, std::shared_ptr<session::ClientSession> session) {
          asio::ip::tcp::acceptor stream_target(io, {asio::ip::make_address("127.0.0.1"), 0});
          asio::co_spawn(io, test::echo_server(&stream_target), asio::detached);
          asio::ip::udp::socket datagram_target(io, {asio::ip::make_address("127.0.0.1"), 0});
          asio::co_spawn(io, test::udp_echo(&datagram_target), asio::detached);
          // A few bytes, and a megabyte that takes many frames and windows each way.
          for (const std::size_t size : {std::size_t{11}, std::size_t{1} << 20}) {
            const auto bytes = test::pattern(size);
            const auto echoed = test::run_on(io, test::echo_through(session, stream_target.local_endpoint().port(), &bytes), 30s);
            if (echoed != "") return echoed.value_or("the stream did not finish") + " (" + std::to_string(size) + " bytes)";
          }
          const auto datagrams = test::run_on(
              io, test::echo_datagrams(session, datagram_target.local_endpoint().port(),
                                       {test::pattern(1), test::pattern(1200), test::pattern(9000)}));
          return datagrams.value_or("the datagrams did not finish");
        });
    EXPECT_EQ(outcome, "") << server_log();
    EXPECT_EQ(tokens_, c.tokens);
  }
}

// The server recomputes the MAC from its own exporter and the token it holds: a wrong token is
// refused, and on QUIC, the last transport tried, that refusal is what the selection reports.
TEST_F(ReferenceServer, AWrongTokenIsRefused) {
  session::Credentials wrong = {credentials_.token_id, {}};
  wrong.token.bytes = credentials_.token.bytes;
  wrong.token.bytes[0] ^= 1;
  const auto outcome = with_session(Route::Quic, wrong, TransportKind::Quic,
                                    [](asio::io_context&, std::shared_ptr<session::ClientSession>) {
                                      return std::string("a session was created");
                                    });
  EXPECT_EQ(outcome, "authentication failed") << server_log();
}

#ifdef _WIN32
// Under wine, which has no PowerShell (its powershell.exe is a stub that runs nothing) and gives
// every process its own SystemRoot: the PowerShell stand-in of this build in the system folder for
// a scope, then what was there before. Nowhere else: on Windows that file is the real PowerShell.
class PowerShellStandIn {
 public:
  PowerShellStandIn() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return;
    wchar_t system[MAX_PATH] = {};
    const fs::path system_folder(std::wstring(system, GetSystemDirectoryW(system, MAX_PATH)));
    wchar_t own[MAX_PATH] = {};
    const fs::path own_folder = fs::path(std::wstring(own, GetModuleFileNameW(nullptr, own, MAX_PATH))).parent_path();
    target_ = system_folder / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    saved_ = own_folder / "powershell-stand-in" / "wine-powershell.exe";
    std::error_code ignored;
    fs::copy_file(target_, saved_, fs::copy_options::overwrite_existing, ignored);
    installed_ = fs::copy_file(own_folder / "powershell-stand-in" / "powershell.exe", target_,
                               fs::copy_options::overwrite_existing, ignored);
  }
  ~PowerShellStandIn() {
    std::error_code ignored;
    if (installed_) fs::copy_file(saved_, target_, fs::copy_options::overwrite_existing, ignored);
  }
  PowerShellStandIn(const PowerShellStandIn&) = delete;
  PowerShellStandIn& operator=(const PowerShellStandIn&) = delete;

  bool installed() const { return installed_; }

 private:
  fs::path target_;
  fs::path saved_;
  bool installed_ = false;
};

// zav-core.exe --probe as a front-end runs it: the real helper runner starts the PowerShell
// stand-in, the core pins its sockets to the interface the discovery named, connects over TLS and
// passes both checks through the session.
TEST_F(ReferenceServer, TheCoreProbesThroughTheServer) {
  const PowerShellStandIn stand_in;
  if (!stand_in.installed()) GTEST_SKIP() << "the PowerShell stand-in replaces wine's stub only";
  const fs::path app_data = fs::temp_directory_path() / ("zav-probe-" + std::to_string(test::process_id()));
  const test::ScopedEnvironment local_app_data("LOCALAPPDATA", app_data);
  const auto outcome = test::run_child({test::core_binary(), "--probe"}, document_for(Route::Tls).dump() + "\n",
                                       60s, /*keep_stdin_open=*/true);
  fs::remove_all(app_data);
  EXPECT_EQ(outcome.stdout_text, "CONNECTING\nATTEMPT_TLS\nTRANSPORT_TLS\nPROBE_OK\nDISCONNECTED\n")
      << outcome.stderr_text << server_log();
  EXPECT_EQ(outcome.stderr_text, "");
  EXPECT_EQ(outcome.exit_code, 0);
}
#endif

}  // namespace
}  // namespace zav::transport
