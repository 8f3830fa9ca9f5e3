// The HTTP server: one session coroutine per connection on a single io_context.
// A session reads one request at a time: the header lines under the read-header
// deadline, the precheck, the body under the body deadline, then hands the
// request to the handler and suspends until the reply is posted back to the I/O
// thread, writes it under the write deadline and only then reads on. Because the
// io_context runs on one thread only, session state and the registry of
// connections (per client address, with their stage and buffered bytes) need
// no locks; the one cross-thread path (a reply from a worker thread) goes
// through asio::post.
#include <utility>  // before Asio: its awaitable.hpp misses it with GCC 12

#include "support/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/sock.h"
#include "support/sys.h"
#include "support/text.h"

// GCC 12 mistakes Asio's coroutine frame allocator (a class-specific new and
// delete pair) for a mismatch; the pairing is correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;
// After a reply that ends the connection, unread input is drained this long
// so that closing does not reset the connection before the client read the reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1u << 20;
// A burst of connections or buffered bytes: once three quarters of it has gone,
// the freed memory goes back to the system.
constexpr std::size_t kBurstConnections = 64;
constexpr std::size_t kBurstBytes = 4u << 20;
// Connections taken from the listen backlog in one turn of the I/O loop.
constexpr std::size_t kAcceptBatch = 256;

bool equalIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// True when the comma-separated header value lists token (ignoring case).
bool hasToken(std::string_view value, std::string_view token) {
  for (const std::string& part : split(value, ',')) {
    std::string_view p = part;
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
    if (equalIgnoreCase(p, token)) return true;
  }
  return false;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

// Line breaks in a value would let a handler's value inject header lines.
std::string cleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string httpDate(std::time_t t) {
  static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

const boost::system::error_category& httpCategory() {
  return http::make_error_code(http::error::bad_method).category();
}

// A request the parser refused (as opposed to a connection that ended or timed out).
bool isMalformed(const error_code& ec) {
  if (ec.category() != httpCategory()) return false;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
    case http::error::end_of_chunk:
    case http::error::short_read:
    case http::error::stale_parser:
      return false;
    default:
      return true;
  }
}

// Accept failures that pass (a client gone before accept, descriptors or memory
// short for a moment): wait briefly and accept again.
bool isTemporaryAcceptError(const error_code& ec) {
  if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
      ec == asio::error::no_memory || ec == asio::error::try_again ||
      ec == asio::error::interrupted || ec == asio::error::timed_out) {
    return true;
  }
  if (ec.category() == boost::system::system_category()) {
    int v = ec.value();
    return v == ENFILE || v == EPROTO || v == EPERM || v == ENOPROTOOPT || v == EOPNOTSUPP ||
           isUnreachableError(v);
  }
  return false;
}

// Splits the request target into the raw path and the query. An absolute-form
// target ("http://host/p?q") yields its path.
void splitTarget(std::string_view target, std::string& rawPath, std::string& rawQuery) {
  std::string_view t = target;
  if (!t.empty() && t.front() != '/' && t != "*") {
    std::size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      std::size_t slash = t.find_first_of("/?", scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      if (!t.empty() && t.front() == '?') {
        rawPath = "/";
        rawQuery = std::string(t.substr(1));
        return;
      }
    }
  }
  std::size_t q = t.find('?');
  if (q == std::string_view::npos) {
    rawPath = std::string(t);
    rawQuery.clear();
  } else {
    rawPath = std::string(t.substr(0, q));
    rawQuery = std::string(t.substr(q + 1));
  }
}

