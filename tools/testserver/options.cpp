#include "testserver/options.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "protocol/target_address.h"

namespace zav::testserver {
namespace {

using namespace std::chrono_literals;

Result<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return unexpected(std::string(text) + " is not an unsigned number");
  }
  return value;
}

// "250ms", "3s" or a bare number in `bare_unit`.
Result<std::chrono::milliseconds, std::string> parse_duration(std::string_view text,
                                                              std::chrono::milliseconds bare_unit) {
  std::chrono::milliseconds unit = bare_unit;
  if (text.ends_with("ms")) {
    unit = 1ms;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    unit = 1s;
    text.remove_suffix(1);
  }
  auto value = parse_unsigned(text);
  if (!value) return unexpected(std::string(text) + " is not a duration");
  if (*value > 365ull * 24 * 3600 * 1000) return unexpected(std::string(text) + " is too long");
  return *value * unit;
}

Result<ip::address, std::string> parse_address(std::string_view text) {
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(text), ec);
  if (ec) return unexpected(std::string(text) + " is not an IP address");
  return address;
}

// "192.0.2.1:80" or "[::1]:80".
Result<ip::tcp::endpoint, std::string> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return unexpected(std::string(text) + " is not ADDRESS:PORT");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto address = parse_address(host);
  auto port = parse_unsigned(text.substr(colon + 1));
  if (!address || !port || *port > 65535) return unexpected(std::string(text) + " is not ADDRESS:PORT");
  return ip::tcp::endpoint(*address, static_cast<std::uint16_t>(*port));
}

Result<void, std::string> add_network(ServerOptions& options, std::string_view text) {
  const std::string cidr = text.find('/') == std::string_view::npos
                               ? std::string(text) + (text.find(':') == std::string_view::npos ? "/32" : "/128")
                               : std::string(text);
  boost::system::error_code ec;
  if (text.find(':') == std::string_view::npos) {
    const auto network = ip::make_network_v4(cidr, ec);
    if (!ec && network.canonical() == network) {
      options.allow_v4.push_back(network);
      return {};
    }
  } else {
    const auto network = ip::make_network_v6(cidr, ec);
    if (!ec && network.canonical() == network) {
      options.allow_v6.push_back(network);
      return {};
    }
  }
  return unexpected(std::string(text) + " is not a network with zero host bits");
}

Result<void, std::string> check_domain(std::string_view name) {
  if (auto valid = protocol::validate_domain(name); !valid) return unexpected(valid.error().message());
  return {};
}

struct FaultName {
  std::string_view name;
  Fault kind;
  bool takes_code;
};

constexpr FaultName FAULTS[] = {
    {"refuse-auth", Fault::RefuseAuth, false},     {"error-before-hello", Fault::ErrorBeforeHello, true},
    {"error-after-auth", Fault::ErrorAfterAuth, true}, {"malformed-hello", Fault::MalformedHello, false},
    {"unoffered-caps", Fault::UnofferedCaps, false}, {"no-alpn", Fault::NoAlpn, false},
    {"tls12-only", Fault::Tls12Only, false},       {"silent-tcp", Fault::SilentTcp, false},
    {"silent-after-auth", Fault::SilentAfterAuth, false}, {"close-after-auth", Fault::CloseAfterAuth, false},
    {"no-pong", Fault::NoPong, false},
    {"reset-streams", Fault::ResetStreams, true},   {"dns-wrong-id", Fault::DnsWrongId, false},
    {"dns-rcode", Fault::DnsRcode, true},           {"dns-no-answer", Fault::DnsNoAnswer, false},
    {"dns-silent", Fault::DnsSilent, false},       {"web-status", Fault::WebStatus, false},
    {"web-proof", Fault::WebProof, false},         {"web-truncated", Fault::WebTruncated, false},
    {"web-endless-head", Fault::WebEndlessHead, false}, {"web-slow-upgrade", Fault::WebSlowUpgrade, false},
    {"quic-silent", Fault::QuicSilent, false},     {"quic-no-alpn", Fault::QuicNoAlpn, false},
    {"garbage-after-auth", Fault::GarbageAfterAuth, false}, {"bad-magic", Fault::BadMagic, false},
    {"oversized-frame", Fault::OversizedFrame, false},
    {"malformed-datagrams", Fault::MalformedDatagrams, true},
    {"native-duplicate-opened", Fault::NativeDuplicateOpened, false},
    {"native-wrong-object-id", Fault::NativeWrongObjectId, false},
};

