// The process log: one logger for the whole process. Every line is
// "YYYY/MM/DD HH:MM:SS text" in local time. Before logOpenFile succeeds the
// lines go to standard error only; afterwards to the file and then to standard
// error. Thread-safe.
//
// The file stays small however long the bridge runs: once it passes its limit
// it is renamed to "<file>.1" (replacing an older one) and a new file goes on;
// both have mode 0600. A line identical to one the file got less than
// kLogRepeatWindow ago is not written again; one line with the number of such
// repeats follows before the next line that is written, or when the window
// ends. Standard error gets every line. No line is longer than kLogLineMax
// code points.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zd {

inline constexpr std::chrono::minutes kLogRepeatWindow{10};
inline constexpr std::size_t kLogLineMax = 1000;

// Opens (creates with mode 0600, appends to) the log file and sets an existing
// file's mode to 0600; empties it first when it is larger than maxBytes, and
// from then on moves it aside whenever it passes maxBytes. Returns false when
// it cannot be opened.
bool logOpenFile(const std::string& path, long long maxBytes);
// Writes one line (the prefix and newline are added).
void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// The clock of the time stamps and repeat windows; tests replace it so a week
// passes in seconds. An empty function restores the system's clock.
using LogClock = std::function<std::chrono::system_clock::time_point()>;
void setLogClock(LogClock clock);

}  // namespace zd