// Parses one request straight into an HttpRequest: header lines in the exact
// order received (Beast's own field container groups repeated names) and the
// body up to maxBody bytes. A larger body stops the parse with body_limit and
// sets truncated.
class RequestParser : public http::basic_parser<true> {
 public:
  RequestParser(std::size_t maxBody, std::size_t maxHeader) : maxBody_(maxBody) {
    header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(maxHeader, std::numeric_limits<std::uint32_t>::max())));
    // The body is limited in take(). (Boost 1.74 treats boost::none as
    // "exceeded" for a Content-Length body, so the largest value stands for none.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  std::shared_ptr<HttpRequest> req = std::make_shared<HttpRequest>();
  http::verb verb = http::verb::unknown;
  int version = 11;
  int hostFields = 0;
  bool unsupportedEncoding = false;  // a transfer coding other than plain "chunked"
  bool truncated = false;

 private:
  void on_request_impl(http::verb m, beast::string_view methodText, beast::string_view target,
                       int v, error_code&) override {
    verb = m;
    version = v;
    req->method.assign(methodText.data(), methodText.size());
    req->target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_status;
  }
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     error_code&) override {
    if (f == http::field::host) ++hostFields;
    if (f == http::field::transfer_encoding) {
      if (sawEncoding_ || !equalIgnoreCase(std::string_view(value.data(), value.size()), "chunked")) {
        unsupportedEncoding = true;
      }
      sawEncoding_ = true;
    }
    req->headers.emplace_back(std::string(name.data(), name.size()),
                              std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override {
    if (unsupportedEncoding) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& ec) {
    std::size_t room = maxBody_ - req->body.size();
    if (body.size() > room) {
      req->body.append(body.data(), room);
      truncated = true;
      ec = http::error::body_limit;
      return room;
    }
    req->body.append(body.data(), body.size());
    return body.size();
  }

  std::size_t maxBody_;
  bool sawEncoding_ = false;
};

// Lets replies from other threads reach the io_context while the server lives.
struct ReplyGate {
  std::mutex mu;
  bool open = true;
  asio::io_context::executor_type ex;
  explicit ReplyGate(asio::io_context::executor_type e) : ex(std::move(e)) {}
};

// One request waiting for its reply. It holds no I/O object, so a reply function
// kept by a handler may outlive the server. Touched on the I/O thread only.
struct Exchange {
  std::optional<HttpResponse> response;
  asio::steady_timer* wake = nullptr;  // the waiting session's timer, while it waits
};

// Shared by every copy of the reply function handed to a handler. The first call
// wins; a handler that drops the reply without calling it answers 500, so the
// connection is never left waiting forever.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<ReplyGate> gate, std::shared_ptr<Exchange> exchange)
      : gate_(std::move(gate)), exchange_(std::move(exchange)) {}
  ~PendingReply() {
    if (!done_.load()) deliver(plainError(500, "Internal Server Error"));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void deliver(HttpResponse r) noexcept {
    if (done_.exchange(true)) return;
    try {
      std::lock_guard<std::mutex> lock(gate_->mu);
      if (!gate_->open) return;
      asio::post(gate_->ex, [ex = exchange_, r = std::move(r)]() mutable {
        ex->response = std::move(r);
        if (ex->wake) {
          error_code ignored;
          ex->wake->cancel(ignored);
        }
      });
    } catch (...) {
      // Out of memory while posting: the connection stays until the server ends.
    }
  }

 private:
  std::atomic<bool> done_{false};
  std::shared_ptr<ReplyGate> gate_;
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalIgnoreCase(n, name)) return v;
  }
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalIgnoreCase(h.first, name); });
}

void HttpResponse::set(std::string_view name, std::string value) {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const auto& h) { return equalIgnoreCase(h.first, name); });
  if (it == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  headers.erase(std::remove_if(std::next(it), headers.end(),
                               [&](const auto& h) { return equalIgnoreCase(h.first, name); }),
                headers.end());
}

std::string HttpResponse::get(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalIgnoreCase(n, name)) return v;
  }
  return {};
}

HttpResponse plainError(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(text);
  r.body += '\n';
  return r;
}

HttpResponse closing(HttpResponse r) {
  r.set("Connection", "close");
  return r;
}

void runOffLoop(std::function<void()> work) {
  try {
    std::thread([w = std::move(work)]() noexcept {
      try {
        w();
      } catch (...) {
        // The work's own error handling failed; nothing sensible is left to do.
      }
    }).detach();
  } catch (...) {
    // No thread could be started: the work is dropped. A reply it held answers
    // 500 when it is destroyed.
  }
}

