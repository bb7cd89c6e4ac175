// The server's two replies of the client handshake as a server could send them. The first byte
// picks what the client asks for (see HandshakeChoice); an attach request is followed by the 16
// bytes of the session ID it expects; then the bytes hold up to two frames, the answer to
// CLIENT_HELLO and the answer to AUTH. A handshake that completes must have selected only what
// was offered and what the request allows, and an attach must end in the session it expected.
#include <cstdint>
#include <cstdlib>

#include "protocol/frame.h"
#include "session/auth.h"
#include "session/keying_material_exporter.h"

namespace {

using namespace zav;

class FixedExporter final : public session::KeyingMaterialExporter {
 public:
  Result<session::ExportedKey, session::ClientError> export_keying_material(std::string_view,
                                                                           session::ByteView) const override {
    session::ExportedKey key;
    key.bytes.fill(0x42);
    return key;
  }
};

// The first input byte: the low four bits are the capabilities offered; 0x10 asks to attach rather
// than create; 0x20 claims a QUIC path rather than TLS; 0x40 hands the request over even when
// session groups are not offered.
struct HandshakeChoice {
  session::Capabilities offered;
  bool attach;
  std::uint8_t transport_claim;
  bool with_request;

  explicit HandshakeChoice(std::uint8_t bits)
      : offered(bits & session::DEFINED_CAPABILITIES),
        attach((bits & 0x10) != 0),
        transport_claim((bits & 0x20) != 0 ? session::TRANSPORT_CLAIM_QUIC : session::TRANSPORT_CLAIM_TLS),
        with_request((offered & session::CAP_SESSION_GROUP_V1) != 0 || (bits & 0x40) != 0) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const HandshakeChoice choice(data[0]);
  protocol::BufferReader reader(std::span(data + 1, size - 1));
  session::SessionId expected{};
  if (choice.attach && reader.read_exact(expected)) return 0;
  const session::ObjectId16 group{1};
  const session::ObjectId16 path{2};
  auto request = choice.attach ? session::AuthV2Context::attach(group, expected, path, choice.transport_claim)
                               : session::AuthV2Context::create(group, path, choice.transport_claim);
  if (!request) return 0;  // an attach that expects the all-zero session ID is refused before it is sent
  auto server_hello = protocol::read_frame(reader);
  if (!server_hello) return 0;

  static const session::Credentials credentials = [] {
    session::Credentials c{"device-1", {}};
    c.token.bytes.fill(7);
    return c;
  }();
  static const FixedExporter exporter;
  const session::Capabilities offered = choice.offered;
  protocol::HelloNonce nonce{};
  const auto client_hello = protocol::client_hello_payload(nonce, offered);

  auto step = session::answer_server_hello(*server_hello, client_hello, offered, credentials, exporter,
                                           choice.with_request ? &*request : nullptr);
  if (!step) return 0;
  const auto selected = step->selected;
  if ((selected & ~offered) != 0) std::abort();
  if (step->auth.type() != protocol::FrameType::Auth) std::abort();
  const bool session_groups = (selected & session::CAP_SESSION_GROUP_V1) != 0;
  const bool quic_native = (selected & (session::CAP_QUIC_NATIVE_STREAMS_V1 | session::CAP_QUIC_DATAGRAM_V1)) != 0;
  if (quic_native && (!session_groups || !choice.with_request || choice.transport_claim != session::TRANSPORT_CLAIM_QUIC)) {
    std::abort();
  }
  if ((selected & session::CAP_TCP_CONTINUITY_V1) != 0 && (!session_groups || !choice.with_request)) std::abort();
  if (step->attach_expected.has_value() != (session_groups && choice.attach)) std::abort();

  auto reply = protocol::read_frame(reader);
  if (!reply) return 0;
  auto outcome = session::finish_handshake(*reply, *step);
  if (!outcome) return 0;
  if (outcome->selected != selected) std::abort();
  if (step->attach_expected && outcome->session_id != *step->attach_expected) std::abort();
  return 0;
}
