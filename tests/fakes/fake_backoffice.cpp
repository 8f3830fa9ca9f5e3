/*
 * Serves HTTP/1.1 over plain TCP or TLS, scripted per path by the test. For each accepted
 * connection the listener calls serve(), which parses requests one after another, stores each in
 * requests_ under mu_, wakes cv_ for waitFor/waitForTotal, and then picks a reply in replyFor: a
 * handler first, then a queued one-shot reply, then a default, then the fallback. The exchange
 * goes to the contract record before the reply is written, with its optional delays, hang-up or
 * close. stop() sets stopping_, which plain connections poll and sleepFor checks, so blocked
 * serve() calls end.
 */
#include "fakes/fake_backoffice.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "fakes/contract_record.h"
#include "fakes/fake_backoffice_tls.h"
#include "support/sock.h"
#include "support/sys.h"

namespace zd::fakes {

namespace {

// Limit for a single line while no newline has arrived and for the summed header lines; above it
// the connection is dropped.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// ASCII case-blind compare, used both for header names and for values such as "chunked" or
// "close".
bool iequal(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Only spaces and tabs are trimmed; a value made only of them becomes "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// One accepted connection, plain or TLS.
struct FakeBackoffice::Conn {
  int fd = -1;
  std::unique_ptr<TlsSession> tls;
  // It can hold the start of a pipelined next request, which the next line() call uses.
  std::string buf;  // bytes read but not yet used
  const std::atomic<bool>* stopping = nullptr;

  // A plain connection waits in short steps, so stop() ends it on every
  // system: a call blocked in recv or send is not woken by the listener's
  // shutdown everywhere (not under Wine). TLS (POSIX only) blocks in the call.
  bool ready(short event) const {
    // Returns false once stopping_ is set, which is noticed within about 50 ms; a poll timeout (0)
    // loops again.
    while (!stopping->load()) {
      int r = zd::pollSocket(fd, event, 50);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  // Reads more bytes into buf; false on end or error.
  bool fill() {
    // One read takes at most 16 KiB.
    char tmp[16384];
    long n;
    if (tls) {
      n = tls->read(tmp, sizeof tmp);
    } else {
      if (!ready(POLLIN)) return false;
      n = zd::recvSome(fd, tmp, sizeof tmp);
    }
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  bool write(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      long n;
      // Sends at most 64 KiB per call.
      size_t chunk = std::min<size_t>(data.size() - off, 1 << 16);
      if (tls) {
        n = tls->write(data.data() + off, chunk);
      } else {
        if (!ready(POLLOUT)) return false;
        // A partial send only advances off; would-block and EINTR go back to polling.
        n = zd::sendNoSignal(fd, data.data() + off, chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      }
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one line ending in CRLF (or LF) without the line end; false on end.
  bool line(std::string& out, size_t limit) {
    for (;;) {
      size_t p = buf.find('\n');
      if (p != std::string::npos) {
        out = buf.substr(0, p);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        buf.erase(0, p + 1);
        return true;
      }
      // The limit applies only while no newline is buffered; a longer unterminated line gives
      // false.
      if (buf.size() > limit || !fill()) return false;
    }
  }

  // fill() may read past n; the rest stays in buf for the next request.
  bool exact(size_t n, std::string& out) {
    while (buf.size() < n)
      if (!fill()) return false;
    out = buf.substr(0, n);
    buf.erase(0, n);
    return true;
  }
};

// The first match wins; an absent header and an empty one both give "", which hasHeader tells
// apart.
std::string Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return "";
}

bool Request::hasHeader(const std::string& name) const { return headerCount(name) > 0; }

int Request::headerCount(const std::string& name) const {
  int n = 0;
  for (const auto& h : headers)
    if (iequal(h.first, name)) n++;
  return n;
}

namespace {
Reply typed(int status, const char* contentType, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", contentType}};
  r.body = std::move(body);
  return r;
}
}  // namespace

Reply Reply::json(int status, std::string body) {
  return typed(status, "application/json; charset=UTF-8", std::move(body));
}

Reply Reply::html(int status, std::string body) { return typed(status, "text/html; charset=utf-8", std::move(body)); }

Reply Reply::text(int status, std::string body) { return typed(status, "text/plain; charset=utf-8", std::move(body)); }

// A redirect has no body, and serve() adds "Content-Length: 0".
Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

// The listener is created last, so serve() can only run once fallback_ and tlsServer_ are set.
FakeBackoffice::FakeBackoffice(bool tls, std::string host) : tls_(tls) {
  fallback_ = [](const Request&) {
    return Reply::html(404, "<!doctype html><html><body><h1>Not Found</h1></body></html>");
  };
  if (tls_) {
    tlsServer_ = makeTlsServer();
    certPem_ = tlsServer_->certPem();
  }
  listener_ = std::make_unique<TcpListener>([this](int fd) { serve(fd); }, std::move(host));
}

FakeBackoffice::~FakeBackoffice() { stop(); }

bool FakeBackoffice::tlsAvailable() { return tlsServerAvailable(); }

void FakeBackoffice::stop() {
  // The flag is set before the listener stops, so connections waiting in ready() or sleepFor see
  // it and return.
  stopping_ = true;
  cv_.notify_all();
  if (listener_) listener_->stop();
}

int FakeBackoffice::port() const { return listener_->port(); }

std::string FakeBackoffice::url() const {
  return std::string(tls_ ? "https" : "http") + "://" + listener_->host() + ":" + std::to_string(port());
}

std::string FakeBackoffice::localhostUrl() const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port());
}

// e.g. api("jobs") gives "/wp-json/kovra-printen/v1/jobs".
std::string FakeBackoffice::api(const std::string& endpoint) {
  return "/wp-json/kovra-printen/v1/" + endpoint;
}

void FakeBackoffice::setDefault(const std::string& path, Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  defaults_[path] = std::move(r);
}

// Each queued reply is used once and in order: after two pushes, the third request to the path
// gets the default or fallback.
void FakeBackoffice::push(const std::string& path, Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  queues_[path].push_back(std::move(r));
}

// A handler for a path takes precedence over its queue and default.
void FakeBackoffice::setHandler(const std::string& path, Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  handlers_[path] = std::move(h);
}

void FakeBackoffice::setFallback(Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  fallback_ = std::move(h);
}

void FakeBackoffice::servePage(const std::string& path, const std::string& contentType,
                               std::string body) {
  Reply r;
  r.headers = {{"Content-Type", contentType}};
  r.body = std::move(body);
  setDefault(path, std::move(r));
}

// The fallback is kept.
void FakeBackoffice::clearScript(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  defaults_.erase(path);
  queues_.erase(path);
  handlers_.erase(path);
}

std::vector<Request> FakeBackoffice::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<Request> FakeBackoffice::requests(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

size_t FakeBackoffice::count(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const Request& r) { return r.path == path; }));
}

size_t FakeBackoffice::total() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_.size();
}

void FakeBackoffice::clearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

// Matches only the path without the query; false if fewer than n requests arrived before the
// timeout.
bool FakeBackoffice::waitFor(const std::string& path, size_t n,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Request& r) { return r.path == path; })) >=
           n;
  });
}

