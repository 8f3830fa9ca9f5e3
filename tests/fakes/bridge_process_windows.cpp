// Starting the program under test on Windows: CreateProcessW with exactly the
// environment the test chose, standard output and error to files and only
// those handles inherited; TerminateProcess ends it.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <stdexcept>

#include "fakes/bridge_process.h"
#include "support/win32.h"

namespace zd::fakes {

namespace {

// The handle is inheritable through SECURITY_ATTRIBUTES, and it is shared for read, write and
// delete so the test can read or remove the output files while the child still has them open;
// INVALID_HANDLE_VALUE on failure.
HANDLE inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(win::wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// "NAME=value\0...\0\0", sorted by name without regard to case as Windows keeps it.
std::wstring environmentBlock(const std::map<std::string, std::string>& env) {
  // Each entry is the whole "NAME=value" string, so the case-blind sort compares names first; e.g.
  // "b=1" and "A=2" come out as "A=2", "b=1".
  std::vector<std::wstring> entries;
  for (const auto& [k, v] : env) entries.push_back(win::wide(k + "=" + v));
  auto upper = [](std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
  };
  std::sort(entries.begin(), entries.end(),
            [&](const std::wstring& a, const std::wstring& b) { return upper(a) < upper(b); });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  // The second NUL ends the block; an empty map gives just one NUL.
  block.push_back(L'\0');
  return block;
}

}  // namespace

// Tests ask this before setting Options::fdLimit, which start() refuses here.
bool BridgeProcess::descriptorLimits() { return false; }

void BridgeProcess::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& outPath, const std::string& errPath, const Options& o) {
  if (o.fdLimit > 0) throw std::runtime_error("a descriptor limit is POSIX only (BridgeProcess::descriptorLimits)");
  std::wstring line;
  // Each argument is quoted on its own and joined with single spaces, so argv[0] is also the first
  // word of the command line.
  for (const auto& a : argv) line += (line.empty() ? L"" : L" ") + win::quoteArg(win::wide(a));
  std::wstring block = environmentBlock(env);

  // Standard input reads from NUL, so a child that reads input gets end of file at once.
  HANDLE in = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  auto closeAll = [&] {
    for (HANDLE h : {in, out, err})
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  };
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    closeAll();
    throw std::runtime_error("cannot open the program's output files");
  }

  // Only these three handles go to the program, whatever else this process
  // holds as inheritable.
  HANDLE handles[] = {in, out, err};
  SIZE_T size = 0;
  // This first call only reports the buffer size the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  const bool listed = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                                nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  // Without the list, bInheritHandles TRUE passes every inheritable handle of this process.
  if (listed) si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const std::wstring app = win::wide(argv[0]);
  // CreateProcessW may write into the command line buffer, so a mutable wide string is passed.
  const BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(), nullptr,
                                 &si.StartupInfo, &pi);
  // The error is taken before the cleanup calls can overwrite it.
  const DWORD why = ok ? 0 : GetLastError();
  if (listed) DeleteProcThreadAttributeList(attrs);
  // The child holds its own copies by now, so the parent's copies are closed on both paths.
  closeAll();
  if (!ok) throw std::runtime_error("CreateProcessW " + argv[0] + ": " + win::errorText(why));
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = static_cast<pid_t>(pi.dwProcessId);
}

BridgeProcess::~BridgeProcess() {
  kill();
  if (process_) CloseHandle(process_);
}

bool BridgeProcess::running() {
  // -2 means no exit has been seen yet; any other value is a cached end.
  if (exitStatus_ != -2) return false;
  // With no process this is false; with a live one the zero wait times out and it is true.
  if (!process_ || WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) return process_ != nullptr;
  DWORD code = 0;
  // -1 when the exit code cannot be read.
  exitStatus_ = GetExitCodeProcess(process_, &code) ? static_cast<int>(code) : -1;
  return false;
}

// The signal number is ignored here.
void BridgeProcess::kill(int) {
  if (!running()) return;
  // If the 10 s wait times out, exitStatus_ stays -2 and a later running() reads the real exit
  // code.
  TerminateProcess(static_cast<HANDLE>(process_), 1);
  // As a POSIX signal: no exit status of its own.
  if (WaitForSingleObject(process_, 10000) == WAIT_OBJECT_0) exitStatus_ = -1;
}

}  // namespace zd::fakes
