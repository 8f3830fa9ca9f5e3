// File system calls whose form differs between POSIX systems and Windows,
// written once (fs_posix.cpp, fs_windows.cpp). Paths are UTF-8 texts
// everywhere; on Windows they go to the wide API, so a user folder with any
// name works. Descriptors are the C library's; none is passed to programs this
// process starts. Failures return -1 (or false) with errno set. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace zd {

// A std::filesystem::path from a UTF-8 text and back (the path's own string()
// is in the ANSI code page on Windows, not UTF-8).
std::filesystem::path pathFromText(const std::string& utf8);
std::string textOfPath(const std::filesystem::path& path);

// Opens for reading; for writing, created with mode when missing, appended to
// or emptied. On Windows the open file can still be renamed (log rotation).
int openRead(const std::string& path);
int openAppend(const std::string& path, int mode);
int openTruncate(const std::string& path, int mode);
// A new file for writing, emptied, never through a symbolic link at path.
int openFresh(const std::string& path, int mode);
ssize_t readFd(int fd, void* buf, std::size_t len);
ssize_t writeFd(int fd, const void* buf, std::size_t len);
int closeFd(int fd);
// The size of an open file, or -1.
long long fdSize(int fd);
// Empties an open file; false with errno.
bool truncateFd(int fd);
// Narrows an open file's or a path's permission bits (POSIX modes; on Windows
// the folder's access list holds and these do nothing).
bool setFdMode(int fd, int mode);
bool setPathMode(const std::string& path, int mode);

// Writes what the file holds through to the disk; -1 with errno.
int syncFd(int fd);
// Renames from over to, replacing what to held, in one step.
int renameReplacing(const std::string& from, const std::string& to);
// Writes the folder that holds path through to the disk, so a rename in it
// survives a power cut (Windows: the rename itself goes through, nothing to do).
// A file system that cannot flush a folder counts as done. -1 with errno.
int syncFolderOf(const std::string& path);
int removeFile(const std::string& path);
// One folder level, with mode; -1 with EEXIST when something is there.
int makeDir(const std::string& path, int mode);
bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);
// The working directory; "" with errno when it cannot be read.
std::string currentDir();
// Whether a path is absolute on this system.
bool isAbsolutePath(const std::string& path);

}  // namespace zd
