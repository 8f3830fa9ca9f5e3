#include "lokaal.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "escpos.h"
#include "support/crypto.h"
#include "printer.h"
#include "support/log.h"
#include "support/net.h"
#include "support/text.h"
#include "support/url.h"
#include "worker.h"

namespace zd {
namespace {

constexpr std::string_view kKeyLabel = ZENDOOR_LOCAL_KEY_LABEL;
static_assert(kKeyLabel.size() == 19, "the local key label is 19 bytes");

// A client's time for a request's header lines, again for its body, and again
// to take a reply.
constexpr std::chrono::milliseconds kRequestTimeout{10000};
// How long a connection may sit idle before (or between) requests: short, as
// shop Wi-Fi is shared with customers' devices.
constexpr std::chrono::milliseconds kLanIdleTimeout{5000};
// The request line and header lines of one request; a browser sends about 1 KiB.
constexpr std::size_t kLanHeaderLimit = 16u << 10;

Json failure(const char* message) {
  Json v = Json::object();
  v["message"] = message;
  v["ok"] = false;
  return v;
}

// Members in byte order of their keys: "ok", "printers", "version".
Json statusReply(const Config& c) {
  Json ids = Json::array();
  for (const auto& p : c.Printers) ids.push_back(p.id);
  Json v = Json::object();
  v["ok"] = true;
  v["printers"] = std::move(ids);
  v["version"] = version;
  return v;
}

void setCorsHeaders(HttpResponse& w, const HttpRequest& r, const std::string& origin) {
  w.set("Access-Control-Allow-Origin", origin);
  w.set("Vary", "Origin");
  w.set("Access-Control-Allow-Methods", "GET, POST");
  w.set("Access-Control-Allow-Headers", "Content-Type, X-Lokaal-Key");
  w.set("Access-Control-Max-Age", "600");
  if (!r.header("Access-Control-Request-Private-Network").empty())
    w.set("Access-Control-Allow-Private-Network", "true");
  w.set("Cache-Control", "no-store");
}

// Renders and delivers one receipt; blocks for as long as the printer takes.
void printJob(const ApiPrinter& printer, const LokaalJob& job, HttpResponse w, const HttpReply& reply) {
  std::string data = escpos(job.Text, job.Copies, printer.brand, job.Lade);
  Error err = sendJob(printer, data);
  notePrinterOutcome(printer.id, err);
  if (err) {
    addLog(false, clipText(printer.name) + " (offline): " + clipText(err.text()));
    Json v = Json::object();
    v["message"] = err.text();
    v["ok"] = false;
    jsonOut(w, 502, v);
    reply(std::move(w));
    return;
  }
  const bool visible = !trimSpace(job.Text).empty();
  addLog(true,
         clipText(printer.name) + ": " + (visible ? "bon geprint zonder internet" : "lade geopend zonder internet"));
  Json v = Json::object();
  v["ok"] = true;
  jsonOut(w, 200, v);
  reply(std::move(w));
}

void handlePrint(const HttpRequest& r, const Config& c, HttpResponse w, HttpReply reply) {
  LokaalJob job;
  std::string_view body = r.body;
  if (body.size() > kLokaalBodyLimit) body = body.substr(0, kLokaalBodyLimit);
  if (decodeLokaalJob(body, job) || job.Text.size() > kLokaalTextLimit) {
    jsonOut(w, 400, failure("bon klopt niet"));
    reply(std::move(w));
    return;
  }
  const ApiPrinter* found = nullptr;
  for (const auto& p : c.Printers)
    if (p.id == job.Printer) found = &p;  // the last one wins
  if (!found) {
    jsonOut(w, 404, failure("printer onbekend op deze zendoor"));
    reply(std::move(w));
    return;
  }
  // Delivery blocks (connect, paper query, write): never on the I/O thread.
  runOffLoop([printer = *found, job = std::move(job), w = std::move(w), reply = std::move(reply)]() mutable {
    printJob(printer, job, std::move(w), reply);
  });
}

// The checks that the header lines decide, in their fixed order: path, Host,
// loopback Host, Origin, preflight, key. Returns their reply, or nothing when the
// request goes on (w then carries the CORS headers).
std::optional<HttpResponse> screen(bool lan, const HttpRequest& r, const Config& c, HttpResponse& w) {
  // Refusals end the connection: a client that is refused keeps no place.
  if (!startsWith(r.path, "/lokaal/") || !hostIsIP(r) || (!lan && !loopbackHostOK(r))) {
    return closing(plainError(403, "Niet toegestaan"));
  }
  std::string origin = r.header("Origin");
  if (!originOK(origin, c)) return closing(plainError(403, "Niet toegestaan"));

  setCorsHeaders(w, r, origin);
  if (r.method == "OPTIONS") {
    w.status = 204;
    return std::move(w);
  }
  std::string key = lokaalKey(c.Token);
  if (key.empty() || !constantTimeEqual(key, r.header("X-Lokaal-Key"))) {
    jsonOut(w, 401, failure("sleutel klopt niet"));
    return closing(std::move(w));
  }
  return std::nullopt;
}

void handle(bool lan, const HttpRequest& r, HttpReply reply) {
  Config c = getConfig();
  HttpResponse w;
  if (std::optional<HttpResponse> early = screen(lan, r, c, w)) return reply(std::move(*early));
  if (r.path == "/lokaal/status" && r.method == "GET") {
    jsonOut(w, 200, statusReply(c));
    return reply(std::move(w));
  }
  if (r.path == "/lokaal/print" && r.method == "POST")
    return handlePrint(r, c, std::move(w), std::move(reply));
  Json v = Json::object();
  v["ok"] = false;
  jsonOut(w, 404, v);
  reply(std::move(w));
}

}  // namespace

Error decodeLokaalJob(std::string_view body, LokaalJob& job) {
  Json v;
  if (Error e = jsonParseFirst(body, v)) return e;
  job = LokaalJob{};
  // A null value decodes to a job with every field at zero.
  if (v.is_null()) return {};
  JsonFields f;
  f.i64("printer", job.Printer).str("text", job.Text).i64("copies", job.Copies).boolean("lade", job.Lade);
  return f.decode(v, true);
}

std::string lokaalKey(const std::string& token) {
  if (token.empty()) return {};
  const Sha256Digest digest = sha256(token);
  const std::string hexKey = hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  const Sha256Digest mac = hmacSha256(hexKey, kKeyLabel);
  return hexLower(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string originOf(const std::string& address) {
  // "scheme:///path" has no host; the URL parser would take the path for one.
  size_t sep = address.find("://");
  if (sep != std::string::npos && address.compare(sep + 3, 1, "/") == 0) return {};
  std::optional<Url> u = parseUrl(address);
  if (!u || u->scheme.empty() || u->host.empty()) return {};
  return toLowerAscii(u->scheme) + "://" + u->hostPort();
}

bool originOK(const std::string& origin, const Config& c) {
  if (origin.empty()) return false;
  for (const std::string* address : {&c.Server, &c.KassaURL}) {
    std::string o = originOf(*address);
    if (!o.empty() && equalFold(o, origin)) return true;
  }
  return false;
}

bool hostIsIP(const HttpRequest& r) {
  std::string host = hostOfHostHeader(r.header("Host"));
  if (host == "localhost") return true;
  std::string_view h = host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return parseIPv4(h).has_value() || isIPv6Text(h);
}

bool loopbackHostOK(const HttpRequest& r) {
  std::string host = hostOfHostHeader(r.header("Host"));
  return host == "127.0.0.1" || host == "localhost";
}

void jsonOut(HttpResponse& w, int status, const Json& value) {
  w.set("Content-Type", "application/json");
  w.status = status;
  w.body = jsonCompact(value) + "\n";
}

HttpHandler lokaalHandler(bool lan) {
  return [lan](std::shared_ptr<const HttpRequest> r, HttpReply reply) { handle(lan, *r, std::move(reply)); };
}

HttpPrecheck lokaalPrecheck(bool lan) {
  return [lan](const HttpRequest& r) {
    HttpResponse w;
    return screen(lan, r, getConfig(), w);
  };
}

int openLAN(const std::string& setting) {
  if (setting == "uit") return -1;
  std::string err;
  int fd = listenTcp(setting, &err);
  if (fd < 0) {
    logf("Offline printen via het netwerk lukt niet: {}", err);
    return -1;
  }
  logf("Offline printen via het netwerk op {}", setting);
  return fd;
}

std::unique_ptr<HttpServer> lanServer(int listenFd, std::size_t maxConnections) {
  HttpServer::Options opts;
  opts.headerTimeout = kRequestTimeout;
  opts.idleTimeout = kLanIdleTimeout;
  opts.bodyTimeout = kRequestTimeout;
  opts.writeTimeout = kRequestTimeout;
  // Only the print request reads a body, and only this much of it.
  opts.maxBody = kLokaalBodyLimit;
  opts.maxHeaderBytes = kLanHeaderLimit;
  opts.maxConnections = maxConnections;
  // One device on the shop network cannot hold the point-of-sale's place.
  opts.maxPerAddress = kLanPerAddressCap;
  opts.precheck = lokaalPrecheck(true);
  return std::make_unique<HttpServer>(listenFd, lokaalHandler(true), opts);
}

void serveLAN(std::size_t maxConnections) {
  int fd = openLAN(lanSetting());
  if (fd < 0) return;
  lanServer(fd, maxConnections)->run();
}

void startLAN(std::size_t maxConnections) { std::thread(serveLAN, maxConnections).detach(); }

}  // namespace zd
