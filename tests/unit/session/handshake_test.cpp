#include "session/handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "common/byte_order.h"
#include "session/duplex_pipe.h"
#include "test_bytes.h"

namespace zav::session {
namespace {

using namespace std::chrono_literals;
using protocol::Frame;
using protocol::FrameType;
using test::counting;
using test::filled;

// Stands in for the TLS connection: a fixed export, or a failure.
class FakeExporter : public KeyingMaterialExporter {
 public:
  Result<ExportedKey, ClientError> export_keying_material(std::string_view label, ByteView context) const override {
    labels_seen.emplace_back(label);
    contexts_seen.emplace_back(context.begin(), context.end());
    if (fail) return unexpected(ClientError::tls_exporter(ErrorSource("no keying material")));
    return key();
  }
  static ExportedKey key() {
    ExportedKey exported;
    exported.bytes = counting<32>(0x40);
    return exported;
  }

  bool fail = false;
  mutable std::vector<std::string> labels_seen;
  mutable std::vector<std::vector<std::uint8_t>> contexts_seen;
};

struct Reply {
  FrameType type;
  std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> server_hello_of(Capabilities selected, std::size_t size = protocol::HELLO_PAYLOAD_LEN) {
  std::vector<std::uint8_t> payload(std::max<std::size_t>(size, protocol::HELLO_PAYLOAD_LEN));
  const auto nonce = counting<32>(0x20);
  std::copy(nonce.begin(), nonce.end(), payload.begin());
  store_be64(payload.data() + protocol::HELLO_NONCE_LEN, selected);
  payload.resize(size);
  return payload;
}

Reply server_hello(Capabilities selected) { return {FrameType::ServerHello, server_hello_of(selected)}; }
Reply error_reply(std::uint8_t code) { return {FrameType::Error, {0, code}}; }

const SessionId session_id = filled<16>(0x44);
const Reply created{FrameType::SessionCreated, {session_id.begin(), session_id.end()}};

enum class Form { SinglePath, Multipath };

struct Case {
  const char* name;
  Form form = Form::Multipath;
  Capabilities offered = CAP_SESSION_GROUP_V1;
  AuthV2Context request = *AuthV2Context::create(filled<16>(0x11), filled<16>(0x22), TRANSPORT_CLAIM_TLS);
  std::uint8_t own_claim = TRANSPORT_CLAIM_TLS;
  std::string token_id = "abc";
  std::chrono::nanoseconds auth_timeout = 5s;
  bool exporter_fails = false;
  std::optional<Reply> hello_reply;  // nullopt: the server stays silent
  std::optional<Reply> auth_reply;   // nullopt: the server stays silent
  // Expected outcome: the selected set on success, or the error.
  std::optional<Capabilities> selected;
  ClientErrorKind kind = ClientErrorKind::InvalidHandshake;
  std::string message;
  std::size_t auth_size = 0;  // when non-zero, the AUTH payload size the server must see
};

struct ServerRecord {
  std::optional<Frame> client_hello;
  std::optional<Frame> auth;
};

// The server side of one scripted exchange: it answers with the case's replies and otherwise
// reads until the client end goes away.
asio::awaitable<void> scripted_server(DuplexPipeEnd& end, const Case& c, ServerRecord& record) {
  auto drain = [&]() -> asio::awaitable<void> {
    while (co_await protocol::async_read_frame(end)) {
    }
  };
  auto hello = co_await protocol::async_read_frame(end);
  if (!hello) co_return;
  record.client_hello = std::move(*hello);
  if (!c.hello_reply) co_return co_await drain();
  auto reply = Frame::make(c.hello_reply->type, 0, 0, 0, protocol::PayloadBuffer(c.hello_reply->payload));
  EXPECT_TRUE(reply);
  co_await protocol::async_write_frame(end, *reply);
  auto auth = co_await protocol::async_read_frame(end);
  if (!auth) co_return;
  record.auth = std::move(*auth);
  if (!c.auth_reply) co_return co_await drain();
  auto final_reply = Frame::make(c.auth_reply->type, 0, 0, 0, protocol::PayloadBuffer(c.auth_reply->payload));
  EXPECT_TRUE(final_reply);
  co_await protocol::async_write_frame(end, *final_reply);
  co_await drain();
}

struct RunResult {
  Result<HandshakeOutcome, ClientError> outcome = unexpected(ClientError::session_closed());
  ServerRecord server;
  FakeExporter exporter;
  Credentials credentials;
};

void run_case(const Case& c, RunResult& run) {
  asio::io_context context;
  auto pipe = make_duplex_pipe(context.get_executor(), 65536);
  auto& client_end = pipe.first;
  auto& server_end = pipe.second;
  run.exporter.fail = c.exporter_fails;
  run.credentials.token_id = c.token_id;
  run.credentials.token.bytes = counting<32>(0x80);

  auto client = [&]() -> asio::awaitable<Result<HandshakeOutcome, ClientError>> {
    if (c.form == Form::SinglePath) {
      co_return co_await authenticate(client_end, run.exporter, run.credentials, c.offered, c.auth_timeout);
    }
    co_return co_await authenticate_multipath(client_end, run.exporter, run.credentials, c.offered, c.request,
                                              c.auth_timeout, c.own_claim);
  };
  bool client_done = false;
  asio::co_spawn(context, client(), [&](std::exception_ptr failure, Result<HandshakeOutcome, ClientError> outcome) {
    EXPECT_FALSE(failure);
    run.outcome = std::move(outcome);
    client_done = true;
    client_end.close();  // the owner drops the connection, which ends the server
  });
  asio::co_spawn(context, scripted_server(server_end, c, run.server),
                 [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
  context.run_for(20s);
  ASSERT_TRUE(client_done);
}

class HandshakeScript : public testing::TestWithParam<Case> {};

TEST_P(HandshakeScript, EndsAsScripted) {
  const Case& c = GetParam();
  RunResult run;
  ASSERT_NO_FATAL_FAILURE(run_case(c, run));
  if (c.selected) {
    ASSERT_TRUE(run.outcome) << run.outcome.error();
    EXPECT_EQ(run.outcome->session_id, session_id);
    EXPECT_EQ(run.outcome->selected, *c.selected);
  } else {
    ASSERT_FALSE(run.outcome) << "expected: " << c.message;
    EXPECT_EQ(run.outcome.error().kind(), c.kind) << run.outcome.error();
    EXPECT_EQ(run.outcome.error().message(), c.message);
  }
  if (c.auth_size != 0) {
    ASSERT_TRUE(run.server.auth);
    EXPECT_EQ(run.server.auth->payload().size(), c.auth_size);
  }
}

// The pre-send refusals: nothing reaches the server.
const Case refused_before_hello[] = {
    {.name = "MultipathZeroTimeout", .auth_timeout = 0s, .kind = ClientErrorKind::InvalidConfiguration,
     .message = "invalid transport configuration: authentication timeout must be non-zero"},
    {.name = "SinglePathZeroTimeout", .form = Form::SinglePath, .auth_timeout = 0s,
     .kind = ClientErrorKind::InvalidConfiguration,
     .message = "invalid transport configuration: authentication timeout must be non-zero"},
    {.name = "ZeroPathId", .request = {0, TRANSPORT_CLAIM_TLS, filled<16>(0x11), {}, {}},
     .kind = ClientErrorKind::InvalidConfiguration,
     .message = "invalid transport configuration: AUTH v2 context is not canonical"},
    {.name = "QuicClaimOnTls",
     .request = *AuthV2Context::create(filled<16>(0x11), filled<16>(0x22), TRANSPORT_CLAIM_QUIC),
     .kind = ClientErrorKind::TransportClaimMismatch,
     .message = "authenticated path transport claim does not match the listener transport"},
};

INSTANTIATE_TEST_SUITE_P(RefusedBeforeHello, HandshakeScript, testing::ValuesIn(refused_before_hello),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Handshake, RefusalsSendNothing) {
  for (const auto& c : refused_before_hello) {
    SCOPED_TRACE(c.name);
    RunResult run;
    run_case(c, run);
    EXPECT_FALSE(run.server.client_hello);
    EXPECT_TRUE(run.exporter.labels_seen.empty());
  }
}

const auto attach_request =
    *AuthV2Context::attach(filled<16>(0x11), session_id, filled<16>(0x22), TRANSPORT_CLAIM_TLS);
const auto quic_request = *AuthV2Context::create(filled<16>(0x11), filled<16>(0x22), TRANSPORT_CLAIM_QUIC);
const auto claimless_request = AuthV2Context{0, 0, filled<16>(0x11), {}, filled<16>(0x22)};
const std::string hello_size = "invalid handshake message: hello payload must contain 32-byte nonce and u64 capabilities";

INSTANTIATE_TEST_SUITE_P(
    Exchanges, HandshakeScript,
    testing::Values(
        // Successful exchanges and the AUTH form they use.
        Case{.name = "CreateSelectsSessionGroups", .hello_reply = server_hello(1), .auth_reply = created,
             .selected = 1, .auth_size = 86},
        Case{.name = "NothingSelectedUsesSinglePathForm", .hello_reply = server_hello(0), .auth_reply = created,
             .selected = 0, .auth_size = 36},
        Case{.name = "SinglePath", .form = Form::SinglePath, .offered = 0xff, .hello_reply = server_hello(0),
             .auth_reply = created, .selected = 0, .auth_size = 36},
        Case{.name = "AttachWithMatchingId", .request = attach_request, .hello_reply = server_hello(1),
             .auth_reply = created, .selected = 1, .auth_size = 86},
        Case{.name = "QuicNativeOnQuicClaim", .offered = 0xf, .request = quic_request,
             .own_claim = TRANSPORT_CLAIM_QUIC, .hello_reply = server_hello(0xf), .auth_reply = created,
             .selected = 0xf},
        // SERVER_HELLO and the selection checks.
        Case{.name = "ServerHello39", .hello_reply = Reply{FrameType::ServerHello, server_hello_of(1, 39)},
             .message = hello_size},
        Case{.name = "ServerHello41", .hello_reply = Reply{FrameType::ServerHello, server_hello_of(1, 41)},
             .message = hello_size},
        Case{.name = "SelectedNotOffered", .hello_reply = server_hello(3),
             .message = "invalid handshake message: server selected capabilities not offered by client"},
        Case{.name = "SinglePathOffersNothing", .form = Form::SinglePath, .offered = 1, .hello_reply = server_hello(1),
             .message = "invalid handshake message: server selected capabilities not offered by client"},
        Case{.name = "ContinuityWithoutSessionGroups", .offered = 0x9, .hello_reply = server_hello(0x8),
             .message = "invalid handshake message: TCP continuity requires authenticated session groups"},
        Case{.name = "ContinuityWithoutClaim", .offered = 0x9, .request = claimless_request, .own_claim = 0,
             .hello_reply = server_hello(0x9),
             .message = "invalid handshake message: TCP continuity requires authenticated session groups"},
        Case{.name = "ContinuityWithSessionGroups", .offered = 0x9, .hello_reply = server_hello(0x9),
             .auth_reply = created, .selected = 0x9},
        Case{.name = "NativeStreamsWithoutSessionGroups", .offered = 0x7, .hello_reply = server_hello(0x2),
             .message = "invalid handshake message: QUIC-native capabilities require authenticated session groups"},
        Case{.name = "DatagramsWithoutSessionGroups", .offered = 0x7, .hello_reply = server_hello(0x4),
             .message = "invalid handshake message: QUIC-native capabilities require authenticated session groups"},
        Case{.name = "QuicNativeOnTlsClaim", .offered = 0x7, .hello_reply = server_hello(0x3),
             .message = "invalid handshake message: QUIC-native capabilities require a QUIC AUTH v2 transport claim"},
        // ERROR in place of SERVER_HELLO.
        Case{.name = "AuthFailedBeforeAuth", .hello_reply = error_reply(2),
             .kind = ClientErrorKind::AuthenticationFailed, .message = "authentication failed"},
        Case{.name = "TargetDeniedBeforeAuth", .hello_reply = error_reply(5), .kind = ClientErrorKind::PeerError,
             .message = "peer returned public error: TargetDenied"},
        Case{.name = "GroupGoneBeforeAuth", .hello_reply = error_reply(9),
             .kind = ClientErrorKind::SessionGroupUnavailable,
             .message = "authenticated session group is no longer available"},
        Case{.name = "InvalidCodeBeforeAuth", .hello_reply = error_reply(10),
             .message = "invalid handshake message: peer ERROR payload is invalid"},
        Case{.name = "PongInPlaceOfServerHello", .hello_reply = Reply{FrameType::Pong, {}},
             .kind = ClientErrorKind::UnexpectedHandshakeFrame, .message = "unexpected handshake frame: Pong"},
        // ERROR in place of SESSION_CREATED.
        Case{.name = "AuthFailedAfterAuth", .hello_reply = server_hello(1), .auth_reply = error_reply(2),
             .kind = ClientErrorKind::AuthenticationFailed, .message = "authentication failed"},
        Case{.name = "TargetDeniedAfterAuth", .hello_reply = server_hello(1), .auth_reply = error_reply(5),
             .kind = ClientErrorKind::PeerError, .message = "peer returned public error: TargetDenied"},
        Case{.name = "GroupGoneAfterAuth", .hello_reply = server_hello(1), .auth_reply = error_reply(9),
             .kind = ClientErrorKind::SessionGroupUnavailable,
             .message = "authenticated session group is no longer available"},
        Case{.name = "InvalidCodeAfterAuth", .hello_reply = server_hello(1), .auth_reply = error_reply(10),
             .message = "invalid handshake message: peer ERROR payload is invalid"},
        // SESSION_CREATED checks.
        Case{.name = "PingInPlaceOfSessionCreated", .hello_reply = server_hello(1),
             .auth_reply = Reply{FrameType::Ping, {}}, .kind = ClientErrorKind::UnexpectedHandshakeFrame,
             .message = "unexpected handshake frame: Ping"},
        Case{.name = "ShortSessionId", .hello_reply = server_hello(1),
             .auth_reply = Reply{FrameType::SessionCreated, std::vector<std::uint8_t>(15, 1)},
             .message = "invalid handshake message: SESSION_CREATED must contain 16 bytes"},
        Case{.name = "ZeroSessionId", .hello_reply = server_hello(1),
             .auth_reply = Reply{FrameType::SessionCreated, std::vector<std::uint8_t>(16, 0)},
             .message = "invalid handshake message: SESSION_CREATED must not contain an all-zero ID"},
        Case{.name = "AttachIdMismatch",
             .request = *AuthV2Context::attach(filled<16>(0x11), filled<16>(0x55), filled<16>(0x22),
                                               TRANSPORT_CLAIM_TLS),
             .hello_reply = server_hello(1), .auth_reply = created, .kind = ClientErrorKind::SessionIdMismatch,
             .message = "server session ID does not match the authenticated attach request"},
        Case{.name = "AttachNotSentWhenSinglePathSelected",
             .request = *AuthV2Context::attach(filled<16>(0x11), filled<16>(0x55), filled<16>(0x22),
                                               TRANSPORT_CLAIM_TLS),
             .hello_reply = server_hello(0), .auth_reply = created, .selected = 0, .auth_size = 36},
        // Credentials, exporter, stream and time.
        Case{.name = "EmptyTokenId", .token_id = "", .hello_reply = server_hello(1),
             .kind = ClientErrorKind::InvalidCredentials,
             .message = "invalid client credentials: token ID length must be within 1..=64 bytes"},
        Case{.name = "ExporterFails", .exporter_fails = true, .hello_reply = server_hello(1),
             .kind = ClientErrorKind::TlsExporter, .message = "TLS exporter failed"},
        Case{.name = "MultipathTimeout", .auth_timeout = 50ms, .hello_reply = server_hello(1),
             .kind = ClientErrorKind::Timeout,
             .message = "operation timed out during ZAV multipath client authentication"},
        Case{.name = "SinglePathTimeout", .form = Form::SinglePath, .auth_timeout = 50ms,
             .kind = ClientErrorKind::Timeout, .message = "operation timed out during ZAV client authentication"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Handshake, AuthCarriesTheMacOverThisExchange) {
  const Case c{.name = "Create", .hello_reply = server_hello(1), .auth_reply = created, .selected = 1};
  RunResult run;
  ASSERT_NO_FATAL_FAILURE(run_case(c, run));
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  ASSERT_TRUE(run.server.client_hello && run.server.auth);

  // CLIENT_HELLO: header fields zero, the offered set with CAP_SESSION_GROUP_V1.
  const auto& hello = *run.server.client_hello;
  EXPECT_EQ(hello.object_id(), 0u);
  EXPECT_EQ(hello.flags(), 0u);
  ASSERT_EQ(hello.payload().size(), protocol::HELLO_PAYLOAD_LEN);
  EXPECT_EQ(load_be64(hello.payload().data() + 32), CAP_SESSION_GROUP_V1);

  // The exporter was asked once, with the label and the transcript of the bytes on the wire.
  const auto server_payload = server_hello_of(1);
  const auto transcript = transcript_hash(hello.payload(), server_payload);
  ASSERT_TRUE(transcript);
  ASSERT_EQ(run.exporter.labels_seen.size(), 1u);
  EXPECT_EQ(run.exporter.labels_seen[0], "EXPORTER-ZAV-VPN-v0.1");
  EXPECT_EQ(run.exporter.contexts_seen[0], std::vector<std::uint8_t>(transcript->begin(), transcript->end()));

  const auto expected = build_auth_payload(run.credentials, 1, FakeExporter::key(), *transcript, &c.request);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(std::equal(expected->begin(), expected->end(), run.server.auth->payload().begin(),
                         run.server.auth->payload().end()));
}

TEST(Handshake, StreamEndIsAProtocolErrorWithItsCause) {
  asio::io_context context;
  auto pipe = make_duplex_pipe(context.get_executor(), 1024);
  auto& client_end = pipe.first;
  auto& server_end = pipe.second;
  server_end.close();
  FakeExporter exporter;
  Credentials credentials{"abc", {}};
  std::optional<Result<HandshakeOutcome, ClientError>> outcome;
  asio::co_spawn(context, authenticate(client_end, exporter, credentials, 0, 1s),
                 [&](std::exception_ptr, Result<HandshakeOutcome, ClientError> result) { outcome = std::move(result); });
  context.run();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), ClientErrorKind::Protocol);
  ASSERT_NE(outcome->error().frame_error(), nullptr);
  EXPECT_EQ(outcome->error().frame_error()->kind(), protocol::FrameError::Kind::Io);
  EXPECT_TRUE(outcome->error().cause());
}

// A stream that buffers writes: it counts flushes and fails the one numbered `failing_flush`.
class FlushingStream {
 public:
  using executor_type = DuplexPipeEnd::executor_type;
  FlushingStream(DuplexPipeEnd& end, int failing_flush) : end_(end), failing_flush_(failing_flush) {}

  executor_type get_executor() const { return end_.get_executor(); }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return end_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return end_.async_write_some(buffers, std::forward<Token>(token));
  }
  template <typename Token>
  auto async_flush(Token&& token) {
    const bool fail = ++flushes == failing_flush_;
    const boost::system::error_code ec = fail ? asio::error::connection_reset : boost::system::error_code();
    return asio::post(end_.get_executor(), asio::append(std::forward<Token>(token), ec));
  }

  int flushes = 0;

 private:
  DuplexPipeEnd& end_;
  int failing_flush_;
};

static_assert(FlushableStream<FlushingStream>);
static_assert(!FlushableStream<DuplexPipeEnd>);

TEST(Handshake, FlushesEachFrameItSends) {
  struct FlushCase {
    int failing_flush;
    const char* message;  // nullptr: success
  };
  for (const FlushCase& c : {FlushCase{0, nullptr}, FlushCase{1, "stream I/O failed during client hello flush"},
                             FlushCase{2, "stream I/O failed during client authentication flush"}}) {
    SCOPED_TRACE(c.failing_flush);
    asio::io_context context;
    auto pipe = make_duplex_pipe(context.get_executor(), 65536);
    FlushingStream stream(pipe.first, c.failing_flush);
    const Case script{.name = "Flush", .hello_reply = server_hello(1), .auth_reply = created};
    ServerRecord record;
    FakeExporter exporter;
    Credentials credentials{"abc", {}};
    std::optional<Result<HandshakeOutcome, ClientError>> outcome;
    asio::co_spawn(context,
                   authenticate_multipath(stream, exporter, credentials, 0, script.request, 5s, TRANSPORT_CLAIM_TLS),
                   [&](std::exception_ptr, Result<HandshakeOutcome, ClientError> result) {
                     outcome = std::move(result);
                     pipe.first.close();
                   });
    asio::co_spawn(context, scripted_server(pipe.second, script, record), asio::detached);
    context.run_for(20s);
    ASSERT_TRUE(outcome);
    if (c.message == nullptr) {
      EXPECT_TRUE(*outcome);
      EXPECT_EQ(stream.flushes, 2);
      continue;
    }
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind(), ClientErrorKind::StreamIo);
    EXPECT_EQ(outcome->error().message(), c.message);
    EXPECT_TRUE(outcome->error().cause());
  }
}

}  // namespace
}  // namespace zav::session
