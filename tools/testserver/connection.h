#pragma once
// One client connection: the TLS handshake, the server half of the ZAV handshake, then the
// session (streams, UDP associations, PING/PONG, GOAWAY). Everything of one connection runs on one
// strand, so the connection's state needs no locks; only its streams' target sockets run elsewhere,
// on relay loops that exchange blocks with it through channels (target_relay.h). The TLS stream
// has one read (the frame reader) and one write (the frame writer, fed by a bounded frame channel)
// outstanding at a time.
//
// Every wait is bounded: a watchdog on the strand enforces the handshake deadline, the read
// time-out, the time-out of each frame write and the fault timers, and ends the connection by
// closing its sockets, which fails every pending operation at once.
//
// What the client sends is checked strictly; a violation is logged and ends the connection.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <vector>

#include "testserver/server.h"
#include "transport/quic_connection.h"

namespace zav::testserver {

// Starts serving an accepted socket (whose executor is the connection's strand); with
// `web_front_tls` the socket reached the web tunnel's HTTPS front, whose TLS and upgrade come first
// and carry the session's TLS. The streams' target sockets run on `relay_loops` in turn (on the
// connection's own strand when it is empty). The returned handle lets the server stop the
// connection; the connection keeps itself alive until it ends.
std::shared_ptr<Connection> start_connection(std::shared_ptr<const ServerConfig> config, boost::asio::ssl::context& tls,
                                             boost::asio::ip::tcp::socket socket,
                                             boost::asio::ssl::context* web_front_tls,
                                             std::vector<boost::asio::any_io_executor> relay_loops);

// Serves a client of the QUIC listener once its QUIC handshake has finished (the connection's
// strand is the listener's).
std::shared_ptr<Connection> start_quic_connection(std::shared_ptr<const ServerConfig> config,
                                                  boost::asio::ssl::context& tls,
                                                  std::shared_ptr<transport::QuicConnection> quic,
                                                  std::vector<boost::asio::any_io_executor> relay_loops);

// Ends the connection from any thread (posted to its strand).
void stop_connection(const std::shared_ptr<Connection>& connection);

}  // namespace zav::testserver
