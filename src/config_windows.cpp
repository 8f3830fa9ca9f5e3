// The data directory's Windows half: "%APPDATA%\Kovra Zendoor" (the user's
// roaming application data folder).
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "config.h"
#include "support/win32.h"

namespace zd {

std::string platformDataDir() {
  PWSTR path = nullptr;
  std::string base;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path)) && path) base = win::utf8(path);
  CoTaskMemFree(path);
  if (base.empty()) base = win::env("APPDATA");
  if (base.empty()) return {};
  return base + "\\Kovra Zendoor";
}

}  // namespace zd
