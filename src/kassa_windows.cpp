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

// The shell starts the browser without a console: there is no output to keep.
bool quietOpener() { return true; }

void openWithSystem(const std::string& url, const std::function<void(bool ok)>& done) {
  auto open = [url, done] {
    // The shell may hand the URL to COM objects: this thread needs COM.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring target = win::wide(url);
    const auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr,
                                                            SW_SHOWNORMAL));
    if (SUCCEEDED(com)) CoUninitialize();
    if (done) done(rc > 32);
  };
  try {
    std::thread(open).detach();
  } catch (const std::system_error&) {
    if (done) done(false);
  }
}

}  // namespace zd
