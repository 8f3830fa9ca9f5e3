#include "fakes/contract_record.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/crypto.h"

namespace zd::fakes {

namespace {

nlohmann::json headerList(const std::vector<std::pair<std::string, std::string>>& headers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [k, v] : headers) list.push_back({k, v});
  return list;
}

// This process's own file name part: random, so the test processes that run
// side by side never share a file.
const std::string& processTag() {
  static const std::string tag = [] {
    std::uint64_t r = 0;
    (void)zd::randomBytes(&r, sizeof r);
    return std::to_string(r);
  }();
  return tag;
}

}  // namespace

void recordExchange(const RecordedExchange& e) {
  const char* dir = std::getenv("ZENDOOR_CONTRACT_RECORDS");
  if (dir == nullptr || *dir == '\0') return;
  nlohmann::json line = {{"api", e.api},
                         {"method", e.method},
                         {"target", e.target},
                         {"requestHeaders", headerList(e.requestHeaders)},
                         {"requestBody", e.requestBody},
                         {"status", e.status},
                         {"replyHeaders", headerList(e.replyHeaders)},
                         {"replyBody", e.replyBody},
                         {"outsideContract", e.outsideContract},
                         {"note", e.note}};
  // Bodies that are not UTF-8 are kept readable; the checker sees them as invalid JSON anyway.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const std::string path = std::string(dir) + "/" + e.api + "-" + processTag() + ".jsonl";
  std::error_code ignored;  // a folder that cannot be made shows as missing records
  std::filesystem::create_directories(dir, ignored);
  std::ofstream out(path, std::ios::app);
  out << text << '\n';
}

}  // namespace zd::fakes
