#include "testserver/options.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "protocol/frame.h"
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
  std::string_view code;  // what the mode's code stands for in the help; empty: it takes none
  std::string_view help;
};

constexpr FaultName FAULTS[] = {
    {"refuse-auth", Fault::RefuseAuth, "", "ERROR AuthFailed after every AUTH"},
    {"error-before-hello", Fault::ErrorBeforeHello, "CODE", "ERROR CODE in place of SERVER_HELLO"},
    {"error-after-auth", Fault::ErrorAfterAuth, "CODE", "ERROR CODE in place of SESSION_CREATED"},
    {"malformed-hello", Fault::MalformedHello, "", "a 39-byte SERVER_HELLO"},
    {"unoffered-caps", Fault::UnofferedCaps, "", "SERVER_HELLO selects a capability the client did not offer"},
    {"no-alpn", Fault::NoAlpn, "", "complete TLS without selecting an ALPN protocol"},
    {"tls12-only", Fault::Tls12Only, "", "speak TLS 1.2 only"},
    {"silent-tcp", Fault::SilentTcp, "", "accept TCP, never speak TLS"},
    {"silent-after-auth", Fault::SilentAfterAuth, "", "send nothing after SESSION_CREATED"},
    {"close-after-auth", Fault::CloseAfterAuth, "", "close the connection right after SESSION_CREATED"},
    {"no-pong", Fault::NoPong, "", "stop answering PINGs (the server's own PINGs continue)"},
    {"reset-streams", Fault::ResetStreams, "CODE", "answer every STREAM_OPEN with STREAM_RESET CODE"},
    {"dns-wrong-id", Fault::DnsWrongId, "", "DNS replies with another transaction ID"},
    {"dns-rcode", Fault::DnsRcode, "N", "DNS replies with response code N and no answer"},
    {"dns-no-answer", Fault::DnsNoAnswer, "", "DNS replies without an answer record"},
    {"dns-silent", Fault::DnsSilent, "", "DNS queries go unanswered"},
    {"web-status", Fault::WebStatus, "", "the front answers the upgrade with 403"},
    {"web-proof", Fault::WebProof, "", "the front answers with the proof of another key"},
    {"web-truncated", Fault::WebTruncated, "", "the front closes right after its status line"},
    {"web-endless-head", Fault::WebEndlessHead, "", "the front sends a response head that never ends"},
    {"web-slow-upgrade", Fault::WebSlowUpgrade, "", "the front never answers the upgrade"},
    {"quic-silent", Fault::QuicSilent, "", "the QUIC listener reads datagrams and never answers"},
    {"quic-no-alpn", Fault::QuicNoAlpn, "", "the QUIC listener completes TLS without selecting ALPN"},
    {"garbage-after-auth", Fault::GarbageAfterAuth, "", "4 KiB of random bytes after SESSION_CREATED"},
    {"bad-magic", Fault::BadMagic, "", "after SESSION_CREATED, a frame with the magic \"ZAX1\""},
    {"oversized-frame", Fault::OversizedFrame, "", "after SESSION_CREATED, a frame header declaring 65537 bytes"},
    {"malformed-datagrams", Fault::MalformedDatagrams, "N",
     "N DATAGRAMs that are no fragment envelope after each UDP_OPEN on the\nQUIC DATAGRAM data plane"},
    {"native-duplicate-opened", Fault::NativeDuplicateOpened, "", "a native stream's STREAM_OPENED is sent twice"},
    {"native-wrong-object-id", Fault::NativeWrongObjectId, "",
     "a native stream's STREAM_OPENED is followed by one for another\nobject ID on the same QUIC stream"},
};

