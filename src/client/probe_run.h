#pragma once
// Probe mode's checks through the tunnel: the egress address over a logical stream and one DNS
// round trip over a UDP association, both within 20 s; then "PROBE_OK" and an orderly close.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "common/error.h"
#include "common/result.h"
#include "config/native_config.h"
#include "session/session.h"

namespace zav::client {

inline constexpr std::chrono::seconds PROBE_DEADLINE{20};

boost::asio::awaitable<Result<void, ErrorSource>> run_probe_checks(std::shared_ptr<session::ClientSession> session,
                                                                   const config::NativeConfig& config,
                                                                   std::chrono::steady_clock::duration deadline =
                                                                       PROBE_DEADLINE);

}  // namespace zav::client
