// Printer transport: delivers a ready ESC/POS byte stream to a network receipt
// printer over raw TCP after the paper check, and probes a printer for the
// status report. Stateless and thread-safe; several deliveries to one printer
// may run at once on their own connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "support/error.h"

namespace zd {

inline constexpr int kDefaultPrinterPort = 9100;
inline constexpr std::chrono::milliseconds kJobConnectTimeout{4000};
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kPaperQueryDeadline{800};
// A delivery fails on time only when the printer stops taking bytes: nothing
// written and nothing newly acknowledged for kJobStallLimit. A printer whose
// paper runs out mid-receipt stops reading until the roll is changed; waiting
// lets that receipt finish once instead of printing it twice, and with one
// delivery lane per printer a stalled printer holds only its own jobs.
inline constexpr std::chrono::milliseconds kJobStallLimit{60000};
// Upper bound of one whole delivery, so a trickle cannot hold a lane for ever:
// kJobTimeBase plus kJobTimePerBlock for every started kJobBlock bytes (1 MiB:
// 188 s; a large job needs some 8 KiB/s on average), counted from the end of
// the paper query.
inline constexpr std::chrono::milliseconds kJobTimeBase{60000};
inline constexpr std::chrono::milliseconds kJobTimePerBlock{1000};
inline constexpr std::size_t kJobBlock = 8 * 1024;
// After every byte was acknowledged: how long the printer may take to close
// its side while we drain what it sends, before we close anyway. Only a
// courtesy for printers that would lose data to a reset: the job has arrived.
// Where the system does not report the send queue, it counts from the end of
// writing and an orderly close within it is what counts as delivered.
inline constexpr std::chrono::milliseconds kCloseDrainLimit{300};

// The time bounds of one delivery; tests shorten them.
struct DeliveryLimits {
  std::chrono::milliseconds stall = kJobStallLimit;
  std::chrono::milliseconds base = kJobTimeBase;
  std::chrono::milliseconds perBlock = kJobTimePerBlock;
};
// The bound of a whole delivery of size bytes under limits.
std::chrono::milliseconds deliveryBound(std::size_t size, const DeliveryLimits& limits);

// "host:port", brackets around an IPv6 host; a port below 1 becomes 9100.
std::string addr(const std::string& host, int64_t port);

// The failure text of a printer that could not be connected at where. With
// localNetworkRefusal (macOS's Local Network privacy setting is the likely
// cause, see mayBeLocalNetworkRefusal) it names that switch instead of the
// printer's power.
std::string unreachableText(const std::string& where, bool localNetworkRefusal);

struct PaperStatus {
  bool paperOut = false;
  bool answered = false;
};
// Sends DLE EOT 4 and judges the one status byte, within 800 ms.
PaperStatus paperStatus(int fd);
// Judges one status byte: valid when (b & 0x93) == 0x12; out when (b & 0x60).
PaperStatus judgeStatusByte(unsigned char b);

// Delivers data; an Error of kind Temp is a transient failure (retry later).
// Succeeds when every byte was written and, where the system reports the send
// queue, acknowledged by the printer; a reset or abrupt close after that is
// still success. Fails when the printer stops taking bytes for the stall bound,
// when the whole bound passes, or when the connection ends before every byte
// was acknowledged; a failed delivery is aborted (reset), so nothing still
// queued here reaches the printer after the failure is reported.
Error sendJob(const ApiPrinter& printer, std::string_view data);
// The same with other time bounds.
Error sendJob(const ApiPrinter& printer, std::string_view data, const DeliveryLimits& limits);

// What a delivery's outcome tells of its printer, in the status board's terms:
// "OK" (delivered), "papier op" (the paper check refused it), "" (no
// connection), or nothing (no error of sendJob, or one that says nothing of
// the printer's state, such as a write that broke off).
std::optional<std::string> printerStatusAfter(const Error& delivery);

struct OnlineStatus {
  bool reachable = false;
  std::string text;  // "niet bereikbaar", "papier op" or "OK"
};
OnlineStatus online(const ApiPrinter& printer);

// Printers this bridge serves itself on loopback ports (the printers of this
// computer). A delivery or probe for 127.0.0.1 or localhost on one of their
// ports goes to them directly, never over TCP, so no other program that
// connects to such a port can stand in its way.
class OwnPrinters {
 public:
  virtual ~OwnPrinters() = default;
  // nullopt when none of them is served on port; else the delivery's outcome,
  // as sendJob gives it (paper out and a print system out of reach: Temp).
  virtual std::optional<Error> deliverOwn(int port, std::string_view data) = 0;
  // nullopt when none of them is served on port.
  virtual std::optional<OnlineStatus> probeOwn(int port) = 0;
};
// Installs the bridge's own printers (null: none). Thread-safe; a delivery
// that has begun keeps what it found.
void setOwnPrinters(std::shared_ptr<OwnPrinters> own);

}  // namespace zd
