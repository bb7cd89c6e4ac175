// The client policy fetched from the reference server over a real session on loopback: what its
// --policy-file gives, the response limit from both sides, and the refresh loop's schedule and
// publication with a scripted resolver.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "background_process.h"
#include "client/policy_refresh.h"
#include "common/base64.h"
#include "common/text.h"
#include "netns.h"
#include "test_certificates.h"
#include "transport/selection.h"
#include "transport/tls_client.h"
#include "transport/tls_transport.h"

namespace zav::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using PolicyOutcome = Result<config::ClientPolicy, std::string>;

// The response head the reference server puts before a policy body of `body_length` bytes.
std::size_t response_head_length(std::size_t body_length) {
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ").size() +
         std::to_string(body_length).size() + std::string("\r\nConnection: close\r\n\r\n").size();
}

// A policy body padded with white space so that the whole response is `total` bytes long.
std::string policy_of_response_length(std::size_t total) {
  const std::string policy = R"({"v":1,"direct_domains":["example.org"]})";
  std::size_t body = total - response_head_length(total);  // the digit count may shift by one
  if (body + response_head_length(body) != total) --body;
  return policy + std::string(body - policy.size(), ' ');
}

class ClientPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "pinning sockets to an interface needs root";
    work_ = fs::temp_directory_path() / ("zav-client-policy-" + std::to_string(getpid()));
    fs::create_directories(work_);
    std::ofstream(work_ / "server.pem") << server_.certificate_pem;
    std::ofstream(work_ / "server.key") << server_.private_key_pem;
    credentials_.token_id = "policy-test";
    std::fill(credentials_.token.bytes.begin(), credentials_.token.bytes.end(), 0x33);
    std::ofstream(work_ / "credentials") << "policy-test "
                                         << base64_encode(credentials_.token.bytes, Base64Alphabet::Standard,
                                                          Base64Padding::Required)
                                         << "\n";
  }
  void TearDown() override {
    server_process_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  // Starts the server, with `policy` as its --policy-file unless it is nullopt.
  void start_server(const std::optional<std::string>& policy) {
    std::vector<std::string> argv = {test::tool_binary("zav-testserver"), "--listen", "127.0.0.1:0",
                                     "--cert", (work_ / "server.pem").string(), "--key",
                                     (work_ / "server.key").string(), "--credentials",
                                     (work_ / "credentials").string(), "--ping-interval", "0"};
    if (policy) {
      std::ofstream(work_ / "policy.json") << *policy;
      argv.insert(argv.end(), {"--policy-file", (work_ / "policy.json").string()});
    }
    server_process_ = std::make_unique<test::BackgroundProcess>(argv);
    const auto line = server_process_->read_line();
    ASSERT_TRUE(line && line->rfind("listening on ", 0) == 0);
    const std::string address = line->substr(13);
    const auto colon = address.rfind(':');
    server_endpoint_ = {asio::ip::make_address(address.substr(0, colon)),
                        static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))};
  }

  // Runs `body` with a session to the server on a two-thread runtime.
  template <typename T, typename Body>
  T with_session(Body body) {
    asio::io_context io(2);
    auto outcome = asio::co_spawn(asio::make_strand(io), connect_and_run<T>(io.get_executor(), body),
                                  asio::use_future);
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    return outcome.get();
  }

  template <typename T, typename Body>
  asio::awaitable<T> connect_and_run(asio::any_io_executor executor, Body body) {
    auto tls = transport::build_tls_client_config({test::der_of(ca_.certificate_pem)});
    auto request = transport::fresh_session_group_request(session::TRANSPORT_CLAIM_TLS);
    transport::TlsAttempt attempt{server_endpoint_, "localhost", *tls, credentials_, *request, {},
                                  platform::SocketProtector(if_nametoindex("lo"))};
    auto session = co_await transport::connect_tls(executor, std::move(attempt));
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().full_message());
    auto result = co_await body(*session);
    co_await (*session)->close();
    co_return result;
  }

  PolicyOutcome fetch() {
    return with_session<PolicyOutcome>([](std::shared_ptr<session::ClientSession> session) {
      return fetch_client_policy(*session);
    });
  }

  test::TestCertificate ca_ = test::make_self_signed_ca("client policy test CA");
  test::TestCertificate server_ = test::make_server_certificate(ca_, "localhost");
  fs::path work_;
  session::Credentials credentials_;
  asio::ip::tcp::endpoint server_endpoint_;
  std::unique_ptr<test::BackgroundProcess> server_process_;
};

TEST_F(ClientPolicyTest, FetchesAndNormalisesThePolicy) {
  start_server(R"({"v":1,"revision":7,"direct_domains":["Example.ORG.","intranet","example.org"],)"
               R"("direct_networks":["10.0.0.0/8","10.0.0.0/7","2001:db8::/32"],"future_key":true})");
  const auto policy = fetch();
  ASSERT_TRUE(policy.has_value()) << policy.error();
  EXPECT_EQ(policy->revision, 7u);
  EXPECT_EQ(policy->direct_domains, std::vector<std::string>{"example.org"});
  ASSERT_EQ(policy->direct_networks.size(), 2u);
  EXPECT_EQ(config::direct_ipv4_networks(*policy),
            (std::vector<config::Ipv4Prefix>{{parse_dotted_quad("10.0.0.0").value(), 8}}));
}

