// File system calls on Windows: the wide API for UTF-8 paths, CRT descriptors
// over handles that allow a rename while open, MoveFileExW for the one-step
// replace.
#include "support/fs.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "support/win32.h"

namespace zd {

// Text and paths convert through the wide form: UTF-8 to wide on the way in, and the path's native
// wide string back to UTF-8.
std::filesystem::path pathFromText(const std::string& utf8) { return std::filesystem::path(win::wide(utf8)); }
std::string textOfPath(const std::filesystem::path& path) { return win::utf8(path.native()); }

namespace {

// Every share mode is granted, so others may read, write, rename or delete the file while it is
// open. On failure it returns -1 with errno set. A failed CreateFileW takes errno from the Win32
// error. A failed wrap closes the handle and sets EMFILE.
int openWith(const std::string& path, DWORD access, DWORD disposition, int crtFlags) {
  HANDLE h = CreateFileW(win::wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    win::setErrnoFromWin32();
    return -1;
  }
  // On success the descriptor owns the handle, so closing the descriptor also closes the handle.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

}  // namespace

int openRead(const std::string& path) { return openWith(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY); }
int openAppend(const std::string& path, int) {
  // Write access (not append-only), so the log can also be emptied; the C
  // library moves to the end before each write.
  return openWith(path, GENERIC_WRITE, OPEN_ALWAYS, _O_APPEND);
}
// CREATE_ALWAYS creates the file or empties an existing one. The mode argument is ignored, as in
// openAppend.
int openTruncate(const std::string& path, int) { return openWith(path, GENERIC_WRITE, CREATE_ALWAYS, 0); }
// Windows' links need rights a user rarely has; CREATE_ALWAYS writes the file itself.
int openFresh(const std::string& path, int mode) { return openTruncate(path, mode); }

// _read takes an unsigned count, so each call is capped at 1 GiB. A 3 GiB request returns at most
// 1 GiB, and callers must loop.
ssize_t readFd(int fd, void* buf, std::size_t len) {
  return _read(fd, buf, static_cast<unsigned>(len > (1u << 30) ? (1u << 30) : len));
}
ssize_t writeFd(int fd, const void* buf, std::size_t len) {
  return _write(fd, buf, static_cast<unsigned>(len > (1u << 30) ? (1u << 30) : len));
}
int closeFd(int fd) { return _close(fd); }

long long fdSize(int fd) { return _filelengthi64(fd); }

// A zeroed end-of-file position empties the file through its handle while the descriptor stays
// open.
bool truncateFd(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  FILE_END_OF_FILE_INFO eof{};
  if (SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) return true;
  win::setErrnoFromWin32();
  return false;
}

// Windows has no permission bits to set, so both calls report success without doing anything.
bool setFdMode(int, int) { return true; }
bool setPathMode(const std::string&, int) { return true; }

int syncFd(int fd) {
  if (FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd)))) return 0;
  win::setErrnoFromWin32();
  return -1;
}

// There is no folder flush here; it reports success.
int syncFolderOf(const std::string&) { return 0; }

int renameReplacing(const std::string& from, const std::string& to) {
  // The existing target is replaced in one step. WRITE_THROUGH returns only once the move has
  // reached the disk.
  if (MoveFileExW(win::wide(from).c_str(), win::wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  win::setErrnoFromWin32();
  return -1;
}

int removeFile(const std::string& path) {
  if (DeleteFileW(win::wide(path).c_str())) return 0;
  win::setErrnoFromWin32();
  return -1;
}

int makeDir(const std::string& path, int) {
  if (CreateDirectoryW(win::wide(path).c_str(), nullptr)) return 0;
  win::setErrnoFromWin32();
  return -1;
}

bool isDirectory(const std::string& path) {
  DWORD a = GetFileAttributesW(win::wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isRegularFile(const std::string& path) {
  DWORD a = GetFileAttributesW(win::wide(path).c_str());
  // Anything present that is neither a directory nor a device counts as a regular file.
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::string currentDir() {
  // The first call returns the length needed, including the terminating null. The second returns
  // the length written, without it. For "C:\a" that is 5, then 4, so the resize drops the null.
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) {
    win::setErrnoFromWin32();
    return {};
  }
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  buf.resize(n);
  return win::utf8(buf);
}

bool isAbsolutePath(const std::string& path) { return pathFromText(path).is_absolute(); }

}  // namespace zd