Result<FaultSetting, std::string> parse_fault(std::string_view text) {
  const auto colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  for (const auto& fault : FAULTS) {
    if (fault.name != name) continue;
    if (!fault.takes_code) {
      if (colon != std::string_view::npos) return unexpected(std::string(name) + " takes no code");
      return FaultSetting{fault.kind, 0};
    }
    if (colon == std::string_view::npos) return unexpected(std::string(name) + " needs :CODE");
    auto code = parse_unsigned(text.substr(colon + 1));
    const std::uint64_t limit = fault.kind == Fault::DnsRcode ? 15 : 65535;
    if (!code || *code > limit) return unexpected(std::string(text) + " has an invalid code");
    return FaultSetting{fault.kind, static_cast<std::uint16_t>(*code)};
  }
  return unexpected(std::string(name) + " is not a fault mode");
}

// Option names mapped to whether they take a value.
const std::map<std::string_view, bool>& option_table() {
  static const std::map<std::string_view, bool> table = {
      {"--help", false},           {"--verbose", false},        {"--listen", true},
      {"--cert", true},            {"--key", true},             {"--credentials", true},
      {"--capabilities", true},    {"--ping-interval", true},   {"--handshake-timeout", true},
      {"--read-timeout", true},    {"--write-timeout", true},   {"--connect-timeout", true},
      {"--allow", true},           {"--remap", true},           {"--map-domain", true},
      {"--echo-host", true},       {"--egress-address", true},  {"--policy-file", true},
      {"--dns-answer", true},      {"--threads", true},         {"--fault", true},
      {"--goaway-after", true},    {"--close-after", true},     {"--stream-open-delay", true},
      {"--web-tunnel-listen", true}, {"--web-tunnel-path", true}, {"--quic-listen", true},
  };
  return table;
}

Result<void, std::string> apply(ServerOptions& o, std::string_view name, std::string_view value) {
  auto fail_if = [&](const auto& result) -> Result<void, std::string> {
    if (!result) return unexpected(result.error());
    return {};
  };
  auto duration = [&](std::chrono::milliseconds& field, std::chrono::milliseconds unit) {
    auto parsed = parse_duration(value, unit);
    if (parsed) field = *parsed;
    return fail_if(parsed);
  };
  auto optional_duration = [&](std::optional<std::chrono::milliseconds>& field) {
    auto parsed = parse_duration(value, 1s);
    if (parsed) field = *parsed;
    return fail_if(parsed);
  };
  auto positive = [&](std::chrono::milliseconds& field, std::chrono::milliseconds unit) -> Result<void, std::string> {
    if (auto set = duration(field, unit); !set) return set;
    if (field.count() == 0) return unexpected(std::string("must be non-zero"));
    return {};
  };

  if (name == "--listen") {
    auto endpoint = parse_endpoint(value);
    if (endpoint) o.listen = *endpoint;
    return fail_if(endpoint);
  }
  if (name == "--web-tunnel-listen") {
    auto endpoint = parse_endpoint(value);
    if (endpoint) o.web_tunnel_listen = *endpoint;
    return fail_if(endpoint);
  }
  if (name == "--quic-listen") {
    auto endpoint = parse_endpoint(value);
    if (endpoint) o.quic_listen = *endpoint;
    return fail_if(endpoint);
  }
  if (name == "--web-tunnel-path") {
    if (value.empty() || value.front() != '/') return unexpected(std::string("must start with /"));
    o.web_tunnel_path = value;
    return {};
  }
  if (name == "--cert") { o.certificate_file = value; return {}; }
  if (name == "--key") { o.key_file = value; return {}; }
  if (name == "--credentials") { o.credentials_file = value; return {}; }
  if (name == "--policy-file") { o.policy_file = std::string(value); return {}; }
  if (name == "--capabilities") {
    auto mask = parse_unsigned(value);
    if (mask) o.capabilities = *mask;
    return fail_if(mask);
  }
  if (name == "--ping-interval") return duration(o.ping_interval, 1s);
  if (name == "--handshake-timeout") return positive(o.handshake_timeout, 1s);
  if (name == "--read-timeout") return positive(o.read_timeout, 1s);
  if (name == "--write-timeout") return positive(o.write_timeout, 1s);
  if (name == "--connect-timeout") return positive(o.connect_timeout, 1ms);
  if (name == "--stream-open-delay") return duration(o.stream_open_delay, 1ms);
  if (name == "--goaway-after") return optional_duration(o.goaway_after);
  if (name == "--close-after") return optional_duration(o.close_after);
  if (name == "--allow") return add_network(o, value);
  if (name == "--remap") {
    const auto equals = value.find('=');
    if (equals == std::string_view::npos) return unexpected(std::string(value) + " is not FROM:PORT=TO:PORT");
    auto from = parse_endpoint(value.substr(0, equals));
    auto to = parse_endpoint(value.substr(equals + 1));
    if (!from) return unexpected(from.error());
    if (!to) return unexpected(to.error());
    o.remaps.push_back({*from, *to});
    return {};
  }
  if (name == "--map-domain") {
    const auto equals = value.find('=');
    if (equals == std::string_view::npos) return unexpected(std::string(value) + " is not NAME=ADDRESS");
    const auto domain = value.substr(0, equals);
    if (auto valid = check_domain(domain); !valid) return valid;
    auto address = parse_address(value.substr(equals + 1));
    if (!address) return unexpected(address.error());
    o.domains.push_back({std::string(domain), *address});
    return {};
  }
  if (name == "--echo-host") {
    if (auto valid = check_domain(value); !valid) return valid;
    o.echo_host = value;
    return {};
  }
  if (name == "--egress-address") {
    auto address = parse_address(value);
    if (address) o.egress_address = *address;
    return fail_if(address);
  }
  if (name == "--dns-answer") {
    auto address = parse_address(value);
    if (!address) return unexpected(address.error());
    if (!address->is_v4()) return unexpected(std::string(value) + " is not an IPv4 address");
    o.dns_answer = address->to_v4();
    return {};
  }
  if (name == "--threads") {
    auto count = parse_unsigned(value);
    if (!count || *count < 1 || *count > 64) return unexpected(std::string(value) + " is outside 1..=64");
    o.threads = static_cast<unsigned>(*count);
    return {};
  }
  if (name == "--fault") {
    if (o.fault.kind != Fault::None) return unexpected(std::string("only one fault mode per run"));
    auto fault = parse_fault(value);
    if (fault) o.fault = *fault;
    return fail_if(fault);
  }
  return unexpected(std::string("unknown option"));
}

}  // namespace

