/*
 * Finds receipt printers on the shop's networks and says what they are. localHosts builds the
 * targets (every other host of each private /24 the computer sits on, plus configured nets, or an
 * environment list instead); scan probes each with a TCP connect, at most 64 at once on detached
 * threads that share one ScanRun under its mutex. For a host that answers, probe asks SNMP for
 * sysDescr and, if that gives nothing, the web page's Server header and title; brandModel turns
 * that text into brand and model. Results come back sorted by address.
 */
#include "scan.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <semaphore>
#include <set>
#include <thread>

#include "config.h"
#include "support/crypto.h"
#include "support/curl_compat.h"
#include "support/net.h"
#include "support/sock.h"
#include "support/sys.h"
#include "support/text.h"

namespace zd {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kScanPort = 9100;
// Upper bound on probe threads in flight at once; scan blocks on the semaphore beyond it.
constexpr int kMaxProbes = 64;
constexpr milliseconds kProbeConnect{500};
// Budget for resolving the host and connecting the UDP socket, separate from the wait for the
// answer.
constexpr milliseconds kSnmpSetup{1000};
constexpr milliseconds kSnmpDeadline{900};
// One datagram is read into a buffer this large; a longer answer is cut off and its OID search may
// then fail.
constexpr size_t kSnmpBuffer = 1500;
constexpr long kWebTimeoutMs = 1500;
constexpr size_t kWebBodyLimit = 65536;
constexpr size_t kPlainModelBytes = 60;

// Atomic because probe threads read these while setIdentificationPorts may store them.
std::atomic<int> snmpPort{161};
std::atomic<int> webPort{80};

// sysDescr.0 (1.3.6.1.2.1.1.1.0) as a whole BER OBJECT IDENTIFIER element.
constexpr unsigned char kSysDescrOID[10] = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00};

// Compiled once, only read afterwards. The title expression runs over raw page
// bytes, so it works byte-wise (Latin-1): a page in a legacy character set
// still yields its title, unchanged.
struct Expressions {
  RE2 epsonModel{R"((?i)\bTM-[A-Z0-9]+(?:[ -]?(?:II|III|IV|V|VI|VII))?)"};
  RE2 starModel{R"((?i)\b(?:TSP\s?\d{3,4}[A-Z]*(?:II|III|IV)?|mC-Print\d|mPOP|SM-[A-Z0-9]+|SP\d{3}|TUP\d{3}|BSC\d+))"};
  RE2 title{R"((?is)<title[^>]*>(.*?)</title>)", latin1()};
  RE2 starWord{R"((?i)\bstar\b)"};

  static RE2::Options latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }
};

// A function-local static, so the one-time compile is thread-safe even when the first calls come
// from many probe threads at once.
const Expressions& expressions() {
  static const Expressions e;
  return e;
}

// The text of the first (leftmost) match of re in s, or nothing.
std::optional<std::string> firstMatch(const RE2& re, const std::string& s) {
  re2::StringPiece m;
  // One submatch slot means m holds the whole match, not a group.
  if (!re.Match(s, 0, s.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  return std::string(m.data(), m.size());
}

// The TCP connection of a probe, name resolution included in its time limit.
bool acceptsConnection(const std::string& host, int port) {
  // Only whether the connect succeeds within 500 ms counts; nothing is sent.
  int fd = connectTcp(host, std::to_string(port), kProbeConnect, nullptr);
  if (fd < 0) return false;
  closeSocket(fd);
  return true;
}

// Built as a static inside httpTitle, so curl_global_init runs once, on the first call.
struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct WebReply {
  std::string body;
  std::string server;
  bool serverSeen = false;
  bool headersDone = false;
  bool informational = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<WebReply*>(user);
  const size_t total = size * n;
  // take is never more than the room left, so body never grows past kWebBodyLimit; once full, take
  // is 0 and curl ends the transfer.
  const size_t take = std::min(total, kWebBodyLimit - r->body.size());
  r->body.append(data, take);
  // Returning less than offered stops the transfer: the rest is not read.
  return take;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<WebReply*>(user);
  const size_t total = size * n;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line resets the state, so after "HTTP/1.1 100 Continue" the final reply's headers
  // replace anything seen before.
  if (startsWith(line, "HTTP/")) {
    // A new status line: headers of an interim (1xx) reply do not count.
    r->server.clear();
    r->serverSeen = false;
    r->headersDone = false;
    auto sp = line.find(' ');
    r->informational = sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] == '1';
    return total;
  }
  if (line.empty()) {
    // The blank line that ends an interim reply does not mark the headers done; only the final
    // reply's does.
    if (!r->informational) r->headersDone = true;
    return total;
  }
  auto colon = line.find(':');
  // Only the first Server header of the final reply is kept.
  if (colon != std::string_view::npos && !r->serverSeen && equalFold(line.substr(0, colon), "server")) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    r->server = std::string(v);
    r->serverSeen = true;
  }
  return total;
}

}  // namespace

