// libFuzzer target for what a local print request brings from the network: the
// print body's decoding (and rendering what it decoded), the Host tests and the
// Origin parsing. Pure functions only; no sockets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.h"
#include "escpos.h"
#include "lokaal.h"
#include "support/http_server.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzzBody(std::string_view data) {
  if (data.size() > zd::kLokaalBodyLimit) data = data.substr(0, zd::kLokaalBodyLimit);
  zd::LokaalJob job;
  if (zd::decodeLokaalJob(data, job)) return;
  if (job.Text.size() > zd::kLokaalTextLimit) return;
  std::string ascii = zd::escpos(job.Text, job.Copies, "star", job.Lade);
  std::string epson = zd::escpos(job.Text, job.Copies, "epson", job.Lade);
  // Bounded by five copies: per copy 12 bytes of frame, per line at most 13 bytes
  // of markup, and no more encoded bytes than input bytes.
  const size_t n = job.Text.size();
  check(ascii.size() <= 7 + 5 * (12 + 13 * (n + 1) + n));
  check(epson.size() <= 7 + 5 * (12 + 13 * (n + 1) + n));
  check(epson.empty() == ascii.empty());
  for (unsigned char c : zd::asciiText(job.Text)) check(c >= 0x20 && c <= 0x7E);
}

void fuzzHeaders(std::string_view host, std::string_view origin, std::string_view server) {
  zd::HttpRequest r;
  r.headers.emplace_back("Host", std::string(host));
  bool ip = zd::hostIsIP(r);
  bool loop = zd::loopbackHostOK(r);
  // Every loopback name the control server accepts also passes the Host test.
  if (loop) check(ip);

  std::string o = zd::originOf(std::string(origin));
  if (!o.empty()) check(o.find("://") != std::string::npos);
  zd::Config c;
  c.Server = std::string(server);
  bool ok = zd::originOK(std::string(origin), c);
  if (origin.empty()) check(!ok);
  // An address's own origin is always accepted for it.
  std::string own = zd::originOf(c.Server);
  if (!own.empty()) check(zd::originOK(own, c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzzBody(in);
  // The same input as three header values separated by line feeds.
  size_t a = in.find('\n');
  size_t b = a == std::string_view::npos ? std::string_view::npos : in.find('\n', a + 1);
  std::string_view host = in.substr(0, a);
  std::string_view origin = a == std::string_view::npos ? std::string_view{} : in.substr(a + 1, b - (a + 1));
  std::string_view server = b == std::string_view::npos ? std::string_view{} : in.substr(b + 1);
  fuzzHeaders(host, origin, server);
  return 0;
}