namespace {

// Where a connection is. Waiting (idle, or in its header lines) and Closing
// (its last reply written) may be closed to make room for another, and so may
// Writing once its reply has taken longer than the stalled-write time.
enum class Stage { Waiting, Body, Handling, Writing, Closing };

// One connection in the server's registry. Touched on the I/O thread only.
struct Conn {
  std::string peer;  // the client's address
  Stage stage = Stage::Waiting;
  Clock::time_point writingSince{};     // in Writing: when its reply began
  std::size_t buffered = 0;             // request bytes it holds
  beast::tcp_stream* stream = nullptr;  // owned by its session
  bool dropped = false;                 // closed for another: no longer counted
};
using ConnList = std::list<Conn>;

// The key of a client address: an IPv4-mapped IPv6 address counts as its IPv4 form.
std::string addressKey(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

}  // namespace

struct HttpServer::Impl {
  Impl(int fd, HttpHandler h, Options o) : handler(std::move(h)), opts(o) {
    ioc.emplace(1);
    gate = std::make_shared<ReplyGate>(ioc->get_executor());
    acceptor.emplace(*ioc);
    backoff.emplace(*ioc);
    if (fd < 0) {
      failure = "listen socket is not open";
      return;
    }
    sockaddr_storage ss{};
    if (!localAddress(fd, ss)) {
      failure = std::string("listen socket: ") + errorText(errno);
      closeSocket(fd);
      return;
    }
    error_code ec;
    acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      failure = "listen socket: " + ec.message();
      closeSocket(fd);
      return;
    }
    // The backlog is also taken without waiting (acceptLoop).
    acceptor->non_blocking(true, ec);
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(gate->mu);
      gate->open = false;
    }
    shuttingDown = true;
    // I/O objects go before their io_context; destroying the context then
    // destroys the suspended sessions (and closes their sockets).
    error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
    backoff.reset();
    ioc.reset();
  }

  asio::awaitable<void> acceptLoop();
  void take(tcp::socket socket);
  asio::awaitable<void> session(std::unique_ptr<beast::tcp_stream> owned, ConnList::iterator self);
  asio::awaitable<error_code> readPart(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       RequestParser& parser, Conn& conn, bool whole,
                                       Clock::time_point deadline, Clock::time_point firstByte);
  asio::awaitable<void> writeReply(beast::tcp_stream& stream, Conn& conn, HttpResponse r,
                                   unsigned version, bool head, bool keepAlive, bool& closeAfter);
  asio::awaitable<void> lingerClose(beast::tcp_stream& stream, beast::flat_buffer& buffer, Conn& conn);

  static bool evictable(const Conn& c) {
    return !c.dropped && (c.stage == Stage::Waiting || c.stage == Stage::Closing);
  }
  // Writing one reply for longer than stalledWrite: its reader does not take it.
  bool stalledWriter(const Conn& c, Clock::time_point now) const {
    return !c.dropped && c.stage == Stage::Writing && now - c.writingSince > opts.stalledWrite;
  }
  // Stops counting a connection (it ended, or was closed for another).
  void forget(Conn& c) {
    if (c.dropped) return;
    c.dropped = true;
    --active;
    auto it = perAddress.find(c.peer);
    if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
    buffered -= c.buffered;
    c.buffered = 0;
    settle();
  }
  // After a burst the allocator would keep what it freed; hands it back.
  void settle() {
    const bool connectionsGone = peakActive >= kBurstConnections && active * 4 <= peakActive;
    const bool bytesGone = peakBuffered >= kBurstBytes && buffered * 4 <= peakBuffered;
    if (!connectionsGone && !bytesGone) return;
    peakActive = active;
    peakBuffered = buffered;
    releaseFreeMemory();
  }
  // Closes a connection for another; its session ends at its next step.
  void drop(Conn& c) {
    forget(c);
    if (c.stream) c.stream->close();
  }
  bool admit(const std::string& peer);
  void account(Conn& c, std::size_t bytes);

  HttpHandler handler;
  Options opts;
  std::optional<asio::io_context> ioc;
  std::shared_ptr<ReplyGate> gate;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoff;  // pause after a passing accept failure
  // Where closing connections drain to: what lands here is thrown away, so they
  // all share it (reads complete one at a time on the I/O thread).
  std::array<char, 4096> drain{};
  // The registry, I/O thread only: every connection, oldest first; how many are
  // counted, per client address, and the request bytes they buffer.
  ConnList conns;
  std::size_t active = 0;
  std::unordered_map<std::string, std::size_t> perAddress;
  std::size_t buffered = 0;
  std::size_t peakActive = 0, peakBuffered = 0;  // since the memory was last handed back
  bool shuttingDown = false;
  std::string failure;  // I/O thread (or before run)
};

