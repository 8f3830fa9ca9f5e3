// A command stand-in on Windows, where a script is no program CreateProcessW
// starts: a copy of the running test program as name.exe, with name.exe.fake
// beside it (the record's path, then the exit status). A test program that
// finds that file beside itself at start is such a copy: it records its
// arguments and ends before main.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/fake_command.h"
#include "support/fs.h"
#include "support/win32.h"

namespace zd::fakes {

namespace {

std::wstring ownPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return buf.substr(0, n);
    buf.resize(buf.size() * 2);
  }
}

const bool kStandInRan = [] {
  const std::filesystem::path self = ownPath();
  std::filesystem::path side = self;
  side += L".fake";
  std::error_code ec;
  if (self.empty() || !std::filesystem::exists(side, ec)) return false;
  std::ifstream in(side, std::ios::binary);
  std::string record;
  int status = 0;
  std::getline(in, record);
  in >> status;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string line;
  for (int i = 1; argv && i < argc; ++i) line += win::utf8(argv[i]) + "\t";
  if (argv) LocalFree(argv);
  std::ofstream(pathFromText(record), std::ios::binary | std::ios::app) << line << "\n";
  ExitProcess(static_cast<UINT>(status));
}();

}  // namespace

void FakeCommand::writeStandIn(const std::string& folder, const std::string& name, const std::string& record,
                               int exitStatus) {
  const std::filesystem::path exe = pathFromText(folder) / pathFromText(name + ".exe");
  std::filesystem::copy_file(ownPath(), exe, std::filesystem::copy_options::overwrite_existing);
  writeFile(folder + "/" + name + ".exe.fake", record + "\n" + std::to_string(exitStatus) + "\n");
}

}  // namespace zd::fakes
