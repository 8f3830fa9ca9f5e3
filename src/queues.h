// Printers attached to this computer: every print queue of the system (CUPS,
// USB receipt printers included) is served on a loopback port of its own as a
// raw port printer, so the backoffice uses it like a network receipt printer.
//
// Ports: a queue keeps its port for ever. The map of queue names to ports
// lives in the data folder ("queues.json", saved atomically, mode 0600); a new
// queue takes the lowest port from 9101 up that the map does not hold and
// nothing else has bound, new queues in name order; a removed queue's port stays
// reserved for it. Ports listen on 127.0.0.1 only, serve a few connections
// each (more are accepted and closed at once), and only while the print system
// answers.
//
// One connection to a queue's port: the queue's state is asked once, live; a
// queue that is gone or a print system that does not answer in time resets the
// connection at once, before anything is answered or read. Leading paper
// queries (DLE EOT 1..4) are answered from that state (stopped, not accepting
// jobs, or a state reason starting with media-empty or media-needed: paper out).
// From the first other byte on, everything up to the sender's end is one raw
// job, handed to the queue when the sender has closed its side; the connection
// then closes in order only after the system took the job. A refused job, a job
// after a paper-out answer, a job over the size limit and a sender that takes
// too long reset the connection and submit nothing; a refusal and an oversized
// job also add an event naming the queue. A connection that carried only paper
// queries submits nothing.
//
// Other programs on a port: a connection must send its first byte within
// kQueueFirstByteLimit or it is reset, and a newcomer at a full port closes the
// oldest connection there that has sent nothing (only when every one has sent
// something is the newcomer closed at once).
//
// The bridge's own deliveries and probes never use the ports: the service is
// the bridge's OwnPrinters, so sendJob and online hand a job for
// 127.0.0.1:<queue port> straight to the queue with the same live check (a
// queue that is not ready answers paper out; a queue that is gone or a print
// system that does not answer fails with retry), and a job the system refuses
// fails with retry as well as adding its event.
//
// The print system sits behind QueueSystem, so the port logic is tested with a
// fake as well as with a real CUPS server.
//
// Thread-safety: QueueService is thread-safe. refresh() blocks (print system
// calls, a file save): call it off I/O loops and never under a lock. Print
// system calls never run under the service's locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "printer.h"
#include "scan.h"
#include "support/error.h"

namespace zd {

inline constexpr int kFirstQueuePort = 9101;
inline constexpr std::chrono::seconds kQueueRefreshInterval{60};
// Connections one queue's port serves at once.
inline constexpr std::size_t kQueueConnections = 4;
// The largest job a queue takes (backoffice replies are at most 8 MiB).
inline constexpr std::size_t kMaxQueueJobBytes = 16u << 20;
// The live state check per connection. Well inside the 800 ms a sender waits
// for the paper answer, so a refusal reaches it before it writes the job.
inline constexpr std::chrono::milliseconds kQueueCheckBudget{500};
// From the connection's start until its first byte: an idle connection goes.
inline constexpr std::chrono::milliseconds kQueueFirstByteLimit{5000};
// From the connection's start until the sender has closed its side.
inline constexpr std::chrono::milliseconds kQueueReadLimit{30000};
// Handing one job to the print system.
inline constexpr std::chrono::milliseconds kQueueSubmitBudget{30000};
// Queues served at most (in name order); more are left out.
inline constexpr std::size_t kMaxQueues = 64;
inline constexpr const char* kQueueJobTitle = "Kovra Zendoor bon";

// One queue as the print system describes it.
struct QueueInfo {
  std::string name;
  std::string info;       // printer-info: the description the user gave
  std::string makeModel;  // printer-make-and-model
  bool stopped = false;   // printer-state is stopped
  bool accepting = true;  // printer-is-accepting-jobs
  std::vector<std::string> reasons;  // printer-state-reasons

