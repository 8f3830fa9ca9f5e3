// Clock texts shown to users and written in the process log. Local time.
#pragma once

#include <string>

namespace zd {

// "HH:MM:SS", 24-hour clock, two digits each.
std::string clockText();

}  // namespace zd
