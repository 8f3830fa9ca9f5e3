// Error texts read the same on every system, also for the socket errors that
// Windows' C runtime has no text for.
#include <gtest/gtest.h>

#include <cerrno>

#include "support/sys.h"

namespace zd {
namespace {

TEST(ErrorText, SocketAndFileErrorsHaveTheirTexts) {
  const struct {
    int err;
    const char* text;
  } cases[] = {
      {ECONNREFUSED, "Connection refused"},
      {ECONNRESET, "Connection reset by peer"},
      {ETIMEDOUT, "Connection timed out"},
      {EHOSTUNREACH, "No route to host"},
      {ENETUNREACH, "Network is unreachable"},
      {EADDRINUSE, "Address already in use"},
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(c.err), c.text) << "error number " << c.err;
  }
}

}  // namespace
}  // namespace zd
