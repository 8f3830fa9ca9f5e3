// A fake backoffice: a small HTTP/1.1 server on 127.0.0.1 (ephemeral port), in
// plain HTTP or in HTTPS with a self-signed certificate made at start (not in
// the Windows build: tlsAvailable()). It
// records every request (method, target, headers, body) and answers from a
// script per path: a handler, else a queue of one-shot replies, else a default
// reply for that path, else the fallback (404 HTML unless replaced).
// Replies can be delayed, cut short, redirected, huge or HTML, so every test of
// the bridge's backoffice side can use it. One thread per connection,
// keep-alive supported. Thread-safe: tests script and inspect it while the
// bridge is talking to it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_backoffice_tls.h"
#include "fakes/tcp_listener.h"

namespace zd::fakes {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // without the "?"
  std::string version; // "HTTP/1.1"
  Headers headers;     // in the order sent, names as sent
  std::string body;    // de-chunked when sent chunked
  bool chunked = false;
  int connection = 0;  // number of the connection it came on (1, 2, ...)

  // The first value of a header (name compared without regard to case), or "".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // Number of header lines with this name.
  int headerCount(const std::string& name) const;
};

struct Reply {
  int status = 200;
  Headers headers;  // Content-Length is added unless given; nothing else is
  std::string body;
  // Waits this long before answering (the wait ends early when the server stops).
  std::chrono::milliseconds delay{0};
  // Sends the status line and headers, then waits bodyDelay before the body.
  std::chrono::milliseconds bodyDelay{0};
  // Closes the connection instead of answering.
  bool hangUp = false;
  // Closes the connection after this reply.
  bool close = false;
  // Breaks the documented contract on purpose (a test of the bridge's defences),
  // so the contract check looks at the request only (fakes/contract_record.h).
  bool offContract = false;
  Reply outsideContract() const {
    Reply r = *this;
    r.offContract = true;
    return r;
  }

  // status with a JSON body and "Content-Type: application/json".
  static Reply json(int status, std::string body);
  // status with an HTML body and "Content-Type: text/html; charset=utf-8".
  static Reply html(int status, std::string body);
  // status with a plain-text body.
  static Reply text(int status, std::string body);
  // A redirect (301, 302, 303, 307, 308) to location, which may be relative.
  static Reply redirect(int status, std::string location);
  // Status without a body (e.g. 204).
  static Reply empty(int status);
};

class FakeBackoffice {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // tls: serve HTTPS with a fresh self-signed certificate for 127.0.0.1 and
  // localhost (throws std::runtime_error where tlsAvailable() is false).
  // host: the loopback address to listen on (another one, such as 127.0.0.2,
  // stands for a second machine).
  explicit FakeBackoffice(bool tls = false, std::string host = "127.0.0.1");
  ~FakeBackoffice();
  FakeBackoffice(const FakeBackoffice&) = delete;
  FakeBackoffice& operator=(const FakeBackoffice&) = delete;

  // Whether this build's fake can serve HTTPS: it needs OpenSSL, which the
  // Windows build has not. A test of HTTPS skips with this reason there.
  static bool tlsAvailable();
  static constexpr const char* kNoTlsReason =
      "the fake backoffice's TLS needs OpenSSL, which the Windows build has not; the hosted workflow checks "
      "the program's TLS on Windows";

  // "http://HOST:PORT" or "https://HOST:PORT" (HOST: 127.0.0.1 unless given): the backoffice address.
  std::string url() const;
  // The same with "localhost" as host (a second host name for the same server).
  std::string localhostUrl() const;
  int port() const;
  bool tls() const { return tls_; }
  // The self-signed certificate (PEM) when serving HTTPS.
  const std::string& certPem() const { return certPem_; }

  // The full path of a backoffice endpoint: "/wp-json/kovra-printen/v1/" + endpoint.
  static std::string api(const std::string& endpoint);

  // Scripting, keyed by exact path (query not included).
  void setDefault(const std::string& path, Reply r);
  void push(const std::string& path, Reply r);
  void setHandler(const std::string& path, Handler h);
  // For paths without any script; the default is 404 with a small HTML page.
  void setFallback(Handler h);
  // Serves a fixed page at path (status 200).
  void servePage(const std::string& path, const std::string& contentType, std::string body);
  // Removes all scripts of path.
  void clearScript(const std::string& path);

  // Every request so far, in arrival order.
  std::vector<Request> requests() const;
  // The requests to one path.
  std::vector<Request> requests(const std::string& path) const;
  size_t count(const std::string& path) const;
  size_t total() const;
  // Forgets the recorded requests.
  void clearRequests();
  // Waits until at least n requests to path have arrived; false on timeout.
  bool waitFor(const std::string& path, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least n requests in total have arrived; false on timeout.
  bool waitForTotal(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far (TLS handshakes that failed included).
  int connections() const;

  // Stops serving; waits for the connection threads. Also done by the destructor.
  void stop();

 private:
  struct Conn;
  void serve(int fd);
  Reply replyFor(const Request& req);
  bool sleepFor(std::chrono::milliseconds d) const;

  bool tls_;
  std::string certPem_;
  std::unique_ptr<TlsServer> tlsServer_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connCounter_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
  std::map<std::string, Reply> defaults_;
  std::map<std::string, std::vector<Reply>> queues_;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;

  std::unique_ptr<TcpListener> listener_;
};

}  // namespace zd::fakes
