// The local print API: lets the point-of-sale page print and open the cash
// drawer through the bridge while the internet is down. Two instances of one
// handler: the LAN listener (all interfaces, port 9181 by default) and the
// loopback instance inside the control server (which also demands hostOK).
//
// Every request reads the configuration afresh (getConfig) and holds no lock
// while it renders or delivers; delivery runs off the I/O thread. All functions
// are thread-safe.
#pragma once

#include <memory>
#include <string>

#include "config.h"
#include "support/http_server.h"
#include "support/json.h"

namespace zd {

// Limits of a print request: the body is read through the first, the receipt
// text may not be longer than the second.
inline constexpr std::size_t kLokaalBodyLimit = 65536;
inline constexpr std::size_t kLokaalTextLimit = 32768;
// Connections the LAN listener holds from one client address at once.
inline constexpr std::size_t kLanPerAddressCap = 8;

// Runs the LAN listener, holding at most maxConnections connections at once,
// until the process ends; returns at once when it is switched off ("uit") or
// cannot be opened.
void serveLAN(std::size_t maxConnections);
// Starts serveLAN on a thread of its own.
void startLAN(std::size_t maxConnections);
// Opens the LAN listener on a setting such as ":9181" and writes the process log
// line for the outcome. Returns the listening socket, or -1 when the setting is
// "uit" or the listener cannot be opened.
int openLAN(const std::string& setting);
// The LAN instance's HTTP server on an open listener: 10 s for a request's header
// lines (16 KiB at most), 10 s for its body, 10 s to take a reply, 5 s idle,
// kLanPerAddressCap connections per client address, the precheck of
// lokaalPrecheck(true).
std::unique_ptr<HttpServer> lanServer(int listenFd, std::size_t maxConnections);

// One instance of the request handler; lan is true for the LAN listener's
// instance, false for the control server's (which also runs the loopback Host test).
HttpHandler lokaalHandler(bool lan);
// The same instance's answers that the header lines alone decide (403 for path,
// Host and Origin, 204 for a preflight, 401 for the key), for the server to send
// before reading a body; the handler gives the same answers.
HttpPrecheck lokaalPrecheck(bool lan);

// The body of a print request.
struct LokaalJob {
  int64_t Printer = 0;
  std::string Text;
  int64_t Copies = 0;
  bool Lade = false;
};
// Decodes a print request body (already cut to the body limit): the first JSON
// value, keys matched without regard to case, wrong types refused.
Error decodeLokaalJob(std::string_view body, LokaalJob& job);

// The local key for a token: 64 lower-case hex digits; empty for an empty token.
std::string lokaalKey(const std::string& token);
// "scheme://host[:port]" of an address; empty when it does not parse or lacks
// a scheme or host.
std::string originOf(const std::string& address);
// Whether an Origin value is the backoffice's or the point-of-sale's origin.
bool originOK(const std::string& origin, const Config& c);
// The Host test of both instances: "localhost" or an IP address (no names).
bool hostIsIP(const HttpRequest& r);
// The loopback Host test: the Host header's host is "127.0.0.1" or "localhost".
bool loopbackHostOK(const HttpRequest& r);
// A JSON reply: "Content-Type: application/json", status, value + "\n".
void jsonOut(HttpResponse& w, int status, const Json& value);

}  // namespace zd
