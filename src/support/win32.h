// Helpers shared by the Windows halves only (never included elsewhere): text
// between UTF-8 and Windows' UTF-16, and Windows' error codes as POSIX error
// numbers, so shared code keeps reading errno.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace zd::win {

// UTF-8 to UTF-16 and back; invalid UTF-8 becomes U+FFFD.
std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);

// The POSIX error number for a Winsock error (WSAGetLastError) or a Win32 error
// (GetLastError); EIO when there is no close match.
int errnoFromWsa(int wsaError);
int errnoFromWin32(DWORD error);
// Sets errno from WSAGetLastError() / GetLastError().
void setErrnoFromWsa();
void setErrnoFromWin32();

// The message Windows has for an error code, in UTF-8, without trailing line end.
std::string errorText(DWORD error);

// One argument of a command line, quoted so that CommandLineToArgvW and the C
// runtime read it back unchanged.
std::wstring quoteArg(const std::wstring& arg);

// The value of an environment variable in UTF-8 ("" when unset).
std::string env(const char* name);

}  // namespace zd::win