void setIdentificationPorts(int snmp, int web) {
  snmpPort = snmp;
  webPort = web;
}

// ---------------------------------------------------------------- targets

std::pair<std::string, bool> parseNet(const std::string& text) {
  std::string t = trimSpace(toLowerAscii(text));
  if (endsWith(t, "/24")) t.resize(t.size() - 3);
  if (endsWith(t, ".x")) t.resize(t.size() - 2);
  if (endsWith(t, ".*")) t.resize(t.size() - 2);
  auto parts = split(t, '.');
  if (parts.size() == 4) parts.pop_back();
  if (parts.size() != 3) return {"", false};
  auto a = ipv4Form(join(parts, ".") + ".1");
  // The net is checked through its ".1" address, so a public net such as "8.8.8" is refused.
  if (!a || !isPrivate4(*a)) return {"", false};
  return {std::to_string((*a)[0]) + "." + std::to_string((*a)[1]) + "." + std::to_string((*a)[2]), true};
}

ParsedNets parseNets(const std::string& text) {
  ParsedNets out;
  std::string entry;
  auto flush = [&] {
    if (entry.empty()) return;
    auto [net, ok] = parseNet(entry);
    // Entries that do not parse are reported back; a fifth distinct good net and repeats are
    // dropped without being refused.
    if (!ok) {
      out.refused.push_back(entry);
    } else if (out.accepted.size() < 4 &&
               std::find(out.accepted.begin(), out.accepted.end(), net) == out.accepted.end()) {
      out.accepted.push_back(net);
    }
    entry.clear();
  };
  // Runs of separators give empty entries, which flush skips.
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ';' || c == '\n')
      flush();
    else
      entry.push_back(c);
  }
  flush();
  return out;
}

std::vector<std::string> localHosts() {
  const char* env = std::getenv("KOVRA_ZENDOOR_SCAN");
  // The environment list replaces the whole search, taken as is; its entries may carry a port,
  // which splitTarget reads.
  if (env && *env) return split(env, ',');

  std::vector<std::string> out;
  std::set<std::string> keys;
  for (const auto& ifc : listInterfaces()) {
    if (!ifc.up || ifc.loopback) continue;
    for (const auto& text : ifc.addrs) {
      auto a = ipv4Form(text);
      if (!a || !isPrivate4(*a)) continue;
      IPv4 net = *a;
      net[3] = 0;
      // keys holds "a.b.c.0" per net, so two addresses in one /24 and a configured net equal to an
      // interface's add its hosts only once.
      if (!keys.insert(ipv4Text(net)).second) continue;
      for (int i = 1; i <= 254; i++) {
        // The computer's own address is left out of its own net; configured nets below keep all
        // 254.
        if (i == (*a)[3]) continue;
        IPv4 h = net;
        h[3] = static_cast<uint8_t>(i);
        out.push_back(ipv4Text(h));
      }
    }
  }
  for (const auto& extra : getConfig().Extra) {
    auto [net, ok] = parseNet(extra);
    if (!ok || !keys.insert(net + ".0").second) continue;
    for (int i = 1; i <= 254; i++) out.push_back(net + "." + std::to_string(i));
  }
  return out;
}

// ---------------------------------------------------------------- probing

std::pair<std::string, int> splitTarget(const std::string& target) {
  std::string t = trimSpace(target);
  std::string host, port;
  if (!splitHostPort(t, host, port)) return {t, kScanPort};
  if (port.empty()) return {host, kScanPort};
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return {host, kScanPort};
    // With the cap, "99999" ends as 65536 and then falls back to port 9100, like any non-digit or
    // empty port.
    value = std::min(value * 10 + (c - '0'), 65536L);  // capped: no overflow on long texts
  }
  if (value < 1 || value > 65535) return {host, kScanPort};
  return {host, static_cast<int>(value)};
}