TEST_F(ClientPolicyTest, FailuresOfTheServersAnswer) {
  start_server(std::nullopt);  // 404
  EXPECT_FALSE(fetch().has_value());
  server_process_.reset();
  start_server(R"({"v":2})");
  EXPECT_FALSE(fetch().has_value());
  server_process_.reset();
  start_server(R"({"v":1,"v":1})");
  EXPECT_FALSE(fetch().has_value());
}

TEST_F(ClientPolicyTest, ResponseLimitIsTheWholeResponse) {
  start_server(policy_of_response_length(config::MAX_CLIENT_POLICY_RESPONSE));
  EXPECT_TRUE(fetch().has_value()) << "a response of exactly the limit is examined";
  server_process_.reset();
  start_server(policy_of_response_length(config::MAX_CLIENT_POLICY_RESPONSE + 1));
  EXPECT_FALSE(fetch().has_value()) << "one byte more is refused";
}

// Answers every name with one address derived from the name's length, after a short delay, and
// records the names asked.
struct ScriptedResolver {
  std::mutex mutex;
  std::vector<std::string> asked;

  HostLookUp look_up() {
    return [this](std::string host, std::uint16_t port) { return answer(this, std::move(host), port); };
  }
  static asio::awaitable<Result<std::vector<asio::ip::address>, ErrorSource>> answer(ScriptedResolver* self,
                                                                                     std::string host,
                                                                                     std::uint16_t port) {
    {
      std::lock_guard lock(self->mutex);
      self->asked.push_back(host + ":" + std::to_string(port));
    }
    co_await sleep_for(5ms);
    if (host.starts_with("www.")) co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    co_return std::vector<asio::ip::address>{asio::ip::make_address_v4(0x0a000000u + host.size()),
                                             asio::ip::make_address("2001:db8::1")};
  }
};

// Records the failure counts the refresh asks delays for, answers with a short delay, and ends the
// path once `wanted` delays were asked for.
struct RecordedDelays {
  explicit RecordedDelays(std::size_t wanted) : wanted(wanted) {}
  std::size_t wanted;
  StopToken path_token;
  std::mutex mutex;
  std::vector<std::uint32_t> failures;
  std::function<Duration(std::uint32_t)> delay() {
    return [this](std::uint32_t count) -> Duration {
      std::lock_guard lock(mutex);
      failures.push_back(count);
      if (failures.size() >= wanted) path_token.cancel();
      return 20ms;
    };
  }
};

// Runs the refresh until the delays end the path; true when that happened within a generous limit.
asio::awaitable<bool> refresh_until_done(std::shared_ptr<session::ClientSession> session,
                                         std::shared_ptr<config::SplitConfig> split, HostLookUp look_up,
                                         PolicyRefreshTimings timings, StopToken path_token) {
  co_return co_await with_timeout(run_client_policy_refresh(session, split, path_token, look_up, timings), 20s);
}

TEST_F(ClientPolicyTest, RefreshPublishesTheAddressesAndCountsFailures) {
  start_server(R"({"v":1,"direct_domains":["example.org","host.example.net"],"direct_networks":["100.64.0.0/10"]})");
  auto split = std::make_shared<config::SplitConfig>(config::SplitRules{});
  ScriptedResolver resolver;
  RecordedDelays delays(2);
  PolicyRefreshTimings timings;
  timings.delay_after = delays.delay();
  EXPECT_TRUE(with_session<bool>([&](std::shared_ptr<session::ClientSession> session) {
    return refresh_until_done(session, split, resolver.look_up(), timings, delays.path_token);
  }));
  const auto direct = split->read_published([](const config::PublishedRoutes& published) { return published.direct; });
  EXPECT_EQ(direct.addresses, (config::Ipv4Set{0x0a000000u + 11, 0x0a000000u + 16}))
      << "loopback answers of the www. names are dropped";
  EXPECT_EQ(direct.networks, (std::vector<config::Ipv4Prefix>{{parse_dotted_quad("100.64.0.0").value(), 10}}));
  EXPECT_NE(std::find(resolver.asked.begin(), resolver.asked.end(), "www.example.org:443"), resolver.asked.end());
  EXPECT_EQ(delays.failures, (std::vector<std::uint32_t>{0, 0}));

  server_process_.reset();
  start_server(std::nullopt);
  RecordedDelays failing(5);
  timings.delay_after = failing.delay();
  EXPECT_TRUE(with_session<bool>([&](std::shared_ptr<session::ClientSession> session) {
    return refresh_until_done(session, split, resolver.look_up(), timings, failing.path_token);
  }));
  EXPECT_EQ(failing.failures, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(split->read_published([](const config::PublishedRoutes& published) { return published.direct; })
                .networks.size(),
            1u)
      << "a failed refresh keeps the last policy";
}

}  // namespace
}  // namespace zav::client
