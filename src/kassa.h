// The point-of-sale ("kassa") address and opening URLs in the default browser.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "config.h"

namespace zd {

// The reported point-of-sale address when it lies on the server's scheme and
// host (port included) without user information; fragment dropped. Else "".
std::string kassaURL(const std::string& server, const std::string& reported);
// The address to open or show: an accepted KassaURL, else Server + "/kassa/".
std::string kassaAddress(const Config& c);
// Opens kassaAddress(c) in the browser.
void openKassa(const Config& c);
// Opens url in the default browser without waiting; with KOVRA_ZENDOOR_NOBROWSER
// set, writes "Scherm: URL" to standard output instead. When the system opener
// cannot be started or ends with a failure (no desktop, no browser), the same
// line is written then, from a background thread, so the address is always
// on the terminal.
void openBrowser(const std::string& url);
// The same for a process about to end (the second start): waits up to limit for
// the system opener, so the address is printed when it failed. An opener still
// busy then (a browser that runs in its place) counts as a success.
void openBrowserAndWait(const std::string& url, std::chrono::milliseconds limit);

// Platform half (kassa_darwin.cpp / kassa_linux.cpp / kassa_windows.cpp): the
// system command that opens a URL in the default browser (Windows: none, the
// shell opens it), and opening url with it without waiting; done runs once
// with the outcome (false when it could not start or failed). On Linux the
// opener's output is dropped (quietOpener): xdg-open tries browser after
// browser and tells the terminal about each that fails.
const char* systemOpener();
bool quietOpener();
void openWithSystem(const std::string& url, const std::function<void(bool ok)>& done);

}  // namespace zd
