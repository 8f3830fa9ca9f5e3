// Starting other programs, written once per system (process_posix.cpp with
// posix_spawn, process_windows.cpp with CreateProcessW): nothing the bridge
// starts inherits its sockets or files. Thread-safe, except takeEnv, which
// changes the process environment (start-up only).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace zd {

// Where a started command's output goes: this process's own, or nowhere.
enum class CommandOutput { Inherit, Discard };
// Starts program (looked up on PATH when it names no folder) with args
// (args[0] included) without waiting. done runs once with its outcome: false
// at once when it cannot be started, else when it ended (on a background
// thread), true for a success. A program that cannot be waited for (no thread
// to be had) is never reported.
void startCommand(const std::string& program, const std::vector<std::string>& args,
                  const std::function<void(bool ok)>& done, CommandOutput output = CommandOutput::Inherit);
// Runs program and waits for it: its exit status, or -1 when it could not start.
int runCommand(const std::string& program, const std::vector<std::string>& args);

// Starts program (a path) with args in a session of its own, detached from
// this process's console or terminal, with this process's environment plus
// name=value, without waiting. On success *pid is its process id.
Error startDetached(const std::string& program, const std::vector<std::string>& args, const std::string& name,
                    const std::string& value, pid_t* pid);

// Whether the environment variable is set (not empty); removes it from this
// process's environment.
bool takeEnv(const char* name);

// The value of an environment variable as UTF-8 ("" when unset).
std::string envText(const char* name);
// Sets an environment variable of this process (UTF-8), or removes it
// (nullopt), for every reader in the process (Windows keeps a second copy for
// the C library's getenv). Not safe against other threads reading the
// environment: for tests, before they start threads.
void setEnv(const char* name, const std::optional<std::string>& value);

// ---- this process ----
// First thing in main: a peer that resets a connection must fail that write,
// not end the process (POSIX: SIGPIPE ignored); on Windows, a program without
// a console of its own writes its standard output and error to the console it
// was started from, if any (so -h shows its usage there) or to where they were
// redirected.
void prepareProcess();
// The program's arguments in UTF-8 (Windows: from the wide command line, as
// argv is in the ANSI code page there).
std::vector<std::string> programArguments(int argc, char** argv);
// A second guard beside the control address: false when another bridge of
// this user already runs on the same data folder (Windows: a named mutex, held
// until the process ends; elsewhere the control address alone decides).
bool claimSingleInstance(const std::string& dataDir);

}  // namespace zd
