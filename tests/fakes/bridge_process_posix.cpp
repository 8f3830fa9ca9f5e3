// Starting the program under test on POSIX systems: fork and exec, with a
// descriptor limit when a test asks for one; signals to end it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "fakes/bridge_process.h"

extern char** environ;

namespace zd::fakes {

bool BridgeProcess::descriptorLimits() { return true; }

void BridgeProcess::start(const std::vector<std::string>& argvIn, const std::map<std::string, std::string>& env,
                          const std::string& outPath, const std::string& errPath, const Options& o) {
  // Everything the child needs is made before fork: it only calls what is
  // safe there.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argvIn;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool throughRunner = !bridgeRunner().empty();

  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (o.fdLimit > 0) {
      rlimit old{};
      ::getrlimit(RLIMIT_NOFILE, &old);
      const int highest = old.rlim_cur == RLIM_INFINITY || old.rlim_cur > 65536 ? 65536 : static_cast<int>(old.rlim_cur);
      for (int fd = 3; fd < highest; ++fd) ::close(fd);
      rlimit rl{};
      rl.rlim_cur = static_cast<rlim_t>(o.fdLimit);
      rl.rlim_max = static_cast<rlim_t>(std::max(o.fdLimit, o.fdHardLimit));
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(126);
    }
    if (!throughRunner) {
      ::execve(argv[0], argv.data(), envp.data());
    } else {
      environ = envp.data();
      ::execvp(argv[0], argv.data());
    }
    ::_exit(127);
  }
}

BridgeProcess::~BridgeProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
}

bool BridgeProcess::running() {
  if (exitStatus_ != -2) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  exitStatus_ = (r == pid_ && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return false;
}

void BridgeProcess::kill(int sig) {
  if (running()) ::kill(pid_, sig);
}

}  // namespace zd::fakes
