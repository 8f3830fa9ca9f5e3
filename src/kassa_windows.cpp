// The system opener on Windows: the shell opens a URL in the default browser
// (ShellExecuteW); no command to name.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <system_error>
#include <thread>

#include "kassa.h"
#include "support/win32.h"

namespace zd {

const char* systemOpener() { return ""; }

void openWithSystem(const std::string& url, const std::function<void()>& failed) {
  auto open = [url, failed] {
    // The shell may hand the URL to COM objects: this thread needs COM.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring target = win::wide(url);
    const auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr,
                                                            SW_SHOWNORMAL));
    if (SUCCEEDED(com)) CoUninitialize();
    if (rc <= 32 && failed) failed();
  };
  try {
    std::thread(open).detach();
  } catch (const std::system_error&) {
    if (failed) failed();
  }
}

}  // namespace zd
