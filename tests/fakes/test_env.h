// What the tests need from the system whose form differs between POSIX systems
// and Windows, written once (test_env_posix.cpp, test_env_windows.cpp): this
// process's environment, its id, and the permission bits of files. Not
// thread-safe where it changes the environment: do that before the code under
// test starts threads.
#pragma once

#include <map>
#include <string>

namespace zd::fakes {

// Sets an environment variable of this process. Windows keeps no empty
// variables: there an empty value removes it, which the program reads the
// same way ("" when unset).
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);
// Whether the variable is in this process's environment (the system's own
// copy, which programs started from here get; on Windows the C runtime keeps
// another).
bool envIsSet(const std::string& name);
// Sets (value) or removes (nullptr) an environment variable for one scope and
// puts the old state back.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};
// Every variable of this process's environment, in UTF-8.
std::map<std::string, std::string> environment();
// The separator of the folders in PATH (":" or ";").
char pathListSeparator();

// A path that the build wrote into the program (ZENDOOR_BINARY_PATH) as this
// system opens it: a Windows build made on Linux and run under Wine names the
// build machine's files, which Wine shows on drive Z:.
std::string builtPath(const std::string& path);

// Whether this is a Windows build.
bool windowsSystem();

// This process's id, and its session's (POSIX; 0 on Windows, which has none).
int processId();
long sessionId();
// Waits for a child process of this one to end: its exit status, -1 when it
// was ended by a signal or cannot be waited for (on Windows a process that
// ended before this looked may be gone without its status).
int waitProcess(int pid);
// Waits for any one child of this process to end and forgets it (POSIX; a
// Windows process leaves nothing to collect).
void reapChild();

// Whether this system keeps POSIX permission bits on files (Windows guards
// files by their folder's access list instead).
bool keepsFileModes();
// The permission bits of a file or folder (mode & 0777); -1 when it is missing
// or the system keeps none.
int fileMode(const std::string& path);
// Whether a file whose permission bits are all taken away becomes unreadable
// to this process (not for root, who reads anything, nor on Windows).
bool modesLockOut();

// This process's limits on open descriptors (POSIX RLIMIT_NOFILE), 0 for
// unlimited; false when they cannot be read or set, and always on Windows,
// which has no such limit.
bool openFileLimits(unsigned long long& soft, unsigned long long& hard);
bool setOpenFileLimits(unsigned long long soft, unsigned long long hard);

// A standard stream of this process (1: output, 2: error) sent to a file for
// one scope ("" for nowhere), at the level of the C runtime's descriptors, so
// a line a background thread writes later can be read.
class StreamToFile {
 public:
  StreamToFile(int stream, const std::string& path);
  ~StreamToFile();
  StreamToFile(const StreamToFile&) = delete;
  StreamToFile& operator=(const StreamToFile&) = delete;

 private:
  int stream_, saved_ = -1;
};

}  // namespace zd::fakes