// Makes room for a newcomer from peer: at its address's cap, the oldest idle
// connection of that address goes; at the server's cap, the oldest idle one of
// the address holding the most connections. False when nothing may go.
bool HttpServer::Impl::admit(const std::string& peer) {
  const Clock::time_point now = Clock::now();
  // Idle connections go first; a stalled writer only when none is idle.
  auto may = [&](const Conn& c, bool stalled) { return stalled ? stalledWriter(c, now) : evictable(c); };
  if (opts.maxPerAddress > 0) {
    auto held = perAddress.find(peer);
    if (held != perAddress.end() && held->second >= opts.maxPerAddress) {
      auto victim = conns.end();
      for (bool stalled : {false, true}) {
        victim = std::find_if(conns.begin(), conns.end(),
                              [&](const Conn& c) { return c.peer == peer && may(c, stalled); });
        if (victim != conns.end()) break;
      }
      if (victim == conns.end()) return false;
      drop(*victim);
    }
  }
  if (opts.maxConnections > 0 && active >= opts.maxConnections) {
    // Oldest first, so on a tie the address whose idle connection is oldest goes.
    Conn* victim = nullptr;
    for (bool stalled : {false, true}) {
      std::size_t most = 0;
      for (Conn& c : conns) {
        if (!may(c, stalled)) continue;
        std::size_t held = perAddress[c.peer];
        if (held > most) {
          most = held;
          victim = &c;
        }
      }
      if (victim != nullptr) break;
    }
    if (victim == nullptr) return false;
    drop(*victim);
  }
  return true;
}

// Records what a connection buffers now; above the server's budget, the
// connection in its header lines that buffers the most goes (this one included).
void HttpServer::Impl::account(Conn& c, std::size_t bytes) {
  if (c.dropped) return;
  buffered = buffered - c.buffered + bytes;
  c.buffered = bytes;
  peakBuffered = std::max(peakBuffered, buffered);
  while (opts.maxBufferedBytes > 0 && buffered > opts.maxBufferedBytes) {
    Conn* victim = nullptr;
    for (Conn& x : conns) {
      if (x.dropped || x.stage != Stage::Waiting || x.buffered == 0) continue;
      if (victim == nullptr || x.buffered > victim->buffered) victim = &x;
    }
    if (victim == nullptr) return;
    drop(*victim);
  }
}

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted && shuttingDown) co_return;
      if (isTemporaryAcceptError(ec)) {
        pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(pause * 2, std::chrono::milliseconds(1000));
        backoff->expires_after(pause);
        error_code ignored;
        co_await backoff->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      failure = "accept: " + ec.message();
      ioc->stop();
      co_return;
    }
    pause = std::chrono::milliseconds(0);
    take(std::move(socket));
    // Whatever else waits in the backlog is taken now: one accept per turn of
    // the I/O loop would leave a newcomer waiting behind a burst of connections
    // while busy sessions take their turns.
    for (std::size_t i = 0; i < kAcceptBatch; ++i) {
      tcp::socket more = acceptor->accept(ec);
      if (ec) break;  // none waiting (or a failure the next accept meets)
      take(std::move(more));
    }
  }
}

