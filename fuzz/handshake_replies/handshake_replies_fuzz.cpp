// The server's two replies of the client handshake as a server could send them: the first byte
// picks the offer (single path, or session groups with a create request), then the bytes hold up to
// two frames, the answer to CLIENT_HELLO and the answer to AUTH. A handshake that completes must
// have selected only what was offered, and session groups only when they were offered.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool session_groups = data[0] & 1;
  protocol::BufferReader reader(std::span(data + 1, size - 1));
  auto server_hello = protocol::read_frame(reader);
  if (!server_hello) return 0;

  static const session::Credentials credentials = [] {
    session::Credentials c{"device-1", {}};
    c.token.bytes.fill(7);
    return c;
  }();
  static const FixedExporter exporter;
  const session::Capabilities offered = session_groups ? session::CAP_SESSION_GROUP_V1 : 0;
  auto request = session::AuthV2Context::create(session::ObjectId16{1}, session::ObjectId16{2},
                                                session::TRANSPORT_CLAIM_TLS);
  if (!request) std::abort();
  protocol::HelloNonce nonce{};
  const auto client_hello = protocol::client_hello_payload(nonce, offered);

  auto step = session::answer_server_hello(*server_hello, client_hello, offered, credentials, exporter,
                                           session_groups ? &*request : nullptr);
  if (!step) return 0;
  if ((step->selected & ~offered) != 0) std::abort();
  if (step->auth.type() != protocol::FrameType::Auth) std::abort();

  auto reply = protocol::read_frame(reader);
  if (!reply) return 0;
  auto outcome = session::finish_handshake(*reply, *step);
  if (outcome && outcome->selected != step->selected) std::abort();
  return 0;
}