Result<FaultSetting, std::string> parse_fault(std::string_view text) {
  const auto colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  for (const auto& fault : FAULTS) {
    if (fault.name != name) continue;
    if (fault.code.empty()) {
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

using Applied = Result<void, std::string>;

template <typename Value>
Applied store(Result<Value, std::string> parsed, Value& field) {
  if (!parsed) return unexpected(std::move(parsed.error()));
  field = std::move(*parsed);
  return {};
}

template <typename Value>
Applied store(Result<Value, std::string> parsed, std::optional<Value>& field) {
  if (!parsed) return unexpected(std::move(parsed.error()));
  field = std::move(*parsed);
  return {};
}

Applied store_positive(std::string_view value, std::chrono::milliseconds& field, std::chrono::milliseconds unit) {
  auto parsed = parse_duration(value, unit);
  if (!parsed) return unexpected(std::move(parsed.error()));
  if (parsed->count() == 0) return unexpected(std::string("must be non-zero"));
  field = *parsed;
  return {};
}

// One command-line option: its value's name in the help (empty for a flag, which takes none), its
// help (later lines continue under the first) and what it does to the command line.
struct Option {
  std::string_view name;
  std::string_view value;
  std::string_view help;
  Applied (*apply)(ParsedCommandLine& parsed, std::string_view value);
};

// A heading of the help, the options under it and the column their help starts at; the help of
// the fault modes stands in for that of "--fault".
struct OptionGroup {
  std::string_view heading;
  std::span<const Option> options;
  std::size_t column = 29;
};

constexpr Option LISTENER_OPTIONS[] = {
    {"--listen", "ADDR:PORT", "address to listen on (default 127.0.0.1:0, an ephemeral port)",
     [](ParsedCommandLine& p, std::string_view v) { return store(parse_endpoint(v), p.options.listen); }},
    {"--cert", "FILE", "server certificate chain (PEM)",
     [](ParsedCommandLine& p, std::string_view v) -> Applied { p.options.certificate_file = v; return {}; }},
    {"--key", "FILE", "private key of the certificate (PEM)",
     [](ParsedCommandLine& p, std::string_view v) -> Applied { p.options.key_file = v; return {}; }},
    {"--credentials", "FILE", "lines \"TOKEN_ID BASE64_TOKEN\" (32-byte tokens; '#' starts a comment)",
     [](ParsedCommandLine& p, std::string_view v) -> Applied { p.options.credentials_file = v; return {}; }},
    {"--threads", "N",
     "event loops, one thread each, 1..=64 (default 2): connections take\nthem in turn, their streams' target "
     "sockets run on the others",
     [](ParsedCommandLine& p, std::string_view v) -> Applied {
       auto count = parse_unsigned(v);
       if (!count || *count < 1 || *count > 64) return unexpected(std::string(v) + " is outside 1..=64");
       p.options.threads = static_cast<unsigned>(*count);
       return {};
     }},
    {"--web-tunnel-listen", "ADDR:PORT",
     "also listen as the web tunnel's HTTPS front: TLS 1.3 with ALPN\n\"http/1.1\", a WebSocket upgrade, then the "
     "session inside a carried\nTLS connection (same certificate)",
     [](ParsedCommandLine& p, std::string_view v) { return store(parse_endpoint(v), p.options.web_tunnel_listen); }},
    {"--web-tunnel-path", "PATH", "the front's upgrade path (default /zav/tunnel)",
     [](ParsedCommandLine& p, std::string_view v) -> Applied {
       if (v.empty() || v.front() != '/') return unexpected(std::string("must start with /"));
       p.options.web_tunnel_path = v;
       return {};
     }},
    {"--quic-listen", "ADDR:PORT",
     "also listen for QUIC on UDP: TLS 1.3 inside QUIC with ALPN \"zav/0.1\",\nthe session on the first "
     "bidirectional stream the client opens\n(transport claim 2; same certificate)",
     [](ParsedCommandLine& p, std::string_view v) { return store(parse_endpoint(v), p.options.quic_listen); }},
};

constexpr Option SESSION_OPTIONS[] = {
    {"--capabilities", "MASK", "capabilities the server may select (default 0x1, session groups)",
     [](ParsedCommandLine& p, std::string_view v) { return store(parse_unsigned(v), p.options.capabilities); }},
    {"--ping-interval", "DURATION", "pause between the server's own PINGs (default 10s; 0 disables)",
     [](ParsedCommandLine& p, std::string_view v) { return store(parse_duration(v, 1s), p.options.ping_interval); }},
    {"--handshake-timeout", "DUR.", "time allowed from TCP accept to AUTH (default 10s)",
     [](ParsedCommandLine& p, std::string_view v) { return store_positive(v, p.options.handshake_timeout, 1s); }},
    {"--read-timeout", "DURATION", "silence from the client that ends a session (default 60s)",
     [](ParsedCommandLine& p, std::string_view v) { return store_positive(v, p.options.read_timeout, 1s); }},
    {"--write-timeout", "DURATION", "longest single frame write (default 30s)",
     [](ParsedCommandLine& p, std::string_view v) { return store_positive(v, p.options.write_timeout, 1s); }},
    {"--connect-timeout", "DUR.", "time allowed to connect to a target (default 5000ms)",
     [](ParsedCommandLine& p, std::string_view v) { return store_positive(v, p.options.connect_timeout, 1ms); }},
    {"--verbose", "", "log every stream and association on stderr",
     [](ParsedCommandLine& p, std::string_view) -> Applied { p.options.verbose = true; return {}; }},
};

constexpr Option TARGET_OPTIONS[] = {
    {"--allow", "CIDR", "network the server may connect to; repeatable (default 127.0.0.0/8)",
     [](ParsedCommandLine& p, std::string_view v) { return add_network(p.options, v); }},
    {"--remap", "ADDR:PORT=ADDR:PORT", "send connections for the first endpoint to the second (which must\nbe allowed); repeatable",
     [](ParsedCommandLine& p, std::string_view v) -> Applied {
       const auto equals = v.find('=');
       if (equals == std::string_view::npos) return unexpected(std::string(v) + " is not FROM:PORT=TO:PORT");
       auto from = parse_endpoint(v.substr(0, equals));
       auto to = parse_endpoint(v.substr(equals + 1));
       if (!from) return unexpected(from.error());
       if (!to) return unexpected(to.error());
       p.options.remaps.push_back({*from, *to});
       return {};
     }},
    {"--map-domain", "NAME=ADDR",
     "resolve NAME to ADDR; also answers DNS A queries for NAME.\nOther domain targets are refused (no system "
     "resolver is used)",
     [](ParsedCommandLine& p, std::string_view v) -> Applied {
       const auto equals = v.find('=');
       if (equals == std::string_view::npos) return unexpected(std::string(v) + " is not NAME=ADDRESS");
       const auto domain = v.substr(0, equals);
       if (auto valid = check_domain(domain); !valid) return valid;
       auto address = parse_address(v.substr(equals + 1));
       if (!address) return unexpected(address.error());
       p.options.domains.push_back({std::string(domain), *address});
       return {};
     }},
};

constexpr Option SERVICE_OPTIONS[] = {
    {"--echo-host", "NAME", "IP-echo host on port 80 (default \"" ZAV_TESTSERVER_ECHO_HOST "\")",
     [](ParsedCommandLine& p, std::string_view v) -> Applied {
       if (auto valid = check_domain(v); !valid) return valid;
       p.options.echo_host = v;
       return {};
     }},
    {"--egress-address", "ADDR", "body of the IP-echo answer (default: the listen address)",
     [](ParsedCommandLine& p, std::string_view v) { return store(parse_address(v), p.options.egress_address); }},
    {"--policy-file", "FILE", "JSON served at 10.77.0.1:80 /v1/client-policy (404 without one)",
     [](ParsedCommandLine& p, std::string_view v) -> Applied { p.options.policy_file = std::string(v); return {}; }},
    {"--dns-answer", "ADDR", "A record for UDP port 53 queries (default 192.0.2.1)",
     [](ParsedCommandLine& p, std::string_view v) -> Applied {
       auto address = parse_address(v);
       if (!address) return unexpected(address.error());
       if (!address->is_v4()) return unexpected(std::string(v) + " is not an IPv4 address");
       p.options.dns_answer = address->to_v4();
       return {};
     }},
};

constexpr Option FAULT_OPTIONS[] = {
    {"--fault", "MODE", "",
     [](ParsedCommandLine& p, std::string_view v) -> Applied {
       if (p.options.fault.kind != Fault::None) return unexpected(std::string("only one fault mode per run"));
       return store(parse_fault(v), p.options.fault);
     }},
    {"--goaway-after", "DURATION", "send GOAWAY this long after SESSION_CREATED",
     [](ParsedCommandLine& p, std::string_view v) { return store(parse_duration(v, 1s), p.options.goaway_after); }},
    {"--close-after", "DURATION", "close each connection this long after it was accepted",
     [](ParsedCommandLine& p, std::string_view v) { return store(parse_duration(v, 1s), p.options.close_after); }},
    {"--stream-open-delay", "DURATION", "wait before answering STREAM_OPEN (default unit ms)",
     [](ParsedCommandLine& p, std::string_view v) {
       return store(parse_duration(v, 1ms), p.options.stream_open_delay);
     }},
    {"--stream-chunk", "BYTES",
     "largest STREAM_DATA payload sent to the client, 1..=65536\n(default 16384; the client takes at most 32768)",
     [](ParsedCommandLine& p, std::string_view v) -> Applied {
       auto size = parse_unsigned(v);
       if (!size || *size < 1 || *size > protocol::MAX_FRAME_PAYLOAD_LEN) {
         return unexpected(std::string(v) + " is outside 1..=" + std::to_string(protocol::MAX_FRAME_PAYLOAD_LEN));
       }
       p.options.stream_chunk = static_cast<std::size_t>(*size);
       return {};
     }},
};

constexpr Option HELP_OPTIONS[] = {
    {"--help", "", "this text", [](ParsedCommandLine& p, std::string_view) -> Applied { p.help = true; return {}; }},
};

constexpr OptionGroup OPTION_GROUPS[] = {
    {"Listener and TLS", LISTENER_OPTIONS},
    {"Handshake and session", SESSION_OPTIONS},
    {"Targets (nothing outside the allowed networks is ever contacted)", TARGET_OPTIONS},
    {"Virtual services inside the tunnel", SERVICE_OPTIONS},
    {"Fault injection (one --fault per run)", FAULT_OPTIONS, 33},
    {"Durations are a number with \"ms\" or \"s\"; a bare number is in seconds unless stated otherwise.", HELP_OPTIONS},
};

const Option* find_option(std::string_view name) {
  for (const auto& group : OPTION_GROUPS) {
    for (const auto& option : group.options) {
      if (option.name == name) return &option;
    }
  }
  return nullptr;
}

// "  TERM" padded to the help's column (at least two spaces after it), then the help, whose later
// lines start at that column.
void add_help_line(std::string& text, std::string_view term, std::string_view help, std::size_t column) {
  const std::size_t start = text.size();
  text += "  ";
  text += term;
  text.append(std::max<std::size_t>(2, column - std::min(column, text.size() - start)), ' ');
  for (std::size_t at = 0;;) {
    const auto end = help.find('\n', at);
    text += help.substr(at, end - at);
    text += '\n';
    if (end == std::string_view::npos) break;
    text.append(column, ' ');
    at = end + 1;
  }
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
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view name = arguments[i];
    std::optional<std::string_view> value;
    if (const auto equals = name.find('='); name.starts_with("--") && equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const Option* option = find_option(name);
    if (option == nullptr) return unexpected(std::string(name) + ": unknown option (see --help)");
    if (option->value.empty()) {
      if (value && name != "--help") return unexpected(std::string(name) + ": takes no value");
      value = std::string_view();
    } else if (!value) {
      if (i + 1 == arguments.size()) return unexpected(std::string(name) + ": needs a value");
      value = arguments[++i];
    }
    if (auto applied = option->apply(parsed, *value); !applied) {
      return unexpected(std::string(name) + ": " + applied.error());
    }
    if (parsed.help) return parsed;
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
  std::string text = R"TXT(usage: zav-testserver --cert FILE --key FILE --credentials FILE [options]

The reference server for ZAV client tests: TLS 1.3 with ALPN "zav/0.1", the server half of the
handshake and session. It prints "listening on ADDR:PORT" once it accepts connections.
)TXT";
  for (const auto& group : OPTION_GROUPS) {
    text += '\n';
    text += group.heading;
    text += '\n';
    for (const auto& option : group.options) {
      if (option.name == "--fault") {
        for (const auto& fault : FAULTS) {
          const std::string term = "--fault " + std::string(fault.name) + (fault.code.empty() ? "" : ":") +
                                   std::string(fault.code);
          add_help_line(text, term, fault.help, group.column);
        }
        continue;
      }
      const std::string term = std::string(option.name) + (option.value.empty() ? "" : " ") + std::string(option.value);
      add_help_line(text, term, option.help, group.column);
    }
  }
  return text;
}

}  // namespace zav::testserver
