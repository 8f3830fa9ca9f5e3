#include "api.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "support/curl_compat.h"
#include "support/net.h"
#include "support/text.h"
#include "support/url.h"

namespace zd {

namespace {

constexpr long kTimeoutMs = 20000;
constexpr long kMaxRedirects = 10;

// The one backoffice client. Easy handles are pooled so each keeps its
// kept-alive connections between calls; a handle is used by one call at a time.
// DNS answers and TLS sessions are shared between the handles under locks.
class Client {
 public:
  static Client& get() {
    // Never destroyed: calls may still run on other threads while the process ends.
    static Client* c = new Client;
    return *c;
  }

  CURL* acquire() {
    {
      std::lock_guard<std::mutex> l(poolMu_);
      if (!pool_.empty()) {
        CURL* h = pool_.back();
        pool_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    // Drops this call's options; connections and caches stay with the handle.
    curl_easy_reset(h);
    std::lock_guard<std::mutex> l(poolMu_);
    pool_.push_back(h);
  }

  CURLSH* share() const { return share_; }

 private:
  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client*>(user)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Client*>(user)->locks_[index(data)].unlock();
  }
  static size_t index(curl_lock_data d) {
    auto i = static_cast<size_t>(d);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex poolMu_;
  std::vector<CURL*> pool_;
};

// What one transfer received.
struct Transfer {
  std::string body;
  bool cut = false;  // the body reached the limit; the rest was not read
  // Header block tracking: a reply counts once the header block of a response
  // that is not followed any further has been read completely.
  int status = 0;
  bool inBlock = false;
  std::string location;  // the first Location of the current header block
  bool complete = false;
  int completeStatus = 0;
  bool followPending = false;
};

std::mutex testCertMu;
std::string& testCert() {
  static std::string pem;
  return pem;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->followPending) return 0;  // a redirect's body is never read
  size_t room = kMaxReplyBody - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->cut = true;
    return 0;  // stops the transfer: the rest is not read
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (startsWith(line, "HTTP/")) {
    size_t sp = line.find(' ');
    int code = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4)
      std::sscanf(std::string(line.substr(sp + 1, 3)).c_str(), "%3d", &code);
    t->status = code;
    t->inBlock = true;
    t->location.clear();
  } else if (line.empty()) {
    if (t->inBlock && t->status >= 200) {
      t->complete = true;
      t->completeStatus = t->status;
      t->followPending = isRedirect(t->status) && !t->location.empty();
      t->body.clear();
      t->cut = false;
    }
    t->inBlock = false;
  } else {
    size_t colon = line.find(':');
    // An empty Location is no redirect: the reply itself is the answer.
    if (colon != std::string_view::npos && t->location.empty() && equalFold(line.substr(0, colon), "location"))
      t->location = std::string(trimSpace(line.substr(colon + 1)));
  }
  return len;
}

// An HTTP method is a token; anything else cannot be sent.
bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

// A header value must not carry line breaks or other control bytes.
bool validHeaderValue(const std::string& v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Decodes a reply straight into fields, failing on the first wrongly typed
// member; what no field reads is skipped unkept. A JSON null as the whole reply
// leaves every field at zero.
Error decodeStrict(const std::string& body, const JsonFields& f) { return f.decodeText(body, true); }

void bindJob(JsonFields& f, ApiJob& j) {
  f.i64("id", j.id)
      .i64("printer", j.printer)
      .i64("copies", j.copies)
      .str("text", j.text)
      .bytes("escpos", j.escpos);
}

void bindPrinter(JsonFields& f, ApiPrinter& p) { bindFields(f, p); }

// A URL with the parts that decide where the token may go.
struct UrlParts {
  std::string url;  // absolute
  std::string scheme;
  std::string host;
};

// Parses url; with a base, url may be relative to it (a Location, resolved and
// escaped as libcurl does when it follows redirects itself).
CURLUcode urlParts(const std::string& url, UrlParts& out, const std::string& base = "") {
  CURLU* u = curl_url();
  CURLUcode rc = CURLUE_OK;
  unsigned int flags = CURLU_NON_SUPPORT_SCHEME;
  std::string target = url;
  if (!base.empty()) {
    rc = curl_url_set(u, CURLUPART_URL, base.c_str(), flags);
    flags |= CURLU_URLENCODE;
    target = encodeUrlSpaces(url);
  }
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, target.c_str(), flags);
  char* full = nullptr;
  char* scheme = nullptr;
  char* host = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &full, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_OK) {
    out.url = full;
    out.scheme = toLowerAscii(scheme);
    out.host = host;
  }
  curl_free(full);
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return rc;
}

// One request of a redirect chain.
struct Step {
  std::string url;
  std::string method;
  bool withBody = false;
  bool withToken = false;
};

}  // namespace

