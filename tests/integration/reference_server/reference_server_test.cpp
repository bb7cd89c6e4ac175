// The client's transports against the reference server, which ctest starts on loopback for these
// cases (tests/support/reference-server): a session over TLS, over the HTTPS tunnel and over QUIC,
// each authenticated with the MAC bound to its own TLS exporter, carrying a stream and UDP
// datagrams to echo targets of this process and back unchanged. The Windows build runs these
// under wine against the Linux server, so both ends' TLS, QUIC and exporter must agree.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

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
  config::NativeConfig config_for(Route route) const {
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

}  // namespace
}  // namespace zav::transport
