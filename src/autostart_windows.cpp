// Login start's Windows half: the value "Kovra Zendoor" under the user's Run
// key, nothing to run before it is removed; start at login only from an
// installed place (under Program Files). The executable path is
// GetModuleFileNameW's.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "autostart.h"
#include "support/win32.h"

namespace zd {

namespace {

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) out = win::utf8(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

Error loginFileAt(const std::string&, const std::string&, std::string& out) {
  out = "HKEY_CURRENT_USER\\" + win::utf8(kWindowsRunKey) + "\\" + kWindowsRunValueName;
  return {};
}

std::string loginFileText(const std::string& programPath) { return windowsRunCommand(programPath); }

// Windows reads the Run key at each login; nothing is loaded now.
void beforeLoginFileRemoved(const std::string&) {}

Error saveLoginEntry(const std::string& where, const std::string& text) {
  const std::wstring name = win::wide(kWindowsRunValueName);
  const std::wstring data = win::wide(text);
  const LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, kWindowsRunKey, name.c_str(), REG_SZ, data.c_str(),
                                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return Error::plain("write " + where + ": " + win::errorText(static_cast<DWORD>(rc)));
  return {};
}

Error removeLoginEntry(const std::string& where) {
  const std::wstring name = win::wide(kWindowsRunValueName);
  const LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kWindowsRunKey, name.c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return Error::plain("remove " + where + ": " + win::errorText(static_cast<DWORD>(rc)));
  return {};
}

std::string locationProblem(const std::string& path, const std::string&) {
  std::vector<std::string> folders;
  for (REFKNOWNFOLDERID id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX64, FOLDERID_ProgramFilesX86}) {
    std::string f = knownFolder(id);
    if (!f.empty()) folders.push_back(f);
  }
  return windowsPathProblem(path, folders);
}

std::string locationMessage() { return kWindowsLocationMessage; }

std::string startListName() { return kWindowsStartList; }

std::string systemExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return win::utf8(buf);
    }
    buf.resize(buf.size() * 2);  // cut off: a longer path
  }
}

}  // namespace zd
