/*
 * Runs a private cupsd on a free loopback port and runs the system's CUPS client tools against it,
 * each as a forked child whose output goes to a file that is then read back. The constructor
 * writes cupsd.conf and cups-files.conf into a temporary folder, starts cupsd in the foreground,
 * and waits until it either accepts connections or exits, leaving a reason in whyNot_ when it
 * fails. tool() is the shared path for lpadmin, cupsdisable, cupsenable and lpstat, while
 * waitStatus reaps every child with a timeout. stop() sends SIGTERM, and a process still running
 * 10 s later is killed.
 */
#include "fakes/cups_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "fakes/bridge_process.h"
#include "support/sys.h"

extern char** environ;

namespace zd::fakes {

namespace {

using namespace std::chrono_literals;

// The first executable match in this fixed order wins; empty when none matches, which callers take
// as "not installed".
std::string findTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    const std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Starts argv with the environment plus extra, its output and errors into
// outPath; the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const std::string& outPath) {
  // Everything is made before fork: after it only calls that are safe in the
  // copy of a threaded process.
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    bool replaced = false;
    for (const auto& x : extraEnv) replaced = replaced || kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!replaced) envStrings.push_back(kv);
  }
  envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // If the output file cannot be opened, the child keeps the parent's standard output and error.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The print system's own user and group: "_lp" on macOS, "lp" on Linux. The
// user database decides, so no system is named here.
std::string printUser() { return ::getpwnam("_lp") ? "_lp" : "lp"; }
std::string printGroup() { return ::getgrnam("_lp") ? "_lp" : "lp"; }

// Polls waitpid until the child is reaped; on timeout it is killed and reaped with a blocking
// wait. Returns -1 on timeout or death by signal, otherwise the exit code.
int waitStatus(pid_t pid, std::chrono::milliseconds timeout) {
  int st = 0;
  bool done = BridgeProcess::waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, timeout);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}


}  // namespace

CupsServer::CupsServer() {
  const std::string cupsd = findTool("cupsd");
  if (cupsd.empty()) {
    whyNot_ = "cupsd is not installed (Debian package cups)";
    return;
  }
  // The print user must reach every path below; the folder itself is made private.
  root_ = std::filesystem::canonical(dir_.path()).string();
  ::chmod(root_.c_str(), 0755);
  for (const char* sub : {"etc", "spool", "tmp", "cache", "state", "log"})
    std::filesystem::create_directories(root_ + "/" + sub);
  port_ = freePort();
  writeFile(root_ + "/cupsd.conf",
            "LogLevel warn\n"
            "Listen 127.0.0.1:" + std::to_string(port_) + "\n"
            "Browsing No\n"
            "BrowseLocalProtocols none\n"
            "DefaultShared No\n"
            "WebInterface No\n"
            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
            "<Policy default>\n  <Limit All>\n    Order deny,allow\n    Allow all\n  </Limit>\n</Policy>\n");
  writeFile(root_ + "/cups-files.conf",
            "User " + printUser() + "\n"
            "Group " + printGroup() + "\n"
            "ServerRoot " + root_ + "/etc\n"
            "RequestRoot " + root_ + "/spool\n"
            "TempDir " + root_ + "/tmp\n"
            "CacheDir " + root_ + "/cache\n"
            "StateDir " + root_ + "/state\n"
            "AccessLog " + root_ + "/log/access_log\n"
            "ErrorLog " + root_ + "/log/error_log\n"
            "PageLog " + root_ + "/log/page_log\n"
            "Printcap " + root_ + "/printcap\n"
            "FileDevice No\n");
  // -f keeps cupsd in the foreground, so pid_ is the server itself and stop() can signal it.
  pid_ = spawn({cupsd, "-f", "-c", root_ + "/cupsd.conf", "-s", root_ + "/cups-files.conf"}, {},
               root_ + "/cupsd.out");
  if (pid_ <= 0) {
    whyNot_ = "cupsd could not be started";
    pid_ = -1;
    return;
  }
  // The wait ends on whichever comes first: cupsd exiting or the port accepting.
  const bool up = BridgeProcess::waitFor(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;  // it ended: not allowed, or a configuration it refused
          return true;
        }
        return loopbackAccepts(port_);
      },
      20s);
  // pid_ <= 0 covers an exit during startup, and !up covers the 20 s timeout.
  if (pid_ <= 0 || !up) {
    whyNot_ = "cupsd did not start: " + readFile(root_ + "/cupsd.out") + errorLog();
    stop();
  }
}

CupsServer::~CupsServer() { stop(); }

void CupsServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitStatus(pid_, 10s);
  pid_ = -1;
}

std::string CupsServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

int CupsServer::tool(const std::string& name, const std::vector<std::string>& args, std::string* output) const {
  const std::string path = findTool(name);
  if (path.empty()) {
    if (output) *output = name + " is not installed";
    return -1;
  }
  // "-h address" always comes before the caller's arguments.
  std::vector<std::string> all = {path, "-h", address()};
  all.insert(all.end(), args.begin(), args.end());
  // All tools share this file, and each run truncates it, so the output belongs to the last tool
  // run.
  const std::string out = root_ + "/tool.out";
  pid_t pid = spawn(all, {"CUPS_SERVER=" + address()}, out);
  if (pid <= 0) return -1;
  int rc = waitStatus(pid, 30s);
  if (output) *output = readFile(out);
  return rc;
}

bool CupsServer::addRawQueue(const std::string& name, const std::string& device, const std::string& description) {
  return tool("lpadmin", {"-p", name, "-E", "-v", device, "-m", "raw", "-D", description}) == 0;
}

bool CupsServer::disable(const std::string& name) { return tool("cupsdisable", {name}) == 0; }

bool CupsServer::enable(const std::string& name) { return tool("cupsenable", {name}) == 0; }

bool CupsServer::remove(const std::string& name) { return tool("lpadmin", {"-x", name}) == 0; }

std::vector<std::string> CupsServer::pendingJobs(const std::string& name) const {
  std::string out;
  tool("lpstat", {"-o", name}, &out);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    // Only job lines of this queue are kept, e.g. for queue "q1" the line "q1-12 user 1024 ..."
    // passes and header or error text does not.
    if (line.rfind(name + "-", 0) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// root_ is empty when cupsd was not found, so there is no log to read.
std::string CupsServer::errorLog() const { return root_.empty() ? "" : readFile(root_ + "/log/error_log"); }

}  // namespace zd::fakes
