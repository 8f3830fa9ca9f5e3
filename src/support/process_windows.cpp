// Starting programs on Windows: CreateProcessW with a command line quoted by
// the C runtime's rules, no handles inherited.
#include "support/process.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include <cwctype>
#include <system_error>
#include <thread>

#include "support/crypto.h"
#include "support/text.h"
#include "support/win32.h"

namespace zd {

namespace {

std::wstring commandLine(const std::string& first, const std::vector<std::string>& args) {
  std::wstring line = win::quoteArg(win::wide(first));
  for (std::size_t i = 1; i < args.size(); ++i) line += L" " + win::quoteArg(win::wide(args[i]));
  return line;
}

bool create(const wchar_t* app, std::wstring line, DWORD flags, void* env, PROCESS_INFORMATION& pi) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  return CreateProcessW(app, line.data(), nullptr, nullptr, FALSE, flags, env, nullptr, &si, &pi) != 0;
}

int waitFor(PROCESS_INFORMATION& pi) {
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(pi.hProcess, &code)) code = 1;
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace

void startCommand(const std::string& program, const std::vector<std::string>& args,
                  const std::function<void(bool ok)>& done, CommandOutput) {
  // A program started here has no console window, whose output would be seen anyway.
  PROCESS_INFORMATION pi{};
  if (!create(nullptr, commandLine(program, args), CREATE_NO_WINDOW, nullptr, pi)) {
    if (done) done(false);
    return;
  }
  CloseHandle(pi.hThread);
  try {
    std::thread([pi, done]() mutable {
      const bool ok = waitFor(pi) == 0;
      if (done) done(ok);
    }).detach();
  } catch (const std::system_error&) {
    CloseHandle(pi.hProcess);
  }
}

int runCommand(const std::string& program, const std::vector<std::string>& args) {
  PROCESS_INFORMATION pi{};
  if (!create(nullptr, commandLine(program, args), CREATE_NO_WINDOW, nullptr, pi)) return -1;
  CloseHandle(pi.hThread);
  return waitFor(pi);
}

Error startDetached(const std::string& program, const std::vector<std::string>& args, const std::string& name,
                    const std::string& value, pid_t* pid) {
  // This process's environment without name, then name=value.
  std::wstring env;
  const std::wstring prefix = win::wide(name + "=");
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      std::wstring entry(e);
      if (_wcsnicmp(entry.c_str(), prefix.c_str(), prefix.size()) == 0) continue;
      env += entry;
      env.push_back(L'\0');
    }
    FreeEnvironmentStringsW(block);
  }
  env += win::wide(name + "=" + value);
  env.push_back(L'\0');
  env.push_back(L'\0');
  PROCESS_INFORMATION pi{};
  const std::wstring app = win::wide(program);
  if (!create(app.c_str(), commandLine(program, args),
              DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, env.data(), pi))
    return Error::plain("start " + program + ": " + win::errorText(GetLastError()));
  if (pid) *pid = static_cast<pid_t>(pi.dwProcessId);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

bool takeEnv(const char* name) {
  const bool set = !win::env(name).empty();
  SetEnvironmentVariableW(win::wide(name).c_str(), nullptr);
  return set;
}

std::string envText(const char* name) { return win::env(name); }

void setEnv(const char* name, const std::optional<std::string>& value) {
  const std::wstring wname = win::wide(name);
  const std::wstring wvalue = value ? win::wide(*value) : std::wstring();
  // The C library's copy (an empty value removes it there), then the system's.
  (void)_wputenv_s(wname.c_str(), wvalue.c_str());
  SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
}

void prepareProcess() {
  // A GUI program gets no console: output goes where the starter redirected
  // it, else to the console of the program that started it (a command prompt).
  auto usable = [](DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
  };
  const bool out = usable(STD_OUTPUT_HANDLE), err = usable(STD_ERROR_HANDLE);
  if ((!out || !err) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (!out) (void)std::freopen("CONOUT$", "w", stdout);
    if (!err) (void)std::freopen("CONOUT$", "w", stderr);
    SetConsoleOutputCP(CP_UTF8);
  }
  // No error boxes for a background program: a failure is reported, not shown.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

std::vector<std::string> programArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(win::utf8(wargv[i]));
  LocalFree(wargv);
  return out;
}

bool claimSingleInstance(const std::string& dataDir) {
  // One per data folder (a mutex name holds no backslash): two bridges on one
  // configuration would poll and print the same jobs. Never closed: it is held
  // until the process ends.
  const Sha256Digest d = sha256(toLowerAscii(dataDir));
  const std::string name =
      "Local\\Kovra Zendoor " + hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
  HANDLE m = CreateMutexW(nullptr, FALSE, win::wide(name).c_str());
  if (m == nullptr) return true;  // no guard to be had: the control address still decides
  return GetLastError() != ERROR_ALREADY_EXISTS;
}

}  // namespace zd