  bool operator==(const QueueInfo&) const = default;
};

enum class QueueState { Ready, PaperOut, Stopped };
// Stopped or not accepting jobs: Stopped (CUPS holds jobs for a stopped queue
// and prints them later, so a retried receipt would print twice); a reason
// starting with media-empty or media-needed: PaperOut; else Ready.
QueueState queueState(const QueueInfo& q);
// "klaar", "papier op" or "gestopt".
const char* queueStateText(QueueState s);
// The reply to DLE EOT n (1..4) for a queue in state s.
unsigned char queueStatusByte(int n, QueueState s);
// What the page and the found list call the queue: printer-info when set, else
// make-and-model unless it is a generic raw or driverless text; "" otherwise.
std::string queueDescription(const QueueInfo& q);
// The found record of a queue served on port: ip 127.0.0.1, brand and model by
// the identification rule from the description (else from the name); when that
// names no model, the text itself, cut to 60 bytes at a character boundary.
Found queueFound(const QueueInfo& q, int port);

// The print system. Implementations are thread-safe; every call is bounded.
class QueueSystem {
 public:
  virtual ~QueueSystem() = default;
  // Every queue; an error when no print system answers.
  virtual Error list(std::vector<QueueInfo>& out) = 0;
  // One queue's state within budget; an error when the queue is gone or the
  // system does not answer in time.
  virtual Error check(const std::string& name, std::chrono::milliseconds budget, QueueInfo& out) = 0;
  // Hands data to the queue as one raw job with this title; an error (its text
  // the system's reason) when the system did not take it.
  virtual Error submit(const std::string& name, const std::string& title, std::string_view data) = 0;
};

// The system's CUPS: the server CUPS_SERVER names, else the client default.
std::shared_ptr<QueueSystem> cupsQueueSystem();
// Windows' print spooler: the local printers, jobs sent as RAW documents.
std::shared_ptr<QueueSystem> spoolerQueueSystem();
// The platform half: this system's print system (CUPS on macOS and Linux, the
// spooler on Windows), where a shop adds a USB printer on it, and the page's
// sentence for when that print system does not answer, naming it as the shop
// knows it.
std::shared_ptr<QueueSystem> systemQueues();
std::string addPrinterHint();
std::string noPrintSystemText();

struct QueueView {
  QueueInfo info;
  int port = 0;         // 0: no port could be found
  bool served = false;  // its port listens
};

struct QueueSnapshot {
  enum class Source { NotRead, NoSystem, Read };
  Source source = Source::NotRead;
  std::vector<QueueView> queues;  // in name order (Read only)
};

class QueueService : public OwnPrinters {
 public:
  struct Options {
    std::shared_ptr<QueueSystem> system;
    std::string mapPath;  // the name-to-port file
    int firstPort = kFirstQueuePort;
    std::size_t connectionsPerPort = kQueueConnections;
    std::size_t maxJobBytes = kMaxQueueJobBytes;
    std::chrono::milliseconds checkBudget = kQueueCheckBudget;
    std::chrono::milliseconds firstByteLimit = kQueueFirstByteLimit;
    std::chrono::milliseconds readLimit = kQueueReadLimit;
    std::chrono::milliseconds refreshInterval = kQueueRefreshInterval;
    // Events for the user (the bridge passes addLog); may be empty.
    std::function<void(bool ok, const std::string& text)> event;
  };

  explicit QueueService(Options opts);
  // Closes every port, ends open connections and waits for its threads.
  ~QueueService() override;
  QueueService(const QueueService&) = delete;
  QueueService& operator=(const QueueService&) = delete;

  // Reads the queues now and then every refresh interval, on a thread of its own.
  void start();
  // Reads the queues, gives new ones a port, opens and closes ports to match.
  // Blocks; one refresh runs at a time.
  void refresh();
  QueueSnapshot snapshot() const;
  // A found record for every served queue of the last reading, in name order.
  std::vector<Found> found() const;

  // The bridge's own delivery to, and probe of, the queue served on port
  // (nullopt when none is). Block for the live check and the hand-over.
  std::optional<Error> deliverOwn(int port, std::string_view data) override;
  std::optional<OnlineStatus> probeOwn(int port) override;

 private:
  struct Listener {
    int fd = -1;
    std::string name;
    int port = 0;
  };
  // One connection on a port, while its thread serves it.
  struct PortConn {
    int port = 0;
    std::uint64_t order = 0;  // of acceptance: the oldest has the lowest
    bool heard = false;    // it has sent a byte
    bool evicted = false;  // closed for a newcomer: no longer counted on its port
  };
  void acceptLoop();
  void refreshLoop();
  void refreshLocked(const Error& err, std::vector<QueueInfo>& list, std::vector<std::string>& problems);
  void wake();
  void accepted(int fd, const Listener& l);
  // Serves one connection; closed tells whether it closed the socket.
  void serve(int fd, const std::string& name, bool& closed);
  // Ends a connection's bookkeeping (and the socket when serve did not).
  void finish(int fd, bool closed);
  // Under mu_: forgets a connection's descriptor and stops counting it on its
  // port; true when a newcomer had closed it.
  bool forgetLocked(int fd);
  // The queue served on port now, if any (and the service is not stopping).
  std::optional<std::string> servedOn(int port) const;
  void emit(bool ok, const std::string& text);
  void loadMap();
  // Binds 127.0.0.1:port for a listener; -1 when it cannot.
  static int bindPort(int port);

  const Options opt_;

  // Guards what the acceptor, the connections and readers share.
  mutable std::mutex mu_;
  std::condition_variable cv_;  // stop, and connections ending
  QueueSnapshot snapshot_;
  std::vector<Listener> pendingOpen_;
  std::vector<int> pendingClose_;  // ports
  std::map<int, std::size_t> activePerPort_;
  std::map<int, PortConn> conns_;  // by descriptor
  std::uint64_t accepts_ = 0;
  std::size_t connections_ = 0;
  bool stopping_ = false;

  // One refresh at a time; guards the fields below. Taken before mu_, never after.
  std::mutex refreshMu_;
  bool mapLoaded_ = false;
  std::map<std::string, int> ports_;  // every queue ever seen
  std::map<int, std::string> open_;   // ports with a listener
  std::set<std::string> reportedBusy_;

  int wake_[2] = {-1, -1};
  std::thread acceptThread_;
  std::thread refreshThread_;
};

// The bridge's queue service: null until startQueueService (tests install
// their own or none). Thread-safe.
std::shared_ptr<QueueService> queueService();
void setQueueService(std::shared_ptr<QueueService> service);
// Starts the bridge's service on the system's CUPS with its map in the data
// folder, its events through event.
void startQueueService(std::function<void(bool ok, const std::string& text)> event);

}  // namespace zd
