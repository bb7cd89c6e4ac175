#include "session/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>
#include <tuple>

namespace zav::session {

namespace detail {

struct TlsStreamState {
  explicit TlsStreamState(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  explicit TlsStreamState(TlsStream outer) : carrier(std::make_unique<TlsStream>(std::move(outer))) {}
  ~TlsStreamState() { SSL_free(ssl); }
  TlsStreamState(const TlsStreamState&) = delete;
  TlsStreamState& operator=(const TlsStreamState&) = delete;

  // The records travel on the socket, or inside the carrier's TLS connection (which owns the socket).
  std::optional<asio::ip::tcp::socket> socket;
  std::unique_ptr<TlsStream> carrier;

  asio::ip::tcp::socket& tcp() { return carrier ? carrier->next_layer() : *socket; }
  SSL* ssl = nullptr;
  // Bytes from the socket that OpenSSL has not taken yet: [input_begin, input_end). Allocated on the
  // first read and left untouched until used, so an idle stream's pages stay unmapped.
  std::unique_ptr<std::uint8_t[]> input;
  std::size_t input_begin = 0;
  std::size_t input_end = 0;
  // Records OpenSSL sealed and nobody sends yet; the run a write has in flight; a batch of several
  // buffers joined, so that a short one does not become a record of its own.
  std::vector<std::uint8_t> output;
  std::vector<std::uint8_t> sending;
  std::vector<std::uint8_t> joined;
};

}  // namespace detail

namespace {

using detail::TlsStreamState;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

TlsStreamState& state_of(BIO* bio) { return *static_cast<TlsStreamState*>(BIO_get_data(bio)); }

int write_to_output(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto& output = state_of(bio).output;
  output.insert(output.end(), data, data + size);
  *written = size;
  return 1;
}

int read_from_input(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  TlsStreamState& state = state_of(bio);
  BIO_clear_retry_flags(bio);
  const std::size_t available = state.input_end - state.input_begin;
  if (available == 0) {
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  const std::size_t n = std::min(size, available);
  std::memcpy(data, state.input.get() + state.input_begin, n);
  state.input_begin += n;
  *read = n;
  return 1;
}

long control(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // the records wait in `output` for the write that follows
    case BIO_CTRL_PENDING:
      return static_cast<long>(state_of(bio).input_end - state_of(bio).input_begin);
    default:
      return 0;
  }
}

int create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* buffer_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zav TLS buffers");
    BIO_meth_set_write_ex(m, write_to_output);
    BIO_meth_set_read_ex(m, read_from_input);
    BIO_meth_set_ctrl(m, control);
    BIO_meth_set_create(m, create);
    return m;
  }();
  return method;
}

// The error of a failed call, read from this thread's OpenSSL error queue: call it before the next
// co_await, which may resume on another thread of the strand.
boost::system::error_code error_of(SSL* ssl, int result) {
  const int code = SSL_get_error(ssl, result);
  if (code == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (const unsigned long reason = ERR_get_error(); reason != 0) {
    return {static_cast<int>(reason), asio::error::get_ssl_category()};
  }
  return asio::ssl::error::stream_truncated;
}

// More of the peer's bytes for OpenSSL, which asks only once it has taken everything here.
asio::awaitable<boost::system::error_code> fill_input(TlsStreamState& state) {
  if (!state.input) state.input.reset(new std::uint8_t[TlsStream::INPUT_CAPACITY]);
  if (state.input_begin > 0) {
    std::memmove(state.input.get(), state.input.get() + state.input_begin, state.input_end - state.input_begin);
    state.input_end -= state.input_begin;
    state.input_begin = 0;
  }
  const std::span<std::uint8_t> free(state.input.get() + state.input_end, TlsStream::INPUT_CAPACITY - state.input_end);
  boost::system::error_code ec;
  std::size_t n = 0;
  if (state.carrier) {
    const IoResult got = co_await state.carrier->read_some(free);
    ec = got.error, n = got.transferred;
  } else {
    std::tie(ec, n) = co_await state.socket->async_read_some(asio::buffer(free.data(), free.size()), as_tuple);
  }
  state.input_end += n;
  // The peer's connection ended without close_notify, which would have ended the reads first.
  if (ec == asio::error::eof) co_return asio::ssl::error::stream_truncated;
  co_return ec;
}

// Sends what OpenSSL sealed. A write already in flight takes what is added meanwhile, in order.
asio::awaitable<boost::system::error_code> send_output(TlsStreamState& state) {
  if (!state.sending.empty()) co_return boost::system::error_code{};
  while (!state.output.empty()) {
    state.sending.swap(state.output);
    boost::system::error_code ec;
    if (state.carrier) {
      const asio::const_buffer records = asio::buffer(state.sending);
      ec = (co_await state.carrier->write_all(std::span(&records, 1))).error;
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(*state.socket, asio::buffer(state.sending), as_tuple);
    }
    state.sending.clear();
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : state_(std::make_unique<detail::TlsStreamState>(std::move(socket))) {
  attach(context);
}

TlsStream::TlsStream(TlsStream carrier, asio::ssl::context& context)
    : state_(std::make_unique<detail::TlsStreamState>(std::move(carrier))) {
  attach(context);
}

void TlsStream::attach(asio::ssl::context& context) {
  state_->ssl = SSL_new(context.native_handle());
  if (state_->ssl == nullptr) return;  // the handshake reports it
  BIO* bio = BIO_new(buffer_method());
  BIO_set_data(bio, state_.get());
  SSL_set_bio(state_->ssl, bio, bio);
}

TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

SSL* TlsStream::native_handle() const { return state_->ssl; }
asio::ip::tcp::socket& TlsStream::next_layer() { return state_->tcp(); }
TlsStream::executor_type TlsStream::get_executor() { return state_->tcp().get_executor(); }

asio::awaitable<boost::system::error_code> TlsStream::handshake(asio::ssl::stream_base::handshake_type side) {
  TlsStreamState& state = *state_;
  if (state.ssl == nullptr) co_return boost::system::error_code(asio::error::no_memory);
  if (side == asio::ssl::stream_base::client) {
    SSL_set_connect_state(state.ssl);
  } else {
    SSL_set_accept_state(state.ssl);
  }
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(state.ssl);
    const bool wants_input = result != 1 && SSL_get_error(state.ssl, result) == SSL_ERROR_WANT_READ;
    const boost::system::error_code failure = result == 1 || wants_input ? boost::system::error_code{}
                                                                         : error_of(state.ssl, result);
    const auto sent = co_await send_output(state);  // the next flight, or the alert of a failure
    if (failure) co_return failure;
    if (sent) co_return sent;
    if (result == 1) co_return boost::system::error_code{};
    const auto filled = co_await fill_input(state);
    if (filled) co_return filled;
  }
}

asio::awaitable<IoResult> TlsStream::read_some(std::span<std::uint8_t> out) {
  TlsStreamState& state = *state_;
  if (out.empty()) co_return IoResult{};
  std::size_t total = 0;
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    const int result = SSL_read_ex(state.ssl, out.data() + total, out.size() - total, &got);
    if (result == 1) {
      total += got;
      if (total == out.size()) co_return IoResult{{}, total};
      continue;
    }
    if (total > 0) co_return IoResult{{}, total};  // anything else waits for the next read
    if (SSL_get_error(state.ssl, result) != SSL_ERROR_WANT_READ) co_return IoResult{error_of(state.ssl, result), 0};
    const auto filled = co_await fill_input(state);
    if (filled) co_return IoResult{filled, 0};
  }
}

asio::awaitable<IoResult> TlsStream::write_all(std::span<const asio::const_buffer> buffers) {
  TlsStreamState& state = *state_;
  const std::size_t total = asio::buffer_size(buffers);
  const std::uint8_t* plain = nullptr;
  if (std::count_if(buffers.begin(), buffers.end(), [](const auto& b) { return b.size() > 0; }) > 1) {
    state.joined.resize(total);
    asio::buffer_copy(asio::buffer(state.joined), buffers);
    plain = state.joined.data();
  } else if (total > 0) {
    plain = static_cast<const std::uint8_t*>(
        std::find_if(buffers.begin(), buffers.end(), [](const auto& b) { return b.size() > 0; })->data());
  }
  if (total > 0) {
    ERR_clear_error();
    std::size_t written = 0;
    const int result = SSL_write_ex(state.ssl, plain, total, &written);
    if (result != 1) co_return IoResult{error_of(state.ssl, result), 0};
  }
  const auto sent = co_await send_output(state);
  co_return IoResult{sent, sent ? 0 : total};
}

asio::awaitable<boost::system::error_code> TlsStream::shutdown() {
  TlsStreamState& state = *state_;
  if (state.ssl == nullptr) co_return boost::system::error_code{};
  ERR_clear_error();
  SSL_shutdown(state.ssl);
  if (const auto sent = co_await send_output(state); sent) co_return sent;
  std::array<std::uint8_t, 4096> ignored;
  for (;;) {
    const auto [ec, n] = co_await read_some(ignored);
    if (ec == asio::error::eof) co_return boost::system::error_code{};
    if (ec) co_return ec;
  }
}

}  // namespace zav::session
