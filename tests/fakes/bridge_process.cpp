#include "fakes/bridge_process.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fakes/contract_record.h"
#include "fakes/test_env.h"
#include "support/fs.h"
#include "support/sock.h"
#include "support/sys.h"

namespace zd::fakes {

TempDir::TempDir() {
  static std::mutex mu;
  static std::mt19937_64 pick{std::random_device{}()};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "zd-e2e-";
    {
      std::lock_guard<std::mutex> lock(mu);
      for (int i = 0; i < 10; ++i) name += "abcdefghijklmnopqrstuvwxyz0123456789"[pick() % 36];
    }
    const std::filesystem::path p = base / name;
    std::error_code ec;
    // create_directory is false for a folder that was there: never share one.
    if (std::filesystem::create_directory(p, ec)) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
      path_ = zd::textOfPath(p);
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(zd::pathFromText(path_), ec);
}

std::string bridgeBinary() {
  const char* b = std::getenv("ZENDOOR_BINARY");
  return (b && *b) ? b : builtPath(ZENDOOR_BINARY_PATH);
}

std::string bridgeRunner() {
  const char* r = std::getenv("ZENDOOR_BRIDGE_RUNNER");
  return r ? r : "";
}

std::string bridgePath(const std::string& path) {
  if (bridgeRunner().empty() || path.empty() || path.front() != '/') return path;
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

bool windowsBridge() { return std::string(ZENDOOR_OS) == "windows" || !bridgeRunner().empty(); }

int freePort() {
  constexpr int kLow = 20000, kHigh = 32767;
  static std::mutex mu;
  static std::mt19937 pick{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    int port = 0;
    if (attempt < 200) {
      std::lock_guard<std::mutex> lock(mu);
      port = std::uniform_int_distribution<int>(kLow, kHigh)(pick);
    }
    int fd = zd::openSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No SO_REUSEADDR: a port that still has a closed connection on it is refused here too.
    const bool bound = fd >= 0 && zd::bindSocket(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    sockaddr_storage got{};
    if (bound) zd::localAddress(fd, got);
    if (fd >= 0) zd::closeSocket(fd);
    // after 200 tries: whatever the system gives
    if (bound) return ntohs(reinterpret_cast<const sockaddr_in*>(&got)->sin_port);
  }
}

bool loopbackAccepts(int port) {
  int fd = zd::openSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = zd::connectSocket(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  zd::closeSocket(fd);
  return ok;
}

int connectFrom(const std::string& source, const std::string& hostport, std::chrono::milliseconds timeout) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(std::atoi(hostport.c_str() + colon + 1)));
  const std::string host = hostport.substr(0, colon);
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
      ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &remote.sin_addr) != 1)
    return -1;
  int fd = zd::openSocket(AF_INET, SOCK_STREAM, 0, true);
  if (fd < 0) return -1;
  bool ok = zd::bindSocket(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  if (ok && zd::connectSocket(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ok = errno == EINPROGRESS;
    if (ok) {
      short got = 0;
      ok = zd::pollSocket(fd, POLLOUT, static_cast<int>(timeout.count()), &got) == 1 &&
           zd::pendingError(fd) == 0;
    }
  }
  if (!ok || !zd::setNonBlocking(fd, false)) {
    zd::closeSocket(fd);
    return -1;
  }
  return fd;
}

std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(zd::pathFromText(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(zd::pathFromText(path).parent_path());
  std::ofstream out(zd::pathFromText(path), std::ios::binary);
  out << text;
}

namespace {
bool sameNoCase(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}
}  // namespace

std::string HttpResult::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (sameNoCase(k, name)) return v;
  return {};
}

HttpResult httpRequest(const std::string& hostport, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                       std::chrono::milliseconds timeout, const std::string& from) {
  HttpResult res;
  auto colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);
  int port = std::stoi(hostport.substr(colon + 1));
  int fd = -1;
  if (!from.empty()) {
    fd = connectFrom(from, hostport, timeout);
    if (fd < 0) return res;
  } else {
    fd = zd::openSocket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return res;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &sa.sin_addr);
    if (zd::connectSocket(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      zd::closeSocket(fd);
      return res;
    }
  }
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    if (sameNoCase(k, "Host")) hasHost = true;
    req += k + ": " + v + "\r\n";
  }
  if (!hasHost) req = method + " " + target + " HTTP/1.1\r\nHost: " + hostport + "\r\n" + req.substr(req.find("\r\n") + 2);
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  size_t off = 0;
  while (off < req.size()) {
    ssize_t n = zd::sendNoSignal(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (zd::pollSocket(fd, POLLIN, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = zd::recvSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  zd::closeSocket(fd);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return res;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() >= 12) res.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string v = line.substr(c + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    res.headers.emplace_back(line.substr(0, c), v);
  }
  std::string rest = raw.substr(end + 4);
  if (sameNoCase(res.header("Transfer-Encoding"), "chunked")) {
    std::string out;
    size_t pos = 0;
    while (pos < rest.size()) {
      auto nl = rest.find("\r\n", pos);
      if (nl == std::string::npos) break;
      size_t len = std::stoul(rest.substr(pos, nl - pos), nullptr, 16);
      if (len == 0) break;
      out += rest.substr(nl + 2, len);
      pos = nl + 2 + len + 2;
    }
    rest = out;
  }
  res.body = rest;
  if (target.rfind("/lokaal/", 0) == 0) {
    std::vector<std::pair<std::string, std::string>> sent = headers;
    if (!hasHost) sent.emplace_back("Host", hostport);
    recordExchange({"lokaal", method, target, sent, body, res.status, res.headers, res.body, false, ""});
  }
  return res;
}

BridgeProcess::BridgeProcess(Options o) {
  dataDir_ = o.dataDir.empty() ? tmp_ / "data" : o.dataDir;
  home_ = o.home.empty() ? tmp_ / "home" : o.home;
  std::filesystem::create_directories(home_);
  uiAddr_ = o.uiAddr.empty() ? "127.0.0.1:" + std::to_string(freePort()) : o.uiAddr;
  const std::string binary = o.binary.empty() ? bridgeBinary() : o.binary;
  std::map<std::string, std::string> env = environment();
  env["KOVRA_ZENDOOR_DIR"] = bridgePath(dataDir_);
  env["HOME"] = home_;
  env["KOVRA_ZENDOOR_UI"] = uiAddr_;
  env["KOVRA_ZENDOOR_LAN"] = o.lanAddr.empty() ? "uit" : o.lanAddr;
  env["KOVRA_ZENDOOR_NOBROWSER"] = "1";
  if (!env.count("KOVRA_ZENDOOR_SCAN") || env["KOVRA_ZENDOOR_SCAN"].empty())
    env["KOVRA_ZENDOOR_SCAN"] = "127.0.0.1:1";
  env.erase("XDG_CONFIG_HOME");
  // A print system nobody answers on: a test's bridge never talks to this
  // machine's CUPS (the tests with their own cupsd set it).
  env["CUPS_SERVER"] = "127.0.0.1:1";
  for (const auto& [k, v] : o.env) {
    // Windows' names ignore case ("Path" is PATH): the test's value replaces the one there.
    if (windowsSystem()) std::erase_if(env, [&](const auto& e) { return sameNoCase(e.first, k); });
    env[k] = v;
  }

  const std::string runner = bridgeRunner();
  std::vector<std::string> args;
  if (!runner.empty()) args.push_back(runner);
  args.push_back(binary);
  args.insert(args.end(), o.args.begin(), o.args.end());
  start(args, env, tmp_ / "stdout", tmp_ / "stderr", o);
  if (o.waitUntilServing) {
    bool up = waitFor(
        [&] {
          if (!running()) return true;
          const int fd = connectFrom("0.0.0.0", uiAddr_, std::chrono::seconds(5));
          if (fd < 0) return false;
          zd::closeSocket(fd);
          return true;
        },
        std::chrono::seconds(30));
    if (!up) throw std::runtime_error("bridge did not start serving");
  }
}

namespace {
std::string programText(const std::string& path) {
  std::string text = readFile(path);
  if (!windowsBridge()) return text;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}
}  // namespace

std::string BridgeProcess::stdoutText() const { return programText(tmp_ / "stdout"); }
std::string BridgeProcess::stderrText() const { return programText(tmp_ / "stderr"); }
std::string BridgeProcess::logText() const { return programText(dataDir_ + "/zendoor.log"); }

int BridgeProcess::waitExit(std::chrono::milliseconds timeout) {
  waitFor([&] { return !running(); }, timeout);
  return exitStatus_ == -2 ? -1 : exitStatus_;
}

bool BridgeProcess::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

bool BridgeProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor([&] { return logText().find(text) != std::string::npos; }, timeout);
}

HttpResult BridgeProcess::get(const std::string& target) const { return httpRequest(uiAddr_, "GET", target); }

std::string BridgeProcess::statusJson() const { return get("/status.json").body; }

std::string BridgeProcess::pageKey() const {
  const std::string page = get("/").body;
  const std::string marker = R"(name="key" value=")";
  auto at = page.find(marker);
  if (at == std::string::npos) return {};
  return page.substr(at + marker.size(), 32);
}

}  // namespace zd::fakes
