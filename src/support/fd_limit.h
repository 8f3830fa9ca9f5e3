// The process's descriptor budget. At start the bridge raises its soft limit on
// open descriptors as far as the system lets it, and each HTTP server's
// connection cap is derived from the limit in force:
//
//   cap = (limit - kFdReserve) / 4, kept within [kMinConnectionCap, kMaxConnectionCap]
//
// So the two servers together hold at most half of what is left after a fixed
// reserve. The reserve and the other half stay free for what must go on under a
// flood of connections: deliveries (each request in delivery holds a printer
// connection), backoffice calls, scans (64 probes at once), the log, the
// listeners and the I/O loops' own descriptors. Thread-safe; raiseFdLimit is
// meant for start-up, before other threads open descriptors.
#pragma once

#include <cstddef>

namespace zd {

inline constexpr std::size_t kFdReserve = 128;
inline constexpr std::size_t kMinConnectionCap = 16;
inline constexpr std::size_t kMaxConnectionCap = 2048;
// The highest soft limit asked for (macOS's OPEN_MAX); more is never needed here.
inline constexpr std::size_t kFdCeiling = 10240;

// Raises the soft limit to the hard limit (at most kFdCeiling, and on macOS
// within OPEN_MAX and kern.maxfilesperproc; a higher soft limit is left alone)
// and returns the soft limit now in force, so a Mac's default of 256 does not
// size the caps when more is allowed. When the limit cannot be read, returns
// 256, the smallest common default.
std::size_t raiseFdLimit();
// The soft limit in force (kFdCeiling for no limit; 256 when it cannot be read).
std::size_t fdLimit();
// The connection cap of one server under a descriptor limit (rule above).
std::size_t connectionCap(std::size_t fdLimit);

}  // namespace zd
