// Printer transport: delivers a ready ESC/POS byte stream to a network receipt
// printer over raw TCP after the paper check, and probes a printer for the
// status report. Stateless and thread-safe; several deliveries to one printer
// may run at once on their own connections.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config.h"
#include "support/error.h"

namespace zd {

inline constexpr int kDefaultPrinterPort = 9100;
inline constexpr std::chrono::milliseconds kJobConnectTimeout{4000};
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kPaperQueryDeadline{800};
inline constexpr std::chrono::milliseconds kJobWriteDeadline{15000};
// After the last byte of a job: how long the printer may take to close its
// side while we drain what it sends. Counted from the moment the printer's
// network stack has acknowledged every byte and our FIN (on systems that report
// the send queue; else from the end of writing), and never past the job's write
// deadline. So a slow printer gets its data as long as it keeps taking it
// within the 15 s, and a printer that never closes costs a job at most this
// long after acknowledging. Probes close at once.
inline constexpr std::chrono::milliseconds kCloseDrainLimit{300};

// "host:port", brackets around an IPv6 host; a port below 1 becomes 9100.
std::string addr(const std::string& host, int64_t port);

struct PaperStatus {
  bool paperOut = false;
  bool answered = false;
};
// Sends DLE EOT 4 and judges the one status byte, within 800 ms.
PaperStatus paperStatus(int fd);
// Judges one status byte: valid when (b & 0x93) == 0x12; out when (b & 0x60).
PaperStatus judgeStatusByte(unsigned char b);

// Delivers data; an Error of kind Temp is a transient failure (retry later).
// Succeeds only when every byte was written and the connection then ended
// cleanly: no reset, nothing left unacknowledged where the system tells.
Error sendJob(const ApiPrinter& printer, std::string_view data);

struct OnlineStatus {
  bool reachable = false;
  std::string text;  // "niet bereikbaar", "papier op" or "OK"
};
OnlineStatus online(const ApiPrinter& printer);

}  // namespace zd
