// Shared pieces of the control server tests: a fixture that points the data
// directory and HOME at fresh temporary folders, resets the configuration and
// the status board, and calls the real handler with requests built here.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "autostart.h"
#include "config.h"
#include "fakes/fake_command.h"
#include "fakes/test_env.h"
#include "support/http_server.h"
#include "support/text.h"
#include "ui.h"
#include "worker.h"

namespace zd::uitest {

inline void resetBoard() {
  std::lock_guard<std::mutex> lock(state.mu);
  state.connected = false;
  state.lastErr.clear();
  state.lastSeen.clear();
  state.printers.clear();
  state.status.clear();
  state.found.clear();
  state.scanning = false;
  state.scans = 0;
  state.revoked = false;
  state.log.clear();
  state.events.clear();
}

// Consumes a pending scan signal; true when there was one.
inline bool takeScanSignal() { return scanSignal.waitFor(std::chrono::milliseconds(0)); }

class UiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once = [] {
      initUI();
      return true;
    }();
    (void)once;
  }

  void SetUp() override {
    fakes::setEnv("KOVRA_ZENDOOR_DIR", dataDir_);
    fakes::setEnv("HOME", home_);
    fakes::unsetEnv("XDG_CONFIG_HOME");
    fakes::setEnv("KOVRA_ZENDOOR_NOBROWSER", "1");
    setConfig([](Config& c) { c = Config{}; });
    resetBoard();
    while (takeScanSignal()) {
    }
    handler_ = uiHandler();
  }

  static HttpRequest request(const std::string& method, const std::string& target,
                             const std::string& host = "127.0.0.1:9180") {
    HttpRequest r;
    r.method = method;
    r.target = target;
    size_t q = target.find('?');
    std::string rawPath = target.substr(0, q);
    if (!unescapePath(rawPath, r.path)) r.path = rawPath;
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.headers.emplace_back("Host", host);
    return r;
  }

  static HttpRequest form(const std::string& body) {
    HttpRequest r = request("POST", "/actie");
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = body;
    return r;
  }

  // A form with the right key and "do".
  static HttpRequest act(const std::string& what, const std::string& more = "") {
    return form("key=" + pageKey() + "&do=" + what + (more.empty() ? "" : "&" + more));
  }

  // Calls the handler and waits for its one reply.
  HttpResponse call(HttpRequest req) {
    auto done = std::make_shared<std::promise<HttpResponse>>();
    auto replies = std::make_shared<std::atomic<int>>(0);
    std::future<HttpResponse> fut = done->get_future();
    handler_(std::make_shared<const HttpRequest>(std::move(req)), [done, replies](HttpResponse r) {
      if (replies->fetch_add(1) == 0) {
        done->set_value(std::move(r));
      } else {
        ADD_FAILURE() << "reply called more than once";
      }
    });
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply within 20 s";
      return HttpResponse{};
    }
    return fut.get();
  }

  HttpResponse get(const std::string& target, const std::string& host = "127.0.0.1:9180") {
    return call(request("GET", target, host));
  }

  fakes::TempDir dataTmp_, homeTmp_;  // removed after each test
  std::string dataDir_ = dataTmp_.path();
  std::string home_ = homeTmp_.path();
  HttpHandler handler_;
  // Switching start at login off runs launchctl on macOS, which unloads by the
  // label: never the real one from a test.
  fakes::FakeCommand launchctl_{"launchctl"};
};

// This system's start-at-login file under home.
inline std::string loginFile(const std::string& home) {
  std::string f;
  if (loginFileAt(home, "", f)) throw std::runtime_error("no start-at-login file");
  return f;
}

}  // namespace zd::uitest