bool ipLess(const std::string& a, const std::string& b) {
  auto x = ipv4Form(a), y = ipv4Form(b);
  // Numeric order among IPv4 texts and byte order among the rest would form
  // cycles if mixed (9.0.0.1 < 10.0.0.1 < "2x" < 9.0.0.1), which std::sort must
  // never see: IPv4 texts come first, as one group.
  if (x.has_value() != y.has_value()) return x.has_value();
  if (!x) return a < b;
  auto num = [](const IPv4& v) {
    return (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | uint32_t{v[3]};
  };
  return num(*x) < num(*y);
}

namespace {

// Shared through a shared_ptr: a detached thread may still be inside finish after scan has read
// its results and returned.
struct ScanRun {
  std::counting_semaphore<kMaxProbes> slots{kMaxProbes};
  std::mutex mu;  // guards results and running
  std::condition_variable cv;
  std::vector<Found> results;
  int running = 0;
};

void probe(const std::string& host, int port, ScanRun& run) {
  // Identification runs only for hosts that took the connection; every other target adds nothing.
  if (!acceptsConnection(host, port)) return;
  std::string text = snmpSysDescr(host);
  if (text.empty()) text = httpTitle(host);
  auto [brand, model] = brandModel(text);
  std::lock_guard<std::mutex> lock(run.mu);
  run.results.push_back(Found{host, port, "", model, brand});
}

}  // namespace

std::vector<Found> scan() {
  auto run = std::make_shared<ScanRun>();
  for (const auto& target : localHosts()) {
    const auto hostPort = splitTarget(target);
    const std::string host = hostPort.first;
    const int port = hostPort.second;
    {
      std::lock_guard<std::mutex> lock(run->mu);
      // Counted before acquire, so the wait below can only see zero once every started probe has
      // finished.
      run->running++;
    }
    run->slots.acquire();
    auto finish = [run] {
      run->slots.release();
      std::lock_guard<std::mutex> lock(run->mu);
      if (--run->running == 0) run->cv.notify_all();
    };
    try {
      std::thread([run, host, port, finish] {
        probe(host, port, *run);
        finish();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: probe on this one rather than skip the target.
      probe(host, port, *run);
      finish();
    }
  }
  std::vector<Found> out;
  {
    std::unique_lock<std::mutex> lock(run->mu);
    // results is moved out under the lock, after the last finish has decremented running.
    run->cv.wait(lock, [&] { return run->running == 0; });
    out = std::move(run->results);
  }
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return ipLess(a.IP, b.IP); });
  return out;
}

// ---------------------------------------------------------------- identification

std::string snmpRequest() {
  unsigned char id[4];
  // Four random bytes go between head and tail, so each request differs; random_device fills them
  // if randomBytes fails.
  if (!randomBytes(id, sizeof id)) {
    std::random_device rd;
    for (auto& b : id) b = static_cast<unsigned char>(rd());
  }
  id[0] &= 0x7F;
  const unsigned char head[] = {0x30, 0x29, 0x02, 0x01, 0x00, 0x04, 0x06, 'p', 'u', 'b', 'l',
                                'i',  'c',  0xA0, 0x1C, 0x02, 0x04};
  const unsigned char tail[] = {0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C, 0x06, 0x08, 0x2B,
                                0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00, 0x05, 0x00};
  std::string out(reinterpret_cast<const char*>(head), sizeof head);
  out.append(reinterpret_cast<const char*>(id), sizeof id);
  out.append(reinterpret_cast<const char*>(tail), sizeof tail);
  return out;
}

std::string snmpParse(const std::string& bytes) {
  const size_t n = bytes.size();
  const std::string_view oid(reinterpret_cast<const char*>(kSysDescrOID), sizeof kSysDescrOID);
  // The OID is searched for anywhere in the reply rather than walked to; the value must follow it
  // directly as a BER OCTET STRING (tag 0x04).
  const size_t i = std::string_view(bytes).find(oid);
  if (i == std::string_view::npos) return "";
  const size_t p = i + oid.size();
  if (p + 2 > n) return "";
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  if (at(p) != 0x04) return "";
  const unsigned char l = at(p + 1);
  size_t len = 0, start = 0;
  // Short form: length 0x7F or less is the byte itself. Long form: "04 81 C8" means one length
  // byte, 200, with the text starting 3 bytes after the OID. Only 1 or 2 length bytes are taken;
  // truncated input gives "".
  if (l < 0x80) {
    len = l;
    start = p + 2;
  } else {
    const size_t k = l - 0x80u;
    if (k != 1 && k != 2) return "";
    if (p + 2 + k > n) return "";
    for (size_t j = 0; j < k; j++) len = (len << 8) | at(p + 2 + j);
    start = p + 2 + k;
  }
  if (start + len > n) return "";
  return printable(bytes.substr(start, len));
}

std::string snmpSysDescr(const std::string& host) {
  const auto setupDeadline = Clock::now() + kSnmpSetup;
  // The host goes to the resolver bare; brackets only belong in host:port texts.
  std::vector<ResolvedAddr> addrs;
  (void)resolveWithin(host, std::to_string(snmpPort.load()), SOCK_DGRAM, kSnmpSetup, addrs);
  int fd = -1;
  for ([[maybe_unused]] const auto& [family, type, protocol, ss, len] : addrs) {
    if (Clock::now() >= setupDeadline) break;
    fd = openSocket(ss.ss_family, SOCK_DGRAM, 0);
    if (fd < 0) continue;
    // A connected UDP socket lets a refusal from the host show up as a recv error below instead of
    // a silent wait.
    if (connectSocket(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) break;
    closeSocket(fd);
    fd = -1;
  }
  if (fd < 0) return "";
  struct Closer {
    int fd;
    ~Closer() { closeSocket(fd); }
  } closer{fd};

  const auto deadline = Clock::now() + kSnmpDeadline;
  const std::string req = snmpRequest();
  if (sendNoSignal(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return "";
  char buf[kSnmpBuffer];
  // The first datagram that arrives within 900 ms is parsed as the answer; an interrupted poll or
  // recv retries with the time left.
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return "";
    int r = pollSocket(fd, POLLIN, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    ssize_t got = recvSome(fd, buf, sizeof buf, false);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) return "";  // e.g. refused: nobody listens on the SNMP port
    return snmpParse(std::string(buf, static_cast<size_t>(got)));
  }
}

std::string httpTitle(const std::string& host) {
  static CurlInit init;
  // A colon means an IPv6 literal, which the URL needs in brackets.
  const bool v6 = host.find(':') != std::string::npos;
  // Appended piece by piece: GCC 12 at -O3 misreads `":" + std::string` as an
  // overlapping copy (-Wrestrict).
  std::string url = "http://";
  if (v6) {
    url += '[';
    url += host;
    url += ']';
  } else {
    url += host;
  }
  const int port = webPort.load();
  if (port != 80) {
    url += ':';
    url += std::to_string(port);
  }
  url += '/';

  CURL* c = curl_easy_init();
  if (!c) return "";
  WebReply reply;
  // Only plain http, within the time limit and the body limit: a device page
  // that cannot be asked so is not asked at all.
  CURLcode set = curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Every option in the list is set; set keeps the first failure, and any failure skips the
  // request.
  for (CURLcode rc : {curl_easy_setopt(c, CURLOPT_HTTPGET, 1L), curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L),
                      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kWebTimeoutMs), curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L),
                      // A device in the shop's own network is asked directly, never through a proxy.
                      curl_easy_setopt(c, CURLOPT_PROXY, ""), limitProtocols(c, "http"),
                      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody), curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply),
                      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader),
                      curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply)})
    if (set == CURLE_OK) set = rc;
  if (set != CURLE_OK) {
    curl_easy_cleanup(c);
    return "";
  }
  curl_easy_perform(c);  // a failure after the header (limit, timeout) keeps what was read
  curl_easy_cleanup(c);
  // Without the end of a final reply's headers, a partial reply counts as no answer.
  if (!reply.headersDone) return "";
  // Server header and title joined, control characters turned into spaces; "Star-Micronics" with
  // no title gives "Star-Micronics".
  return trimSpace(printable(reply.server + " " + titleOf(reply.body)));
}

