// Runs the real bridge program for end-to-end tests: temporary data and home
// folders, loopback control and LAN addresses on free ports, no browser, scans
// on loopback only, and a print system (CUPS_SERVER) that never answers unless
// the test names its own. Also a minimal HTTP client for talking to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zd::fakes {

// A fresh folder under the system's temporary folder, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The program under test: $ZENDOOR_BINARY, else the one this build made.
std::string bridgeBinary();
// The program that runs it, from $ZENDOOR_BRIDGE_RUNNER: empty to start the
// program itself; "wine" (found on PATH) for a Windows build of it, whose
// paths are then given in Wine's form (bridgePath).
std::string bridgeRunner();
// A path of this computer as the program under test names it: unchanged, or
// under Wine the same file through its drive Z: ("Z:\tmp\x" for "/tmp/x").
std::string bridgePath(const std::string& path);
// Whether the program under test is a Windows program (in a Windows build, or
// through a runner elsewhere): Windows keeps no POSIX file modes (the data
// folder in the user's profile is guarded by its access list) and names its
// own system.
bool windowsBridge();
// A loopback TCP port that was free a moment ago, taken from below the
// systems' ranges for outgoing connections (Linux from 32768, macOS and
// Windows from 49152): a test's own connections cannot leave one of their
// closed ends on it before the program binds it, which a listener that owns
// its port exclusively (the Windows program) would be refused.
int freePort();
// Whether something accepts TCP connections on 127.0.0.1:port now.
bool loopbackAccepts(int port);
// A TCP connection to an IPv4 host:port from the IPv4 address source of this
// computer (bound before connecting, so a test can act as another client
// address, e.g. 127.0.0.2). Blocking mode; -1 on failure or after timeout.
int connectFrom(const std::string& source, const std::string& hostport, std::chrono::milliseconds timeout);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// A form value as an HTML form sends it (letters, digits, "-", "." and "_" kept, the rest %XX).
std::string urlEncode(const std::string& s);

struct HttpResult {
  int status = 0;  // 0: no reply
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // first value, case-insensitive
};
// One request on a fresh connection ("Connection: close"). headers are sent as given;
// a Host header is added unless one is given. from: the client's own address
// (connectFrom), empty for the system's choice.
HttpResult httpRequest(const std::string& hostport, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = "", std::chrono::milliseconds timeout = std::chrono::seconds(30),
                       const std::string& from = "");

class BridgeProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to / overriding the defaults
    std::string dataDir;                     // default: <temp>/data
    std::string home;                        // default: <temp>/home
    std::string binary;                      // default: $ZENDOOR_BINARY
    std::string uiAddr;                      // default: 127.0.0.1:<free port>
    std::string lanAddr;                     // default: "uit"
    bool waitUntilServing = true;
    // Above 0: the program runs with this soft and hard limit on open
    // descriptors, and inherits none of the test's own beyond 0, 1 and 2.
    // POSIX only (descriptorLimits()): Windows has no such limit.
    int fdLimit = 0;
    // Above fdLimit: the hard limit instead, so the program may raise its own.
    int fdHardLimit = 0;
  };

  // Whether Options::fdLimit can be given on this system.
  static bool descriptorLimits();

  explicit BridgeProcess(Options opts);
  ~BridgeProcess();  // kills the process if it still runs
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& uiAddr() const { return uiAddr_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& home() const { return home_; }
  // What the program wrote; a Windows program's line ends ("\r\n", text
  // mode) read as "\n", so the tests compare the same text on every system.
  std::string stdoutText() const;
  std::string stderrText() const;
  std::string logText() const;  // zendoor.log, line ends read like stdoutText's
  // Waits for the exit status (-1 on timeout or when killed by a signal).
  int waitExit(std::chrono::milliseconds timeout);
  bool running();
  // Sends the signal (9: SIGKILL); on Windows every signal ends the program
  // at once (TerminateProcess), and waitExit then gives -1 as for a signal.
  void kill(int sig = 9);
  // Polls until pred() holds or timeout passes.
  static bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout);

  HttpResult get(const std::string& target) const;
  // The status document parsed by the caller; this returns its raw body.
  std::string statusJson() const;
  // The key that every control form carries, read from the page ("" when absent).
  std::string pageKey() const;

 private:
  // The system's half: starts binary (through the runner, if any) with
  // exactly env, standard input empty, standard output and error to files.
  void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& outPath, const std::string& errPath, const Options& o);

  TempDir tmp_;
  std::string dataDir_, home_, uiAddr_;
  pid_t pid_ = -1;
  void* process_ = nullptr;  // Windows: the process handle
  int exitStatus_ = -2;
};

}  // namespace zd::fakes