std::string_view default_echo_host() { return ZAV_TESTSERVER_ECHO_HOST; }

bool ServerOptions::allows(const ip::address& address) const {
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    return std::any_of(allow_v4.begin(), allow_v4.end(), [&](const ip::network_v4& network) {
      return (v4.to_uint() & network.netmask().to_uint()) == network.network().to_uint();
    });
  }
  const auto v6 = address.to_v6();
  return std::any_of(allow_v6.begin(), allow_v6.end(), [&](const ip::network_v6& network) {
    return ip::make_network_v6(v6, network.prefix_length()).canonical() == network;
  });
}

Result<ParsedCommandLine, std::string> parse_command_line(std::span<const std::string_view> arguments) {
  ParsedCommandLine parsed;
  ServerOptions& o = parsed.options;
  // One I/O thread unless asked: a connection's work is a chain of short hand-offs, which a second
  // thread only moves back and forth (measured: a single stream through the tunnel at 5.8 Gbit/s
  // with one thread, 3.7 with two, 0.8 with four).
  o.threads = 1;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view name = arguments[i];
    std::optional<std::string_view> value;
    if (const auto equals = name.find('='); name.starts_with("--") && equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const auto known = option_table().find(name);
    if (known == option_table().end()) return unexpected(std::string(name) + ": unknown option (see --help)");
    if (name == "--help") {
      parsed.help = true;
      return parsed;
    }
    if (!known->second) {
      if (value) return unexpected(std::string(name) + ": takes no value");
      o.verbose = true;
      continue;
    }
    if (!value) {
      if (i + 1 == arguments.size()) return unexpected(std::string(name) + ": needs a value");
      value = arguments[++i];
    }
    if (auto applied = apply(o, name, *value); !applied) return unexpected(std::string(name) + ": " + applied.error());
  }
  if (o.allow_v4.empty() && o.allow_v6.empty()) o.allow_v4.push_back(ip::make_network_v4("127.0.0.0/8"));
  if (o.certificate_file.empty() || o.key_file.empty() || o.credentials_file.empty()) {
    return unexpected(std::string("--cert, --key and --credentials are required (see --help)"));
  }
  for (const auto& remap : o.remaps) {
    if (!o.allows(remap.to.address())) {
      return unexpected("--remap: " + remap.to.address().to_string() + " is outside the allowed networks");
    }
  }
  if (!o.egress_address) o.egress_address = o.listen.address();
  return parsed;
}