void HttpServer::Impl::take(tcp::socket socket) {
  error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) {  // gone already
    socket.close(ec);
    return;
  }
  std::string peer = addressKey(remote.address());
  // When no room can be made the client is turned away at once: pausing
  // instead would let the listen backlog fill, and holding it would cost a
  // descriptor.
  if (!admit(peer)) {
    socket.close(ec);
    return;
  }
  // Commands that other parts start (browser openers) must not inherit the
  // connection, or it would stay open after the server closes it.
  keepFromChildren(static_cast<int>(socket.native_handle()));
  // The stream exists before its session runs, so making room can close it even
  // then (a burst of newcomers is taken in one turn).
  std::unique_ptr<beast::tcp_stream> stream;
  try {
    stream = std::make_unique<beast::tcp_stream>(std::move(socket));
  } catch (...) {
    return;
  }
  auto self = conns.insert(conns.end(), Conn{std::move(peer)});
  self->stream = stream.get();
  ++active;
  ++perAddress[self->peer];
  peakActive = std::max(peakActive, active);
  try {
    asio::co_spawn(*ioc, session(std::move(stream), self), [](std::exception_ptr) {});
  } catch (...) {
    forget(*self);
    conns.erase(self);
  }
}

asio::awaitable<void> HttpServer::Impl::lingerClose(beast::tcp_stream& stream,
                                                    beast::flat_buffer& buffer, Conn& conn) {
  conn.stage = Stage::Closing;
  buffer.clear();
  buffer.shrink_to_fit();
  account(conn, 0);
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    stream.expires_after(kLingerTime);
    std::size_t total = 0;
    while (total < kLingerBytes && !conn.dropped) {
      std::size_t n = co_await stream.async_read_some(
          asio::buffer(drain), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      total += n;
    }
  }
  stream.socket().close(ec);
}

