// A small HTTP/1.1 server on one I/O thread. Each connection must deliver a
// request's header lines within headerTimeout (counted from the connection's
// start or the previous reply), start it within idleTimeout, deliver its body
// within bodyTimeout after the header lines, and take each reply within
// writeTimeout; the handler itself may take as long as it needs. A connection
// reads its next (pipelined) request only after the previous reply was
// written, and its read buffer never holds more than maxHeaderBytes.
//
// Admission is fair between client addresses: at most maxConnections at once,
// and at most maxPerAddress from one address. A newcomer at a full address, or
// at a full server, closes the oldest connection that is idle or still in its
// header lines (of its own address, or of the address that holds the most
// connections) instead of being turned away; only when no such connection
// exists, a connection that has been writing one reply for longer than
// stalledWrite (a reader that does not take the bytes) may go instead; else
// the newcomer is closed at once. A connection whose request is being handled
// (a delivery) is never closed for another. When all buffered request
// bytes of the server pass maxBufferedBytes, the connection in its header lines
// that holds the most of them is dropped. Once a burst of connections has
// mostly gone, the memory it freed is handed back to the system
// (releaseFreeMemory). Idle and slow clients cost no thread.
//
// An optional precheck sees each request before its body is read and may answer
// it at once (a refusal that the header lines already decide).
// The handler is called on the I/O thread and must not block:
// a handler that calls out (a printer, the backoffice) hands its work to
// runOffLoop and calls the reply from there. Reply may be called from any thread,
// exactly once; later calls are ignored, a reply dropped uncalled answers 500,
// and a reply that arrives after the server is gone is ignored.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zd {

struct HttpRequest {
  std::string method;
  std::string target;    // as sent
  std::string path;      // decoded, without query
  std::string rawQuery;  // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;      // at most the server's maxBody bytes
  bool bodyTruncated = false;

  // The first value of a header (name compared without case), empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  // Replaces an earlier value of the header, else appends it.
  void set(std::string_view name, std::string value);
  std::string get(std::string_view name) const;
};

// Plain-text error reply: the status, "text/plain; charset=utf-8", nosniff, text + "\n".
HttpResponse plainError(int status, std::string text);
// The reply with "Connection: close": the connection ends after it. For
// refusals of the client itself (a wrong key, Origin or Host), so a client
// refused again and again on one connection holds no place for long.
HttpResponse closing(HttpResponse r);

using HttpReply = std::function<void(HttpResponse)>;
using HttpHandler = std::function<void(std::shared_ptr<const HttpRequest>, HttpReply)>;
// Called on the I/O thread with a request whose body is not read yet (body empty);
// must not block. A reply it returns is sent instead of calling the handler, and
// the unread body is never read (the connection then closes after the reply).
using HttpPrecheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// Runs work on a thread of its own (for handlers that may block).
void runOffLoop(std::function<void()> work);

class HttpServer {
 public:
  struct Options {
    // Header lines, counted from the connection's start or the previous reply.
    std::chrono::milliseconds headerTimeout{10000};
    // The first byte of a request, counted the same way: how long a new or
    // kept-alive connection may sit idle (headerTimeout still applies).
    std::chrono::milliseconds idleTimeout{10000};
    // The body, counted from the end of the header lines.
    std::chrono::milliseconds bodyTimeout{10000};
    // Each reply, counted from its first byte; a client that does not take it
    // in time is dropped.
    std::chrono::milliseconds writeTimeout{10000};
    std::size_t maxBody = 10u << 20;  // the rest of a larger body is not read
    // The request line and header lines together; larger ones answer 431.
    std::size_t maxHeaderBytes = 64u << 10;
    // Connections held at once (0: no cap), and from one client address (0: no cap).
    std::size_t maxConnections = 2048;
    std::size_t maxPerAddress = 0;
    // A reply still being written after this may be closed for a newcomer.
    std::chrono::milliseconds stalledWrite{2000};
    // All request bytes the server buffers at once (read buffers, header lines
    // and bodies being read). Both of the bridge's servers together stay well
    // inside its 64 MiB goal under a flood.
    std::size_t maxBufferedBytes = 8u << 20;
    HttpPrecheck precheck;  // optional
  };

  // Takes ownership of a listening socket.
  HttpServer(int listenFd, HttpHandler handler, Options opts);
  // Only after run() has returned (or was never called).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves on the calling thread until the listener fails or stop() is called.
  // Returns the failure's text (empty after stop()).
  std::string run();
  // Ends run(); callable from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zd
