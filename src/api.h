// The backoffice client: the bridge's only client of the backoffice REST
// interface. One shared libcurl-based client (20 s per whole request, redirects
// included; TLS always verified, proxies honoured). Redirects are followed here,
// at most 10 in a row: a POST answered with 301/302/303 goes on as a GET without
// body, 307/308 repeat method and body, and the token goes only where
// tokenMayGoTo allows and never after a step from https to http; the LAN
// address header (X-Brug-Lan) follows the token's rule.
// Thread-safe: calls run at once from the work loop, report tasks, the scan and
// control page requests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "support/error.h"
#include "support/json.h"

namespace zd {

inline constexpr const char* kBasePath = "/wp-json/kovra-printen/v1/";
inline constexpr std::size_t kMaxReplyBody = 8388608;

// A 2xx reply that does not decode fails with this text, then ": " and what is
// wrong where that is known (support/json.h); the decoder's message stays the
// error's detail, for the log only.
inline constexpr const char* kReplyNotUnderstood = "de website gaf een antwoord dat de zendoor niet begrijpt";

// Fills a reply record from the body; returns the decoder's error.
using ReplyDecoder = std::function<Error(const std::string& body)>;

// Whether a redirect to host `target` may carry the token given for host
// `origin`: the same host (any port) or a subdomain of it, letters compared
// without case; an IP address only to itself.
bool tokenMayGoTo(std::string_view origin, std::string_view target);

// Why no reply came, in plain Dutch, by libcurl's result code (a CURLcode): the
// part after "website niet bereikbaar: " that users read. The library's own
// text travels as the error's detail, for the log.
std::string unreachableReason(int curlCode);

// One request. body: JSON to send (compact) or none; out: decoder or none.
Error callTo(const std::string& server, const std::string& token, const std::string& method,
             const std::string& path, const std::optional<Json>& body, const ReplyDecoder& out);
// callTo with the stored Server and Token (one copy taken at the start); while
// no token is stored, errNotPaired without a request.
Error call(const std::string& method, const std::string& path, const std::optional<Json>& body,
           const ReplyDecoder& out);
// A body already written as compact JSON by the rules of support/json.h, for
// lists too long to build as a tree first.
struct JsonText {
  std::string text;
};
Error call(const std::string& method, const std::string& path, const JsonText& body, const ReplyDecoder& out);

struct PairResult {
  std::string token;
  int64_t location = 0;
  std::string name;
};
Error pair(const std::string& server, const std::string& code, const std::string& naam,
           PairResult& out);

// The bridge's private IPv4 address on the shop network with the LAN port, or "".
std::string lanIP();

// Tests only: backoffice calls trust exactly this certificate (PEM) instead of
// the system's roots, so a test's own HTTPS backoffice can answer; "" restores
// the system's roots. The program never calls it.
void setTestCertificate(std::string pem);

struct ApiJob {
  int64_t id = 0;
  int64_t printer = 0;
  int64_t copies = 0;
  std::string text;
  std::string escpos;  // bytes
};
struct Werk {
  PrinterList printers;
  std::vector<ApiJob> jobs;
  int64_t poll = 0;
  bool check = false;
  std::string kassa;
};
// Strict decoding of a "brug/werk" reply, streamed into the records: keys no
// record reads are skipped unkept, so memory follows the records, not the text.
Error decodeWerk(const std::string& body, Werk& out);

}  // namespace zd