std::string unreachableReason(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_CONNECT:
      return "geen verbinding";
    case CURLE_OPERATION_TIMEDOUT:
      return "geen antwoord binnen de tijd";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "de naam van de website is onbekend";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "de naam van de proxy is onbekend";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "de beveiligde verbinding is niet te vertrouwen";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
      return "de beveiligde verbinding lukte niet";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return "de verbinding werd verbroken";
    case CURLE_TOO_MANY_REDIRECTS:
      return "de website blijft doorverwijzen";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "de website verwijst naar een onbruikbaar adres";
    case CURLE_WEIRD_SERVER_REPLY:
      return "de website gaf een onleesbaar antwoord";
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return "de opgeslagen koppeling is beschadigd";
    default:
      return "de verbinding lukte niet";
  }
}

bool tokenMayGoTo(std::string_view origin, std::string_view target) {
  if (origin.empty() || target.empty()) return false;
  if (equalFold(origin, target)) return true;
  // An address has no subdomains, and nothing is a subdomain of an address.
  auto isAddress = [](std::string_view h) {
    return parseIPv4(h).has_value() || h.find(':') != std::string_view::npos || h.find('[') != std::string_view::npos;
  };
  if (isAddress(origin) || isAddress(target)) return false;
  // A subdomain ends in "." + origin: "www.winkel.nl" under "winkel.nl", never "evilwinkel.nl".
  if (target.size() <= origin.size() + 1) return false;
  const size_t dot = target.size() - origin.size() - 1;
  return target[dot] == '.' && equalFold(target.substr(dot + 1), origin);
}