bool FakeBackoffice::waitForTotal(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

int FakeBackoffice::connections() const { return listener_ ? listener_->accepted() : 0; }

// Sleeps in steps of at most 10 ms; false when stop() came first, and the caller then drops the
// connection.
bool FakeBackoffice::sleepFor(std::chrono::milliseconds d) const {
  auto end = std::chrono::steady_clock::now() + d;
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        end - now, std::chrono::milliseconds(10)));
  }
  return false;
}

// The handler is copied and called outside mu_, so it may call push or setDefault, which lock mu_,
// without deadlock; queued and default replies are returned under the lock, and a default is
// copied so it can be used again.
Reply FakeBackoffice::replyFor(const Request& req) {
  Handler h;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto hi = handlers_.find(req.path);
    if (hi != handlers_.end()) {
      h = hi->second;
    } else {
      auto qi = queues_.find(req.path);
      if (qi != queues_.end() && !qi->second.empty()) {
        Reply r = std::move(qi->second.front());
        qi->second.erase(qi->second.begin());
        return r;
      }
      auto di = defaults_.find(req.path);
      if (di != defaults_.end()) return di->second;
      h = fallback_;
    }
  }
  return h(req);
}

void FakeBackoffice::serve(int fd) {
  Conn c;
  c.fd = fd;
  c.stopping = &stopping_;
  // Stored in each request, so tests can tell which requests shared one connection.
  int connNo = ++connCounter_;
  if (tls_) {
    c.tls = tlsServer_->accept(fd);
    // A failed handshake ends the connection before any request.
    if (!c.tls) return;
  }
  for (;;) {
    if (stopping_) break;
    Request req;
    req.connection = connNo;
    std::string line;
    // Request line (blank lines before it are tolerated).
    do {
      if (!c.line(line, kMaxHeaderBytes)) goto done;
    } while (line.empty());
    {
      // Splits on the first and last space: "GET /a?b=1 HTTP/1.1" gives method GET, target
      // "/a?b=1", version HTTP/1.1, path "/a", query "b=1"; a line with a single space is dropped.
      size_t s1 = line.find(' ');
      size_t s2 = line.rfind(' ');
      if (s1 == std::string::npos || s2 == s1) goto done;
      req.method = line.substr(0, s1);
      req.target = line.substr(s1 + 1, s2 - s1 - 1);
      req.version = line.substr(s2 + 1);
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
    }
    {
      size_t headerBytes = 0;
      for (;;) {
        if (!c.line(line, kMaxHeaderBytes)) goto done;
        if (line.empty()) break;
        // Counts line contents only, without the line ends.
        headerBytes += line.size();
        if (headerBytes > kMaxHeaderBytes) goto done;
        size_t colon = line.find(':');
        if (colon == std::string::npos) goto done;
        req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
      }
    }
    // A client that waits for the go-ahead before its body gets it at once.
    if (iequal(req.header("Expect"), "100-continue") && !c.write("HTTP/1.1 100 Continue\r\n\r\n"))
      goto done;
    if (iequal(req.header("Transfer-Encoding"), "chunked")) {
      req.chunked = true;
      for (;;) {
        if (!c.line(line, kMaxHeaderBytes)) goto done;
        // Hex size; e.g. "1a" is 26 bytes, and anything after the digits, such as ";ext", is
        // ignored. A line that does not parse gives 0 and is taken as the last chunk.
        size_t n = std::strtoul(line.c_str(), nullptr, 16);
        if (n == 0) {
          // Trailer lines up to the empty one.
          do {
            if (!c.line(line, kMaxHeaderBytes)) goto done;
          } while (!line.empty());
          break;
        }
        std::string part;
        if (!c.exact(n, part)) goto done;
        req.body += part;
        // Consumes the line end after the chunk data.
        if (!c.line(line, kMaxHeaderBytes)) goto done;
      }
    } else if (req.hasHeader("Content-Length")) {
      // A value that does not parse gives 0 and an empty body.
      size_t n = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
      if (!c.exact(n, req.body)) goto done;
    }
    {
      // Stored before the reply is chosen, so waiters see the request even when the reply is
      // delayed or the connection hangs up.
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
    }
    cv_.notify_all();

    Reply r = replyFor(req);
    // A hang-up is recorded with status 0, meaning no reply.
    recordExchange({"backoffice", req.method, req.target, req.headers, req.body, r.hangUp ? 0 : r.status, r.headers,
                    r.body, r.offContract, ""});
    // The delay comes before the status line; a stop during it closes the connection without a
    // reply.
    if (r.delay.count() > 0 && !sleepFor(r.delay)) break;
    if (r.hangUp) break;
    // For these replies no Content-Length is added and no body is sent; HEAD still gets the
    // headers.
    bool noBody = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200) ||
                  req.method == "HEAD";
    bool hasLength = false;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers) {
      if (iequal(k, "Content-Length")) hasLength = true;
      head += k + ": " + v + "\r\n";
    }
    // e.g. a body "{}" gives "Content-Length: 2" unless the script set its own.
    if (!hasLength && !noBody) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    // HTTP/1.0 closes unless it asked for keep-alive; HTTP/1.1 closes only on request or when
    // r.close is set.
    bool closeAfter = r.close || iequal(req.header("Connection"), "close") ||
                      (req.version == "HTTP/1.0" && !iequal(req.header("Connection"), "keep-alive"));
    if (closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    if (!c.write(head)) break;
    if (!noBody) {
      // bodyDelay splits the head from the body, so clients see a partial reply.
      if (r.bodyDelay.count() > 0 && !sleepFor(r.bodyDelay)) break;
      if (!c.write(r.body)) break;
    }
    // Otherwise the loop reads the next request on the same connection.
    if (closeAfter) break;
  }
done:
  // c's TLS session, if any, ends with c.
  return;
}

}  // namespace zd::fakes