std::string usage_text() {
  return std::string(R"TXT(usage: zav-testserver --cert FILE --key FILE --credentials FILE [options]

The reference server for ZAV client tests: TLS 1.3 with ALPN "zav/0.1", the server half of the
handshake and session. It prints "listening on ADDR:PORT" once it accepts connections.

Listener and TLS
  --listen ADDR:PORT         address to listen on (default 127.0.0.1:0, an ephemeral port)
  --cert FILE                server certificate chain (PEM)
  --key FILE                 private key of the certificate (PEM)
  --credentials FILE         lines "TOKEN_ID BASE64_TOKEN" (32-byte tokens; '#' starts a comment)
  --threads N                I/O threads, 1..=64 (default 1)
  --web-tunnel-listen ADDR:PORT  also listen as the web tunnel's HTTPS front: TLS 1.3 with ALPN
                             "http/1.1", a WebSocket upgrade, then the session inside a carried
                             TLS connection (same certificate)
  --web-tunnel-path PATH     the front's upgrade path (default /zav/tunnel)
  --quic-listen ADDR:PORT    also listen for QUIC on UDP: TLS 1.3 inside QUIC with ALPN "zav/0.1",
                             the session on the first bidirectional stream the client opens
                             (transport claim 2; same certificate)

Handshake and session
  --capabilities MASK        capabilities the server may select (default 0x1, session groups)
  --ping-interval DURATION   pause between the server's own PINGs (default 10s; 0 disables)
  --handshake-timeout DUR.   time allowed from TCP accept to AUTH (default 10s)
  --read-timeout DURATION    silence from the client that ends a session (default 60s)
  --write-timeout DURATION   longest single frame write (default 30s)
  --connect-timeout DUR.     time allowed to connect to a target (default 5000ms)
  --verbose                  log every stream and association on stderr

Targets (nothing outside the allowed networks is ever contacted)
  --allow CIDR               network the server may connect to; repeatable (default 127.0.0.0/8)
  --remap ADDR:PORT=ADDR:PORT  send connections for the first endpoint to the second (which must
                             be allowed); repeatable
  --map-domain NAME=ADDR     resolve NAME to ADDR; also answers DNS A queries for NAME.
                             Other domain targets are refused (no system resolver is used)

Virtual services inside the tunnel
  --echo-host NAME           IP-echo host on port 80 (default ")TXT") + std::string(default_echo_host()) +
         R"TXT(")
  --egress-address ADDR      body of the IP-echo answer (default: the listen address)
  --policy-file FILE         JSON served at 10.77.0.1:80 /v1/client-policy (404 without one)
  --dns-answer ADDR          A record for UDP port 53 queries (default 192.0.2.1)

Fault injection (one --fault per run)
  --fault refuse-auth            ERROR AuthFailed after every AUTH
  --fault error-before-hello:CODE  ERROR CODE in place of SERVER_HELLO
  --fault error-after-auth:CODE  ERROR CODE in place of SESSION_CREATED
  --fault malformed-hello        a 39-byte SERVER_HELLO
  --fault unoffered-caps         SERVER_HELLO selects a capability the client did not offer
  --fault no-alpn                complete TLS without selecting an ALPN protocol
  --fault tls12-only             speak TLS 1.2 only
  --fault silent-tcp             accept TCP, never speak TLS
  --fault silent-after-auth      send nothing after SESSION_CREATED
  --fault close-after-auth       close the connection right after SESSION_CREATED
  --fault no-pong                stop answering PINGs (the server's own PINGs continue)
  --fault reset-streams:CODE     answer every STREAM_OPEN with STREAM_RESET CODE
  --fault dns-wrong-id           DNS replies with another transaction ID
  --fault dns-rcode:N            DNS replies with response code N and no answer
  --fault dns-no-answer          DNS replies without an answer record
  --fault dns-silent             DNS queries go unanswered
  --fault web-status             the front answers the upgrade with 403
  --fault web-proof              the front answers with the proof of another key
  --fault web-truncated          the front closes right after its status line
  --fault web-endless-head       the front sends a response head that never ends
  --fault web-slow-upgrade       the front never answers the upgrade
  --fault quic-silent            the QUIC listener reads datagrams and never answers
  --fault quic-no-alpn           the QUIC listener completes TLS without selecting ALPN
  --fault garbage-after-auth     4 KiB of random bytes after SESSION_CREATED
  --fault bad-magic              after SESSION_CREATED, a frame with the magic "ZAX1"
  --fault oversized-frame        after SESSION_CREATED, a frame header declaring 65537 bytes
  --fault malformed-datagrams:N  N DATAGRAMs that are no fragment envelope after each UDP_OPEN on the
                                 QUIC DATAGRAM data plane
  --fault native-duplicate-opened  a native stream's STREAM_OPENED is sent twice
  --fault native-wrong-object-id   a native stream's STREAM_OPENED is followed by one for another
                                 object ID on the same QUIC stream
  --goaway-after DURATION        send GOAWAY this long after SESSION_CREATED
  --close-after DURATION         close each connection this long after it was accepted
  --stream-open-delay DURATION   wait before answering STREAM_OPEN (default unit ms)

Durations are a number with "ms" or "s"; a bare number is in seconds unless stated otherwise.
  --help                     this text
)TXT";
}

}  // namespace zav::testserver
