// Starting programs on macOS and Linux: posix_spawn; sockets and files are
// close-on-exec, so the child inherits none of them.
#include "support/process.h"
#include "support/sys.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace zd {

namespace {

std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int waitFor(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void startCommand(const std::string& program, const std::vector<std::string>& args,
                  const std::function<void(bool ok)>& done, CommandOutput output) {
  pid_t pid = 0;
  std::vector<char*> argv = argvOf(args);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (output == CommandOutput::Discard) {
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
  }
  const int spawned = posix_spawnp(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) {
    if (done) done(false);
    return;
  }
  try {
    std::thread([pid, done] {
      const bool ok = waitFor(pid) == 0;
      if (done) done(ok);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the program runs on unreaped; nothing waits for it.
  }
}

int runCommand(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = 0;
  std::vector<char*> argv = argvOf(args);
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return waitFor(pid);
}

Error startDetached(const std::string& program, const std::vector<std::string>& args, const std::string& name,
                    const std::string& value, pid_t* pid) {
  std::vector<char*> argv = argvOf(args);
  const std::string marker = name + "=" + value;
  const std::string prefix = name + "=";
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
  envp.push_back(const_cast<char*>(marker.c_str()));
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0)
    return Error::plain(std::string("posix_spawnattr_init: ") + errorText(rc));
  // A session of its own: nothing that ends the launched process's group or
  // session reaches the child.
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  if (rc == 0) rc = posix_spawn(&child, program.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::plain("start " + program + ": " + errorText(rc));
  if (pid) *pid = child;
  return {};
}

bool takeEnv(const char* name) {
  const char* v = std::getenv(name);
  const bool set = v != nullptr && *v != '\0';
  ::unsetenv(name);
  return set;
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void setEnv(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

void prepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> programArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool claimSingleInstance(const std::string&) { return true; }

}  // namespace zd
