// Shared helpers of the local print API tests: a private data directory, the
// stored configuration, requests, and waiting for a handler's reply.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "fakes/bridge_process.h"
#include "fakes/contract_record.h"
#include "lokaal.h"
#include "support/process.h"
#include "worker.h"

namespace zd::testing {

inline const std::string kToken = "tok-123";
// lokaalKey("tok-123") with the build's label, computed outside this program.
inline const std::string kKey = "b8f3896a09772a20f2f9756fa326fc90c1c5897c82977facde8b9bef073225e0";
inline const std::string kServer = "https://winkel.example/backoffice";
inline const std::string kOrigin = "https://winkel.example";
inline const std::string kKassaURL = "https://kassa.example:8443/pos?x=1";
inline const std::string kKassaOrigin = "https://kassa.example:8443";

// Points the configuration at a fresh temporary directory once per process.
inline void useTempConfigDir() {
  // Removed when the process ends.
  static const fakes::TempDir dir;
  static const bool set = (setEnv("KOVRA_ZENDOOR_DIR", dir.path()), true);
  (void)set;
}

// Stores a paired configuration with the given printers.
inline void storeConfig(std::vector<ApiPrinter> printers, std::string token = kToken) {
  useTempConfigDir();
  setConfig([&](Config& c) {
    c = Config{};
    c.Server = kServer;
    c.KassaURL = kKassaURL;
    c.Token = token;
    c.Printers = std::move(printers);
  });
}

using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::shared_ptr<HttpRequest> request(std::string method, std::string path, Headers headers,
                                            std::string body = {}) {
  auto r = std::make_shared<HttpRequest>();
  r->method = std::move(method);
  r->path = std::move(path);
  r->target = r->path;
  r->headers = std::move(headers);
  r->body = std::move(body);
  return r;
}

// The headers of a request the point-of-sale page makes through the LAN listener.
inline Headers lanHeaders(std::string key = kKey) {
  Headers h = {{"Host", "192.168.1.20:9181"}, {"Origin", kOrigin}};
  if (!key.empty()) h.emplace_back("X-Lokaal-Key", std::move(key));
  return h;
}

// Calls the handler and waits for its one reply (at most 20 s).
inline HttpResponse call(bool lan, std::shared_ptr<const HttpRequest> r) {
  auto promise = std::make_shared<std::promise<HttpResponse>>();
  auto future = promise->get_future();
  auto calls = std::make_shared<std::atomic<int>>(0);
  lokaalHandler(lan)(r, [promise, calls](HttpResponse w) {
    if (calls->fetch_add(1) == 0) promise->set_value(std::move(w));
  });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no reply within 20 s";
    return HttpResponse{0, {}, "no reply"};
  }
  HttpResponse w = future.get();
  fakes::recordExchange({"lokaal", r->method, r->target, r->headers, r->body, w.status, w.headers, w.body, false,
                         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                             (lan ? " (LAN)" : " (loopback)")});
  return w;
}

inline std::string jobBody(int64_t printer, const std::string& text, int copies = 1, bool lade = false) {
  Json v = Json::object();
  v["printer"] = printer;
  v["text"] = text;
  v["copies"] = copies;
  v["lade"] = lade;
  return jsonCompact(v);
}

// The CORS headers of an accepted request, in order.
inline Headers corsHeaders(const std::string& origin, bool privateNetwork = false) {
  Headers h = {{"Access-Control-Allow-Origin", origin},
               {"Vary", "Origin"},
               {"Access-Control-Allow-Methods", "GET, POST"},
               {"Access-Control-Allow-Headers", "Content-Type, X-Lokaal-Key"},
               {"Access-Control-Max-Age", "600"}};
  if (privateNetwork) h.emplace_back("Access-Control-Allow-Private-Network", "true");
  h.emplace_back("Cache-Control", "no-store");
  return h;
}

inline Headers jsonHeaders(const std::string& origin, bool privateNetwork = false) {
  Headers h = corsHeaders(origin, privateNetwork);
  h.emplace_back("Content-Type", "application/json");
  return h;
}

inline const Headers kPlainHeaders = {{"Content-Type", "text/plain; charset=utf-8"},
                                      {"X-Content-Type-Options", "nosniff"}};

// A copy of the event log, newest first.
inline std::vector<LogLine> events() {
  std::lock_guard<std::mutex> lock(state.mu);
  return state.log;
}

}  // namespace zd::testing
