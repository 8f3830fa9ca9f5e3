// Exchanges recorded for the contract check. With ZENDOOR_CONTRACT_RECORDS set
// to a folder, every exchange with the fake backoffice and every request to the
// local print API that a test makes is appended as one JSON line to a file of
// this process there (<api>-<random tag>.jsonl); tests/contract/validate.mjs checks
// them against docs/openapi/<api>.yaml once the tests ran. Unset: nothing is
// written. Thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zd::fakes {

struct RecordedExchange {
  std::string api;  // "backoffice" or "lokaal"
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  std::string requestBody;
  int status = 0;  // 0: no reply
  std::vector<std::pair<std::string, std::string>> replyHeaders;
  std::string replyBody;
  // The reply breaks the contract on purpose (a test of the bridge's defences):
  // only the request is checked.
  bool outsideContract = false;
  std::string note;  // where it came from, for the checker's messages
};

void recordExchange(const RecordedExchange& e);

}  // namespace zd::fakes
