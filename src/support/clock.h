// Clock texts shown to users and written in the process log. Local time.
#pragma once

#include <chrono>
#include <string>

namespace zd {

// "HH:MM:SS", 24-hour clock, two digits each.
std::string clockText();
// The same for a given moment.
std::string clockText(std::chrono::system_clock::time_point t);

}  // namespace zd
