// Start-up and lifecycle: the one option, the data directory and process log,
// one bridge per user (by owning the control address), the configuration, login
// start, the background tasks, the browser openers, then serving the control
// page on the main thread until the process ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "autostart.h"
#include "config.h"
#include "handoff.h"
#include "kassa.h"
#include "lokaal.h"
#include "queues.h"
#include "support/fd_limit.h"
#include "support/http_server.h"
#include "support/log.h"
#include "support/net.h"
#include "support/process.h"
#include "support/sock.h"
#include "ui.h"
#include "worker.h"

namespace {

constexpr long long kMaxLogBytes = 2097152;
constexpr auto kKassaDelay = std::chrono::seconds(8);
constexpr auto kPageDelay = std::chrono::milliseconds(400);
constexpr auto kSecondStartOpenerWait = std::chrono::seconds(5);
// A client's time for a request's header lines, again for its body, again to
// take a reply, and to start a request on an idle connection.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// The request line and header lines of one request to the control page.
constexpr std::size_t kPageHeaderLimit = 64u << 10;
// How long a bridge that holds the control address gets to show itself.
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr std::size_t kProbeReplyLimit = 65536;

void usage(const char* prog) {
  std::fprintf(stderr,
               "Usage of %s:\n  -achtergrond\n    \tstart zonder het scherm te openen (bij automatisch "
               "starten)\n",
               prog);
}

bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

// The standard option syntax: -name, --name, -name=value; parsing stops at the
// first argument that is not an option, or after "--". Returns the exit status
// to end with, or -1 to go on.
int parseOptions(int argc, char** argv, bool& background) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;
    // LaunchServices may add "-psn_0_NNN" (the process serial number) when it
    // opens an application for the first time; it is not the user's option.
    if (a.starts_with("-psn_")) continue;
    std::string name = a.substr(1);
    if (name[0] == '-') {
      name = name.substr(1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n", a.c_str());
      usage(argv[0]);
      return 2;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage(argv[0]);
      return 0;
    }
    if (name != "achtergrond") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      usage(argv[0]);
      return 2;
    }
    if (!hasValue) {
      background = true;
    } else if (!parseBool(value, background)) {
      std::fprintf(stderr, "invalid boolean value \"%s\" for -%s: parse error\n", value.c_str(),
                   name.c_str());
      usage(argv[0]);
      return 2;
    }
  }
  return -1;
}

std::string envValue(const char* name, const std::string& fallback) {
  const std::string v = zd::envText(name);
  return v.empty() ? fallback : v;
}

