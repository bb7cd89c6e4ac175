#pragma once
// The command line of zav-testserver: every setting of a run, parsed and checked before anything
// listens. Parsing is pure (no files are read here) so that tests can build options directly.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"

namespace zav::testserver {

namespace ip = boost::asio::ip;

// The IP-echo host name the client was built with (the default of --echo-host).
std::string_view default_echo_host();

// One behaviour that deviates from the protocol on purpose, for the client's error paths.
enum class Fault {
  None,
  RefuseAuth,          // ERROR AuthFailed after every AUTH
  ErrorBeforeHello,    // ERROR <code> in place of SERVER_HELLO
  ErrorAfterAuth,      // ERROR <code> in place of SESSION_CREATED
  MalformedHello,      // a 39-byte SERVER_HELLO
  UnofferedCaps,       // SERVER_HELLO selects a bit the client did not offer
  NoAlpn,              // the TLS handshake completes without selecting ALPN
  Tls12Only,           // only TLS 1.2 is spoken
  SilentTcp,           // TCP is accepted, TLS never spoken
  SilentAfterAuth,     // nothing is sent after SESSION_CREATED
  CloseAfterAuth,      // the connection is closed right after SESSION_CREATED
  NoPong,              // PINGs go unanswered (the server still sends its own)
  ResetStreams,        // every STREAM_OPEN is answered with STREAM_RESET <code>
  DnsWrongId,          // DNS replies carry another transaction ID
  DnsRcode,            // DNS replies carry response code <code> and no answer
  DnsNoAnswer,         // DNS replies carry no answer record
  DnsSilent,           // DNS queries go unanswered
  WebStatus,           // the web tunnel front answers the upgrade with 403
  WebProof,            // the web tunnel front answers with a proof for another key
  WebTruncated,        // the web tunnel front closes after its status line
  WebEndlessHead,      // the web tunnel front sends a head that never ends
  WebSlowUpgrade,      // the web tunnel front never answers the upgrade
  QuicSilent,          // the QUIC listener reads every datagram and never answers
  QuicNoAlpn,          // the QUIC listener completes TLS without selecting ALPN
  GarbageAfterAuth,    // 4 KiB of random bytes (not starting with the frame magic) after SESSION_CREATED
  BadMagic,            // after SESSION_CREATED, a PING frame whose magic is "ZAX1"
  OversizedFrame,      // after SESSION_CREATED, a frame header declaring 65537 payload bytes
  MalformedDatagrams,  // <code> DATAGRAMs that are no fragment envelope after each routed UDP_OPEN
  NativeDuplicateOpened,  // a native stream's STREAM_OPENED is sent twice
  NativeWrongObjectId,    // a native stream's STREAM_OPENED is followed by one for another object ID
};

struct FaultSetting {
  Fault kind = Fault::None;
  std::uint16_t code = 0;  // the ERROR/STREAM_RESET code or DNS rcode where the fault takes one
};

// A fixed target rewrite: connections to `from` go to `to` instead.
struct Remap {
  ip::tcp::endpoint from;
  ip::tcp::endpoint to;
};

struct DomainMapping {
  std::string name;
  ip::address address;
};

struct ServerOptions {
  ip::tcp::endpoint listen{ip::make_address_v4("127.0.0.1"), 0};
  // The HTTPS front of the web tunnel: its own listener, "http/1.1", an upgrade at this path, then
  // the same session inside a carried TLS connection.
  std::optional<ip::tcp::endpoint> web_tunnel_listen;
  std::string web_tunnel_path = "/zav/tunnel";
  // The QUIC listener (UDP): the same session on the first bidirectional stream the client opens.
  std::optional<ip::tcp::endpoint> quic_listen;
  std::string certificate_file;
  std::string key_file;
  std::string credentials_file;
  std::uint64_t capabilities = 0x1;  // CAP_SESSION_GROUP_V1
  std::chrono::milliseconds ping_interval{std::chrono::seconds(10)};  // 0: no server PINGs
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::vector<ip::network_v4> allow_v4;
  std::vector<ip::network_v6> allow_v6;
  std::vector<Remap> remaps;
  std::vector<DomainMapping> domains;
  std::string echo_host{default_echo_host()};
  std::optional<ip::address> egress_address;  // default: the listen address
  std::optional<std::string> policy_file;
  ip::address_v4 dns_answer = ip::make_address_v4("192.0.2.1");
  // Event loops, one thread each: a connection's TLS stream on one, its streams' target sockets on
  // the others, so that one bulk stream is carried by two threads (a single thread was the ceiling
  // of a download through the tunnel).
  unsigned threads = 2;
  bool verbose = false;
  FaultSetting fault;
  std::optional<std::chrono::milliseconds> goaway_after;
  std::optional<std::chrono::milliseconds> close_after;
  std::chrono::milliseconds stream_open_delay{0};
  // The largest STREAM_DATA payload sent to the client (the client's own chunk size unless asked).
  std::size_t stream_chunk = 16384;

  // Whether a TCP or UDP connection to `address` may leave this process.
  bool allows(const ip::address& address) const;
};

// What the command line asked for: a run, or the help text.
struct ParsedCommandLine {
  bool help = false;
  ServerOptions options;
};

// Parses the arguments after the program name. Errors name the option and why, e.g.
// "--allow: 10.0.0.1/33 is not a network".
Result<ParsedCommandLine, std::string> parse_command_line(std::span<const std::string_view> arguments);

// The --help text: every option and fault mode.
std::string usage_text();

}  // namespace zav::testserver
