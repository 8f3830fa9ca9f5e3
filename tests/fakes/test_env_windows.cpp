// The test environment on Windows: the C runtime's copy of the environment and
// the process's own are changed together (_wputenv_s), so getenv and
// GetEnvironmentVariableW agree.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

#include <algorithm>
#include <cstdlib>

#include "fakes/test_env.h"
#include "support/win32.h"

namespace zd::fakes {

bool envIsSet(const std::string& name) {
  wchar_t probe[1];
  SetLastError(ERROR_SUCCESS);
  return GetEnvironmentVariableW(win::wide(name).c_str(), probe, 1) > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    const std::string kv = win::utf8(e);
    // "=C:=C:\..." entries are the shell's current folders, no variables.
    const auto eq = kv.find('=', 1);
    if (kv.front() != '=' && eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  return env;
}

char pathListSeparator() { return ';'; }

std::string builtPath(const std::string& path) {
  if (path.empty() || path.front() != '/') return path;
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

bool windowsSystem() { return true; }

int processId() { return static_cast<int>(GetCurrentProcessId()); }

long sessionId() { return 0; }

void reapChild() {}

int waitProcess(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return -1;
  DWORD code = 0;
  const bool ok = WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return ok ? static_cast<int>(code) : -1;
}

bool keepsFileModes() { return false; }

int fileMode(const std::string&) { return -1; }

bool modesLockOut() { return false; }

bool openFileLimits(unsigned long long&, unsigned long long&) { return false; }

bool setOpenFileLimits(unsigned long long, unsigned long long) { return false; }

StreamToFile::StreamToFile(int stream, const std::string& path) : stream_(stream) {
  std::fflush(nullptr);
  saved_ = _dup(stream);
  const int fd = _wopen(path.empty() ? L"NUL" : win::wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                        _S_IREAD | _S_IWRITE);
  _dup2(fd, stream);
  _close(fd);
}

StreamToFile::~StreamToFile() {
  std::fflush(nullptr);
  _dup2(saved_, stream_);
  _close(saved_);
}

}  // namespace zd::fakes