namespace {

// "website niet bereikbaar: " with the reason in plain Dutch; the library's own
// text goes with it as detail, for the log.
Error unreachable(CURLcode code, const std::string& libraryText) {
  return Error::wrap("website niet bereikbaar: ",
                     Error::plain(unreachableReason(static_cast<int>(code))).withDetail(libraryText));
}

// callTo with the body already encoded (none: no body).
Error callEncoded(const std::string& server, const std::string& token, const std::string& method,
                  const std::string& path, const std::string* encoded, const ReplyDecoder& out) {
  const std::string url = server + kBasePath + path;
  if (!validMethod(method)) return Error::plain("invalid method \"" + method + "\"");
  UrlParts origin;
  if (CURLUcode rc = urlParts(url, origin); rc != CURLUE_OK)
    return Error::plain(std::string("parse \"") + url + "\": " + urlErrorText(rc));

  const bool isGet = method == "GET";
  const bool hasBody = encoded != nullptr && !isGet;
  static const std::string none;
  const std::string& payload = hasBody ? *encoded : none;

  std::string lan;
  if (!token.empty()) {
    // Never echo the token: this text may reach the page and the log.
    if (!validHeaderValue(token))
      return unreachable(CURLE_BAD_FUNCTION_ARGUMENT, "invalid header field value for \"Authorization\"");
    lan = lanIP();
  }

  std::string trusted;
  {
    std::lock_guard<std::mutex> l(testCertMu);
    trusted = testCert();
  }
  Client& client = Client::get();
  CURL* h = client.acquire();
  if (!h) return unreachable(CURLE_FAILED_INIT, "cannot create HTTP client");

  // Redirects are followed here rather than by libcurl, which would drop the
  // token for the site's own subdomains (winkel.nl -> www.winkel.nl). The whole
  // chain shares the one request timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  Step step{url, method, hasBody, !token.empty()};
  UrlParts at = origin;
  Transfer t;
  long status = 0;
  std::string failure;  // the client's error text when no reply counts
  CURLcode failureCode = CURLE_OK;
  for (long redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failureCode = CURLE_OPERATION_TIMEDOUT;
      failure = curl_easy_strerror(failureCode);
      break;
    }
    std::vector<std::string> headers = {
        "Accept: application/json",
        std::string("User-Agent: Kovra-Zendoor/") + version,
        // libcurl would otherwise hold back larger bodies waiting for a go-ahead.
        "Expect:",
    };
    // Without a body, libcurl must not add its form content type to a POST.
    headers.push_back(step.withBody ? "Content-Type: application/json" : "Content-Type:");
    // The LAN address goes only where the token goes: it tells where the
    // bridge's local print API listens.
    if (step.withToken) headers.push_back("Authorization: Bearer " + token);
    if (step.withToken && !lan.empty()) headers.push_back("X-Brug-Lan: " + lan);
    curl_slist* list = nullptr;
    for (const auto& line : headers) list = curl_slist_append(list, line.c_str());

    t = Transfer{};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_reset(h);
    // Every option must hold: a lost one would drop a rule (the time limit, the
    // TLS checks, the protocol limit, no following by libcurl, the body limit,
    // the request itself), so a call that cannot set one does not run.
    CURLcode set = CURLE_OK;
    auto need = [&set](CURLcode rc) {
      if (set == CURLE_OK) set = rc;
    };
    need(curl_easy_setopt(h, CURLOPT_SHARE, client.share()));
    need(curl_easy_setopt(h, CURLOPT_URL, step.url.c_str()));
    need(curl_easy_setopt(h, CURLOPT_HTTPHEADER, list));
    need(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
    need(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    need(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())));
    need(limitProtocols(h, "http,https"));
    need(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    need(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    need(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!trusted.empty()) {
      curl_blob blob{trusted.data(), trusted.size(), CURL_BLOB_COPY};
      need(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
    }
    need(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    need(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody));
    need(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));
    need(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader));
    need(curl_easy_setopt(h, CURLOPT_HEADERDATA, &t));
    if (step.method == "GET") {
      need(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    } else if (step.method == "POST") {
      need(curl_easy_setopt(h, CURLOPT_POST, 1L));
      // payload is empty when there is no body.
      need(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size())));
      need(curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str()));
    } else {
      need(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, step.method.c_str()));
      if (step.withBody) {
        need(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size())));
        need(curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str()));
      }
    }
    if (set != CURLE_OK) {
      curl_slist_free_all(list);
      failure = std::string("HTTP client refused an option: ") + curl_easy_strerror(set);
      break;
    }

    CURLcode rc = curl_easy_perform(h);
    // A failure after a reply's header block (the body cut at the limit, a
    // broken or slow body, a redirect's body left unread) still counts as that reply.
    const bool replied = rc == CURLE_OK || t.complete;
    status = t.completeStatus;
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    std::string curlText = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    curl_slist_free_all(list);

    if (!replied) {
      failureCode = rc;
      failure = std::move(curlText);
      break;
    }
    if (!t.followPending) break;  // the final reply (a 3xx without a Location included)
    if (redirects == kMaxRedirects) {
      failureCode = CURLE_TOO_MANY_REDIRECTS;
      failure = "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed";
      break;
    }
    UrlParts to;
    if (CURLUcode bad = urlParts(t.location, to, at.url); bad != CURLUE_OK) {
      failureCode = CURLE_URL_MALFORMAT;
      failure = std::string("bad redirect address: ") + urlErrorText(bad);
      break;
    }
    if (to.scheme != "http" && to.scheme != "https") {
      failureCode = CURLE_UNSUPPORTED_PROTOCOL;
      failure = "Protocol \"" + to.scheme + "\" not supported or disabled in libcurl";
      break;
    }
    // Once the chain left https for http the token stays behind, even on the
    // site's own host: it would have crossed the network in the clear.
    const bool downgraded = at.scheme == "https" && to.scheme == "http";
    step.withToken = step.withToken && !downgraded && tokenMayGoTo(origin.host, to.host);
    if (status == 301 || status == 302 || status == 303) {
      if (step.method != "GET" && step.method != "HEAD") step.method = "GET";
      step.withBody = false;
    }
    step.url = to.url;
    at = to;
  }
  client.release(h);

  if (!failure.empty()) return unreachable(failureCode, failure);
  if (status == 401) return errNotPaired();
  if (status < 300) {
    if (!out) return {};
    Error e = out(t.body);
    if (!e) return {};
    // A reply cut at the limit fails as JSON; its size is what the site must mend.
    const std::string what = t.cut ? "het antwoord is groter dan 8 MiB" : e.text();
    return Error::plain(std::string(kReplyNotUnderstood) + (what.empty() ? "" : ": " + clipText(what)))
        .withDetail(e.detail().empty() ? e.text() : e.detail());
  }
  // Only "message" is kept from the body, however large the rest; it reaches
  // the page, events and the log, so it is cut like any outside text.
  std::string message;
  JsonFields f;
  f.str("message", message);
  if (!decodeStrict(t.body, f) && !message.empty()) return Error::plain(clipText(message));
  return Error::plain("de website gaf fout " + std::to_string(status));
}

}  // namespace