asio::awaitable<void> HttpServer::Impl::writeReply(beast::tcp_stream& stream, Conn& conn,
                                                   HttpResponse r, unsigned version, bool head,
                                                   bool keepAlive, bool& closeAfter) {
  conn.stage = Stage::Writing;
  conn.writingSince = Clock::now();
  http::response<http::string_body> res;
  res.version(version == 10 ? 10 : 11);
  int status = r.status;
  if (status < 200 || status > 999) status = 500;
  res.result(static_cast<unsigned>(status));
  if (res.reason() == "<unknown-status>") res.reason("status code " + std::to_string(status));

  bool hasDate = false;
  for (const auto& [name, value] : r.headers) {
    if (!validHeaderName(name)) continue;
    // Framing is the server's business: its own length and connection headers.
    if (equalIgnoreCase(name, "Content-Length") || equalIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    if (equalIgnoreCase(name, "Connection")) {
      if (hasToken(value, "close")) keepAlive = false;
      continue;
    }
    if (equalIgnoreCase(name, "Date")) hasDate = true;
    res.insert(name, cleanHeaderValue(value));
  }
  if (!hasDate) res.insert(http::field::date, httpDate(std::time(nullptr)));

  bool noBody = status == 204 || status == 304;
  if (!noBody) {
    res.body() = std::move(r.body);
    res.prepare_payload();
  }
  res.keep_alive(keepAlive);
  closeAfter = !keepAlive;

  // A client that does not read its reply must not hold the connection.
  stream.expires_after(opts.writeTimeout);
  error_code ec;
  if (head || noBody) {
    http::response_serializer<http::string_body> sr{res};
    co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }
  stream.expires_never();
  if (ec) closeAfter = true;
}

// Reads and parses until the parser holds the header lines (whole: the whole
// request) or fails. The read buffer never grows past its limit, so pipelined
// input waits in the socket; firstByte bounds the wait while no byte of the
// request has come. Header lines longer than maxHeaderBytes (request line
// included) fail with header_limit: the parser takes the request line out of the
// buffer before the rest has come, so its own limit would allow more.
asio::awaitable<error_code> HttpServer::Impl::readPart(beast::tcp_stream& stream,
                                                       beast::flat_buffer& buffer,
                                                       RequestParser& parser, Conn& conn,
                                                       bool whole, Clock::time_point deadline,
                                                       Clock::time_point firstByte) {
  auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  std::size_t head = 0;  // header bytes the parser has taken
  auto held = [&] {
    const HttpRequest& r = *parser.req;
    std::size_t n = buffer.capacity() + r.body.capacity() + r.target.capacity() + r.method.capacity();
    for (const auto& [name, value] : r.headers) n += name.capacity() + value.capacity();
    return n;
  };
  error_code ec;
  for (;;) {
    if (done()) co_return error_code{};
    if (buffer.size() > 0) {
      const bool inHead = !parser.is_header_done();
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (inHead) {
        head += used;
        // Unfinished, the header lines hold every buffered byte and at least one more.
        const bool over = parser.is_header_done()
                              ? head > opts.maxHeaderBytes
                              : ec == http::error::need_more && head + buffer.size() >= opts.maxHeaderBytes;
        if (over) co_return http::error::header_limit;
      }
      if (ec && ec != http::error::need_more) co_return ec;
      bool needMore = ec == http::error::need_more;
      ec = {};
      if (used > 0) {
        account(conn, held());
        if (conn.dropped) co_return asio::error::operation_aborted;
      }
      if (!needMore && used > 0) continue;
    }
    std::size_t want = beast::read_size(buffer, 65536);
    if (want == 0) co_return http::error::buffer_overflow;
    const bool begun = buffer.size() > 0 || parser.got_some();
    stream.expires_at(begun ? deadline : std::min(firstByte, deadline));
    std::size_t n = co_await stream.async_read_some(buffer.prepare(want),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (conn.dropped) co_return asio::error::operation_aborted;
    if (ec == asio::error::eof) co_return http::error::end_of_stream;
    if (ec) co_return ec;
    account(conn, held());
    if (conn.dropped) co_return asio::error::operation_aborted;
  }
}

asio::awaitable<void> HttpServer::Impl::session(std::unique_ptr<beast::tcp_stream> owned,
                                                 ConnList::iterator self) {
  struct Leave {
    Impl* impl;
    ConnList::iterator it;
    ~Leave() {
      // Closed with its connection, not later with the frame.
      if (it->stream) it->stream->close();
      impl->forget(*it);
      impl->conns.erase(it);
    }
  } leave{this, self};
  Conn& conn = *self;
  if (conn.dropped) co_return;  // closed for another before it ran
  beast::tcp_stream& stream = *owned;
  // Holds the header lines, and pipelined input only up to that size.
  beast::flat_buffer buffer(std::max<std::size_t>(opts.maxHeaderBytes, 1));
  Clock::time_point since = Clock::now();  // the connection's start or the previous reply
  for (;;) {
    conn.stage = Stage::Waiting;
    // An idle connection holds no buffer.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    account(conn, buffer.capacity());
    if (conn.dropped) co_return;
    RequestParser parser(opts.maxBody, opts.maxHeaderBytes);

    error_code ec = co_await readPart(stream, buffer, parser, conn, false,
                                      since + opts.headerTimeout, since + opts.idleTimeout);
    if (conn.dropped) co_return;
    const bool tooLarge = ec == http::error::header_limit || ec == http::error::buffer_overflow;
    if (ec && !tooLarge && !isMalformed(ec)) co_return;  // closed, reset or timed out: just drop it

    int refuse = 0;
    if (parser.unsupportedEncoding) {
      refuse = 501;
    } else if (tooLarge) {
      refuse = 431;
    } else if (ec || parser.version < 10 || parser.version > 19 || parser.hostFields > 1 ||
               (parser.version >= 11 && parser.hostFields == 0)) {
      // Not HTTP/1.x, or not exactly one Host header where HTTP/1.1 demands it.
      refuse = 400;
    }
    if (refuse != 0) {
      bool close = true;
      std::string text = refuse == 431   ? "431 Request Header Fields Too Large"
                         : refuse == 501 ? "501 Not Implemented"
                                         : "400 Bad Request";
      co_await writeReply(stream, conn, plainError(refuse, text), 11, false, false, close);
      co_await lingerClose(stream, buffer, conn);
      co_return;
    }

    std::shared_ptr<HttpRequest> req = parser.req;
    unsigned version = static_cast<unsigned>(parser.version);
    bool head = parser.verb == http::verb::head;
    std::string rawPath;
    splitTarget(req->target, rawPath, req->rawQuery);
    if (!unescapePath(rawPath, req->path)) req->path = rawPath;

    if (opts.precheck) {
      std::optional<HttpResponse> early;
      try {
        early = opts.precheck(*req);
      } catch (...) {
        early = plainError(500, "Internal Server Error");
      }
      if (early) {
        // An unread body cannot be skipped reliably, so the connection ends.
        bool close = false;
        co_await writeReply(stream, conn, std::move(*early), version, head,
                            parser.keep_alive() && parser.is_done(), close);
        if (close || conn.dropped) {
          co_await lingerClose(stream, buffer, conn);
          co_return;
        }
        since = Clock::now();
        continue;
      }
    }

    if (!parser.is_done()) {
      // The body has its own deadline: a client that sends it byte by byte must
      // not hold the connection (and its descriptor) for long.
      conn.stage = Stage::Body;
      const auto bodyDeadline = Clock::now() + opts.bodyTimeout;
      const HttpRequest& r = *req;
      if (parser.version >= 11 && hasToken(r.header("Expect"), "100-continue")) {
        stream.expires_at(bodyDeadline);
        http::response<http::empty_body> cont{http::status::continue_, 11};
        co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      ec = co_await readPart(stream, buffer, parser, conn, true, bodyDeadline, bodyDeadline);
      stream.expires_never();
      if (conn.dropped) co_return;
      if (ec && !parser.truncated) {
        if (!isMalformed(ec) && ec != http::error::buffer_overflow) co_return;  // closed, reset or too slow
        bool close = true;
        co_await writeReply(stream, conn, plainError(400, "400 Bad Request"), 11, false, false, close);
        co_await lingerClose(stream, buffer, conn);
        co_return;
      }
    }

    req->bodyTruncated = parser.truncated;
    // The rest of a cut body is never read, so the connection cannot go on.
    bool keepAlive = parser.keep_alive() && !parser.truncated;

    // Hand the request over and wait for its reply, which may come from any thread.
    conn.stage = Stage::Handling;
    auto exchange = std::make_shared<Exchange>();
    {
      auto pending = std::make_shared<PendingReply>(gate, exchange);
      HttpReply reply = [pending](HttpResponse r) { pending->deliver(std::move(r)); };
      try {
        handler(std::shared_ptr<const HttpRequest>(req), std::move(reply));
      } catch (...) {
        pending->deliver(plainError(500, "Internal Server Error"));
      }
    }
    if (!exchange->response) {
      asio::steady_timer wake(*ioc);
      struct Unhook {
        Exchange& ex;
        ~Unhook() { ex.wake = nullptr; }
      } unhook{*exchange};
      exchange->wake = &wake;
      while (!exchange->response) {
        wake.expires_at(asio::steady_timer::time_point::max());
        error_code ignored;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
    }

    bool close = false;
    co_await writeReply(stream, conn, std::move(*exchange->response), version, head, keepAlive, close);
    if (close || conn.dropped) {
      co_await lingerClose(stream, buffer, conn);
      co_return;
    }
    since = Clock::now();
  }
}

HttpServer::HttpServer(int listenFd, HttpHandler handler, Options opts)
    : impl_(std::make_unique<Impl>(listenFd, std::move(handler), opts)) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::run() {
  Impl& s = *impl_;
  if (!s.failure.empty()) return s.failure;
  try {
    asio::co_spawn(*s.ioc, s.acceptLoop(), [&s](std::exception_ptr e) {
      if (!e || !s.failure.empty()) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        s.failure = std::string("accept: ") + x.what();
      } catch (...) {
        s.failure = "accept: unknown failure";
      }
      s.ioc->stop();
    });
  } catch (const std::exception& x) {
    return x.what();
  }
  for (;;) {
    try {
      s.ioc->run();
      break;
    } catch (...) {
      // Nothing is expected to escape a session; keep serving if it did.
    }
  }
  return s.failure;
}

void HttpServer::stop() { impl_->ioc->stop(); }

}  // namespace zd