// Whether the program on the control address answers as a bridge: with the
// status document, recognised by its first and its last member.
bool bridgeAnswersAt(const std::string& addr) {
  std::string host, port;
  if (!zd::splitHostPort(addr, host, port) || port.empty()) return false;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  int fd = zd::connectTcp(host, port, kProbeTimeout, nullptr);
  if (fd < 0) return false;
  std::string reply;
  const std::string request = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (zd::writeAll(fd, request, deadline).empty()) {
    char buf[4096];
    while (reply.size() < kProbeReplyLimit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      zd::setSocketDeadline(fd, left);
      ssize_t n = zd::recvSome(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  zd::closeSocket(fd);
  std::size_t body = reply.find("\r\n\r\n");
  return reply.compare(0, 9, "HTTP/1.1 ") == 0 && reply.compare(9, 3, "200") == 0 &&
         body != std::string::npos && reply.compare(body + 4, 13, "{\"connected\":") == 0 &&
         reply.find("\"scanning\":", body) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  // A printer that resets mid-job must fail that job, not end the bridge.
  zd::prepareProcess();
  zd::rememberStartDir();
  std::vector<std::string> args = zd::programArguments(argc, argv);
  std::vector<char*> argvUtf8;
  for (auto& a : args) argvUtf8.push_back(a.data());
  argvUtf8.push_back(nullptr);
  argc = static_cast<int>(args.size());
  argv = argvUtf8.data();
  try {
    zd::initUI();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  bool background = false;
  if (int rc = parseOptions(argc, argv, background); rc >= 0) return rc;

  // Opened from the Finder, the Dock or Spotlight: the bridge goes on in a
  // detached child, so that opening it again starts a new process, which shows
  // the page of the bridge that runs. If the child cannot start, it runs here.
  zd::LaunchFacts launch;
  launch.background = background;
  launch.handedOff = zd::takeHandOffMarker();
  launch.byAppLauncher = zd::startedByAppLauncher();
  (void)zd::programPath(launch.executable);
  if (zd::shouldHandOff(launch) && zd::handOff(std::vector<std::string>(argv, argv + argc)).ok()) return 0;

  // Raised before anything opens descriptors; the servers' caps follow from it.
  const std::size_t connectionCap = zd::connectionCap(zd::raiseFdLimit());

  (void)zd::makeConfigDir();
  zd::logOpenFile(zd::configDir() + "/zendoor.log", kMaxLogBytes);

  zd::settleAddresses(envValue("KOVRA_ZENDOOR_UI", "127.0.0.1:9180"), envValue("KOVRA_ZENDOOR_LAN", ":9181"));
  const std::string pageURL = "http://" + zd::uiAddr() + "/";

  std::string err;
  // The control address is the guard; Windows adds a named mutex per data folder.
  const bool alone = zd::claimSingleInstance(zd::configDir());
  int listenFd = alone ? zd::listenTcp(zd::uiAddr(), &err) : -1;
  if (listenFd < 0) {
    if (bridgeAnswersAt(zd::uiAddr())) {
      // Another bridge owns the control page: show that one instead.
      // The opener gets a moment: when it fails, the address is printed before the end.
      if (!background) zd::openBrowserAndWait(pageURL, kSecondStartOpenerWait);
      std::fflush(stdout);
      std::_Exit(0);
    }
    if (!alone) {
      // A bridge on this data folder runs on another control address.
      zd::logLine("Kovra Zendoor draait al met deze gegevensmap");
      std::fflush(stdout);
      std::_Exit(0);
    }
    // Something else holds the address (or it cannot be bound at all): leave a
    // trace and fail, so a login start tries again later.
    zd::logf("Het scherm kan niet starten: adres {} is bezet door een ander programma of onbruikbaar ({})",
             zd::uiAddr(), err);
    std::fflush(stdout);
    std::_Exit(1);
  }

  const zd::Error unreadable = zd::loadConfig();
  zd::logf("Kovra Zendoor {} gestart ({}/{}{})", zd::version, ZENDOOR_OS, ZENDOOR_ARCH, "");
  if (unreadable) {
    // The board tells the user why the bridge is not paired; the log says what failed.
    zd::logLine("config.json niet geladen: " + unreadable.text());
    zd::addLog(false, zd::kConfigUnreadableEvent);
  }

  zd::Config c = zd::getConfig();
  if (!c.Gekozen && !c.Autostart && zd::autostartProblem().empty()) {
    zd::setConfig([](zd::Config& x) { x.Autostart = true; });
  }
  c = zd::getConfig();
  if (c.Autostart && zd::autostartProblem().empty()) {
    if (zd::Error e = zd::setAutostart(true)) {
      zd::logLine("Automatisch starten lukt niet: " + e.text());
      zd::addLog(false, "Automatisch starten bij opstarten lukt niet: " + e.text());
    }
  }

  zd::startLAN(connectionCap);
  // The printers of this computer: read on a thread of their own, never in the way of the start.
  zd::startQueueService([](bool ok, const std::string& text) { zd::addLog(ok, text); });
  zd::startSupervisor();

  c = zd::getConfig();
  if (background && c.Kassa && !c.Token.empty()) {
    std::thread([] {
      std::this_thread::sleep_for(kKassaDelay);
      zd::openKassa(zd::getConfig());
      zd::addLog(true, "Kassa geopend op volledig scherm");
    }).detach();
  }
  if (!background || zd::getConfig().Token.empty()) {
    std::thread([pageURL] {
      std::this_thread::sleep_for(kPageDelay);
      zd::openBrowser(pageURL);
    }).detach();
  }

  zd::HttpServer::Options serverOptions;
  serverOptions.headerTimeout = kRequestTimeout;
  serverOptions.idleTimeout = kRequestTimeout;
  serverOptions.bodyTimeout = kRequestTimeout;
  serverOptions.writeTimeout = kRequestTimeout;
  serverOptions.maxHeaderBytes = kPageHeaderLimit;
  serverOptions.maxConnections = connectionCap;
  serverOptions.precheck = zd::uiPrecheck();
  zd::HttpServer server(listenFd, zd::uiHandler(), serverOptions);
  std::string failure = server.run();
  zd::logLine(failure.empty() ? "control server stopped" : failure);
  std::fflush(stdout);
  std::_Exit(1);
}