std::string titleOf(const std::string& body) {
  std::string title;
  // Case-insensitive, and the dot crosses line breaks, so a title spread over lines is found; only
  // the first title counts.
  if (!RE2::PartialMatch(body, expressions().title, &title)) return "";
  return title;
}

std::pair<std::string, std::string> brandModel(const std::string& text) {
  const auto& re = expressions();
  const std::string d = trimSpace(text);
  std::string l = toLowerAscii(d);
  auto trimmed = [](const std::optional<std::string>& m) { return m ? trimSpace(*m) : std::string(); };
  // Epson is tried first: "EPSON TM-T88V" gives brand "epson", model "TM-T88V". A brand hit with
  // no model pattern gives an empty model.
  if (contains(l, "epson") || RE2::PartialMatch(d, re.epsonModel)) return {"epson", trimmed(firstMatch(re.epsonModel, d))};
  if (contains(l, "star micronics") || RE2::PartialMatch(d, re.starWord) || RE2::PartialMatch(d, re.starModel))
    return {"star", trimmed(firstMatch(re.starModel, d))};
  // Neither brand: the first 60 bytes of the text serve as the model, with no brand.
  return {"", d.substr(0, std::min(d.size(), kPlainModelBytes))};
}

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t r = nextRune(text, i);
    // C0 control characters and DEL become spaces; every other character is kept.
    appendRune(out, r < 0x20 || r == 0x7F ? U' ' : r);
  }
  return out;
}

}  // namespace zd
