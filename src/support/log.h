// The process log: one logger for the whole process. Every line is
// "YYYY/MM/DD HH:MM:SS text" in local time. Before logOpenFile succeeds the
// lines go to standard error only; afterwards to the file and then to standard
// error. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zd {

// Opens (creates with mode 0600, appends to) the log file and sets an existing
// file's mode to 0600; empties it first when it is larger than maxBytes. Returns false when it cannot be opened.
bool logOpenFile(const std::string& path, long long maxBytes);
// Writes one line (the prefix and newline are added).
void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zd