Error callTo(const std::string& server, const std::string& token, const std::string& method,
             const std::string& path, const std::optional<Json>& body, const ReplyDecoder& out) {
  if (!body) return callEncoded(server, token, method, path, nullptr, out);
  const std::string encoded = jsonCompact(*body);
  return callEncoded(server, token, method, path, &encoded, out);
}

Error call(const std::string& method, const std::string& path, const std::optional<Json>& body,
           const ReplyDecoder& out) {
  Config c = getConfig();
  // Unpaired meanwhile (a report that outlived its pairing): these endpoints
  // take no call without the token, so none is made.
  if (c.Token.empty()) return errNotPaired();
  return callTo(c.Server, c.Token, method, path, body, out);
}

Error call(const std::string& method, const std::string& path, const JsonText& body, const ReplyDecoder& out) {
  Config c = getConfig();
  if (c.Token.empty()) return errNotPaired();
  return callEncoded(c.Server, c.Token, method, path, &body.text, out);
}

Error pair(const std::string& server, const std::string& code, const std::string& naam,
           PairResult& out) {
  Json body = Json::object();
  body["code"] = code;
  body["naam"] = naam;
  PairResult r;
  Error e = callTo(server, "", "POST", "brug/koppel", body, [&r](const std::string& reply) {
    JsonFields f;
    f.str("token", r.token).i64("location", r.location).str("name", r.name);
    return decodeStrict(reply, f);
  });
  if (e) return e;
  if (r.token.size() != 64) return Error::plain("onverwacht antwoord van de website");
  out = std::move(r);
  return {};
}

void setTestCertificate(std::string pem) {
  std::lock_guard<std::mutex> l(testCertMu);
  testCert() = std::move(pem);
}

std::string lanIP() {
  const std::string& setting = lanSetting();
  if (setting == "uit") return "";
  std::string host, port;
  if (!splitHostPort(setting, host, port) || port.empty()) return "";
  int64_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return "";
    n = n * 10 + (c - '0');
  }
  if (n == 0) return "";
  // A listener bound to one address is reached there only: the header names it
  // when it is a private address of this computer on the shop network, and
  // nothing otherwise (a loopback-only listener has no shop-network address).
  const bool everyAddress = host.empty() || host == "0.0.0.0" || host == "::";
  for (const auto& iface : listInterfaces()) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& addr : iface.addrs) {
      auto v4 = ipv4Form(addr);
      if (!v4 || !isPrivate4(*v4)) continue;
      const std::string text = ipv4Text(*v4);
      if (everyAddress || text == host) return text + ":" + port;
    }
  }
  return "";
}

Error decodeWerk(const std::string& body, Werk& out) {
  Werk w;
  std::vector<ApiPrinter> printers;
  JsonFields f;
  f.records<ApiPrinter>("printers", printers, bindPrinter)
      .records<ApiJob>("jobs", w.jobs, bindJob)
      .i64("poll", w.poll)
      .boolean("check", w.check)
      .str("kassa", w.kassa);
  if (Error e = decodeStrict(body, f)) return e;
  w.printers = std::move(printers);
  out = std::move(w);
  return {};
}

}  // namespace zd
