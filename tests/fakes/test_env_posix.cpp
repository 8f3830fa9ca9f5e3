// The test environment on POSIX systems.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "fakes/test_env.h"

extern char** environ;

namespace zd::fakes {

bool envIsSet(const std::string& name) { return ::getenv(name.c_str()) != nullptr; }

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

char pathListSeparator() { return ':'; }

std::string builtPath(const std::string& path) { return path; }

bool windowsSystem() { return false; }

int processId() { return static_cast<int>(::getpid()); }

long sessionId() { return static_cast<long>(::getsid(0)); }

void reapChild() { ::waitpid(-1, nullptr, 0); }

int waitProcess(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool keepsFileModes() { return true; }

int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

bool modesLockOut() { return ::geteuid() != 0; }

bool openFileLimits(unsigned long long& soft, unsigned long long& hard) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  soft = rl.rlim_cur == RLIM_INFINITY ? 0 : static_cast<unsigned long long>(rl.rlim_cur);
  hard = rl.rlim_max == RLIM_INFINITY ? 0 : static_cast<unsigned long long>(rl.rlim_max);
  return true;
}

bool setOpenFileLimits(unsigned long long soft, unsigned long long hard) {
  rlimit rl{};
  rl.rlim_cur = soft == 0 ? RLIM_INFINITY : static_cast<rlim_t>(soft);
  rl.rlim_max = hard == 0 ? RLIM_INFINITY : static_cast<rlim_t>(hard);
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

StreamToFile::StreamToFile(int stream, const std::string& path) : stream_(stream) {
  std::fflush(nullptr);
  saved_ = ::dup(stream);
  const int fd = ::open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, stream);
  ::close(fd);
}

StreamToFile::~StreamToFile() {
  std::fflush(nullptr);
  ::dup2(saved_, stream_);
  ::close(saved_);
}

}  // namespace zd::fakes
