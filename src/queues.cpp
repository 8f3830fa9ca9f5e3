#include "queues.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "config.h"
#include "support/file.h"
#include "support/json.h"
#include "support/log.h"
#include "support/net.h"
#include "support/sock.h"
#include "support/sys.h"
#include "support/text.h"

namespace zd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kDLE = 0x10, kEOT = 0x04;
constexpr std::size_t kMapFileLimit = 1u << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
// Texts of the model an unnamed device gets (as identification cuts them).
constexpr std::size_t kModelBytes = 60;

// How long a connection waits for its sender before it looks whether the
// service has ended it.
constexpr int kServiceEndCheckMs = 200;

int msUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// The make-and-model texts CUPS gives queues without a model of their own.
bool genericMakeModel(const std::string& text) {
  const std::string l = toLowerAscii(trimSpace(text));
  return l.empty() || l == "local raw printer" || l == "raw queue" || l == "unknown" ||
         startsWith(l, "generic ") || contains(l, "ipp everywhere") || contains(l, "driverless");
}

// At most max bytes of s, not cutting a character in two.
std::string cutUtf8(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// "16 MiB", or "1000 bytes" below a MiB.
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Ends a connection with a reset: the sender sees a failure and tries again.
void closeWithReset(int fd) {
  resetOnClose(fd);
  closeSocket(fd);
}

// Ends a connection whose sender has closed its side and sent nothing unread.
void closeInOrder(int fd) {
  shutdownWrite(fd);
  closeSocket(fd);
}

std::mutex serviceMu;
std::shared_ptr<QueueService>& installedService() {
  static std::shared_ptr<QueueService> s;
  return s;
}

}  // namespace

QueueState queueState(const QueueInfo& q) {
  if (q.stopped || !q.accepting) return QueueState::Stopped;
  for (const auto& r : q.reasons)
    if (startsWith(r, "media-empty") || startsWith(r, "media-needed")) return QueueState::PaperOut;
  return QueueState::Ready;
}

const char* queueStateText(QueueState s) {
  switch (s) {
    case QueueState::Ready: return "klaar";
    case QueueState::PaperOut: return "papier op";
    case QueueState::Stopped: return "gestopt";
  }
  return "";
}

unsigned char queueStatusByte(int n, QueueState s) {
  const bool ready = s == QueueState::Ready;
  switch (n) {
    case 1: return ready ? 0x12 : 0x1A;  // bit 3: off line
    case 2: return ready ? 0x12 : 0x32;  // bit 5: stopped at the paper end
    case 4: return ready ? 0x12 : 0x72;  // bits 5 and 6: roll paper end
    default: return 0x12;                // no error
  }
}

std::string queueDescription(const QueueInfo& q) {
  std::string info = trimSpace(printable(q.info));
  if (!info.empty()) return info;
  if (!genericMakeModel(q.makeModel)) return trimSpace(printable(q.makeModel));
  return {};
}

Found queueFound(const QueueInfo& q, int port) {
  std::string text = queueDescription(q);
  if (text.empty()) text = trimSpace(printable(q.name));
  auto [brand, model] = brandModel(text);
  Found f;
  f.IP = "127.0.0.1";
  f.Port = port;
  // Without a model name the text itself, cut like an unnamed device's (but
  // never inside a character: a queue's name is often not ASCII).
  f.Model = model.empty() || brand.empty() ? cutUtf8(trimSpace(text), kModelBytes) : model;
  f.Brand = brand;
  return f;
}

QueueService::QueueService(Options opts) : opt_(std::move(opts)) {
  if (!openPipe(wake_)) throw std::system_error(errno, std::generic_category(), "pipe");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

QueueService::~QueueService() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Wakes connections waiting for their sender; they end without a job.
    for (const auto& [fd, c] : conns_) shutdownBoth(fd);
  }
  cv_.notify_all();
  wake();
  if (refreshThread_.joinable()) refreshThread_.join();
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return connections_ == 0; });
    for (const Listener& l : pendingOpen_) closeSocket(l.fd);
    pendingOpen_.clear();
  }
  closePipe(wake_[0]);
  closePipe(wake_[1]);
}

void QueueService::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (refreshThread_.joinable() || stopping_) return;
  refreshThread_ = std::thread([this] { refreshLoop(); });
}

void QueueService::refreshLoop() {
  for (;;) {
    refresh();
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, opt_.refreshInterval, [this] { return stopping_; })) return;
  }
}

void QueueService::wake() {
  wakePipe(wake_[1]);
}

void QueueService::emit(bool ok, const std::string& text) {
  if (opt_.event) opt_.event(ok, text);
}

int QueueService::bindPort(int port) {
  std::string err;
  int fd = listenTcp("127.0.0.1:" + std::to_string(port), &err);
  if (fd < 0) return -1;
  // Accepting never blocks on a connection that went away meanwhile.
  setNonBlocking(fd, true);
  return fd;
}

void QueueService::loadMap() {
  mapLoaded_ = true;
  std::string text;
  Json j;
  if (!readSmallFile(opt_.mapPath, kMapFileLimit, text) || jsonParse(text, j) || !j.is_object()) return;
  std::set<int> taken;
  for (auto it = j.begin(); it != j.end(); ++it) {
    int64_t port = 0;
    if (it.key().empty() || !jsonInt(it.value(), port) || port < 1 || port > 65535) continue;
    if (!taken.insert(static_cast<int>(port)).second) continue;  // one port, one queue
    ports_[it.key()] = static_cast<int>(port);
  }
}

void QueueService::refresh() {
  std::vector<QueueInfo> list;
  Error err = opt_.system ? opt_.system->list(list) : Error::plain("geen printsysteem");
  std::vector<std::string> problems;  // events, added once the locks are released
  refreshLocked(err, list, problems);
  for (const std::string& p : problems) emit(false, p);
}

void QueueService::refreshLocked(const Error& err, std::vector<QueueInfo>& list, std::vector<std::string>& problems) {
  std::lock_guard<std::mutex> refreshLock(refreshMu_);
  if (!mapLoaded_) loadMap();

  QueueSnapshot snap;
  std::vector<Listener> opened;
  std::vector<int> closing;
  if (err) {
    // No print system: no port stays open; the page says so.
    snap.source = QueueSnapshot::Source::NoSystem;
    for (const auto& [port, name] : open_) closing.push_back(port);
    open_.clear();
  } else {
    snap.source = QueueSnapshot::Source::Read;
    std::sort(list.begin(), list.end(), [](const QueueInfo& a, const QueueInfo& b) { return a.name < b.name; });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const QueueInfo& a, const QueueInfo& b) { return a.name == b.name; }),
               list.end());
    list.erase(std::remove_if(list.begin(), list.end(), [](const QueueInfo& q) { return q.name.empty(); }),
               list.end());
    if (list.size() > kMaxQueues) list.resize(kMaxQueues);

    std::set<int> reserved;
    for (const auto& [name, port] : ports_) reserved.insert(port);
    bool mapChanged = false;
    std::set<std::string> listed;
    for (const QueueInfo& q : list) {
      listed.insert(q.name);
      QueueView v;
      v.info = q;
      auto it = ports_.find(q.name);
      if (it == ports_.end()) {
        // A new queue: the lowest port nobody holds, ours or another program's.
        for (int p = opt_.firstPort; p <= 65535; ++p) {
          if (reserved.count(p)) continue;
          int fd = bindPort(p);
          if (fd < 0) continue;
          ports_[q.name] = p;
          reserved.insert(p);
          mapChanged = true;
          opened.push_back({fd, q.name, p});
          open_[p] = q.name;
          break;
        }
        it = ports_.find(q.name);
      } else if (!open_.count(it->second)) {
        int fd = bindPort(it->second);
        if (fd >= 0) {
          opened.push_back({fd, q.name, it->second});
          open_[it->second] = q.name;
        }
      }
      if (it != ports_.end()) {
        v.port = it->second;
        v.served = open_.count(v.port) > 0;
      }
      if (v.served) {
        reportedBusy_.erase(q.name);
      } else if (reportedBusy_.insert(q.name).second) {
        problems.push_back(v.port ? "Printer " + clipText(q.name) + " op deze computer: poort " + std::to_string(v.port) +
                                 " is bezet door een ander programma"
                           : "Printer " + clipText(q.name) + " op deze computer: geen vrije poort");
      }
      snap.queues.push_back(std::move(v));
    }
    for (auto it = open_.begin(); it != open_.end();) {
      if (listed.count(it->second)) {
        ++it;
      } else {
        closing.push_back(it->first);
        it = open_.erase(it);
      }
    }
    if (mapChanged) {
      Json j = Json::object();  // keys in byte order: std::map's order
      for (const auto& [name, port] : ports_) j[name] = port;
      if (Error e = writeFileAtomic(opt_.mapPath, jsonCompact(j), 0600))
        logLine("printerpoorten niet opgeslagen: " + e.text());
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      for (const Listener& l : opened) closeSocket(l.fd);
    } else {
      // A port closed before the acceptor took over its listener from an
      // earlier refresh must not open after all: the acceptor applies closes
      // before opens, so that listener is dropped here.
      for (int port : closing) {
        for (auto it = pendingOpen_.begin(); it != pendingOpen_.end();) {
          if (it->port != port) {
            ++it;
            continue;
          }
          closeSocket(it->fd);
          it = pendingOpen_.erase(it);
        }
      }
      pendingOpen_.insert(pendingOpen_.end(), opened.begin(), opened.end());
      pendingClose_.insert(pendingClose_.end(), closing.begin(), closing.end());
    }
    snapshot_ = std::move(snap);
  }
  wake();
}

QueueSnapshot QueueService::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return snapshot_;
}

std::vector<Found> QueueService::found() const {
  QueueSnapshot snap = snapshot();
  std::vector<Found> out;
  for (const QueueView& v : snap.queues)
    if (v.served) out.push_back(queueFound(v.info, v.port));
  return out;
}

void QueueService::acceptLoop() {
  std::map<int, Listener> listeners;  // by port; owned by this thread
  std::vector<PollFd> fds;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
      for (int port : pendingClose_) {
        auto it = listeners.find(port);
        if (it == listeners.end()) continue;
        closeSocket(it->second.fd);
        listeners.erase(it);
      }
      pendingClose_.clear();
      for (Listener& l : pendingOpen_) {
        if (listeners.count(l.port)) closeSocket(listeners[l.port].fd);
        listeners[l.port] = l;
      }
      pendingOpen_.clear();
    }
    fds.assign(1, PollFd{wake_[0], POLLIN, 0});
    for (const auto& [port, l] : listeners) fds.push_back(PollFd{l.fd, POLLIN, 0});
    int r = pollSockets(fds.data(), fds.size(), -1);
    if (r < 0) {
      // Out of memory for poll, say: wait a little and try again rather than
      // leave connections unanswered in the listen queue for good.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (fds[0].revents) drainPipe(wake_[0]);
    std::size_t i = 1;
    for (const auto& [port, l] : listeners) {
      const short ev = fds[i++].revents;
      if (!(ev & POLLIN)) continue;
      int c = acceptSocket(l.fd);
      if (c >= 0) {
        accepted(c, l);
      } else if (errno == EMFILE || errno == ENFILE) {
        // No descriptor free: poll would report the same connection at once again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  for (auto& [port, l] : listeners) closeSocket(l.fd);
}

void QueueService::accepted(int fd, const Listener& l) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      closeSocket(fd);
      return;
    }
    std::size_t& active = activePerPort_[l.port];
    if (active >= opt_.connectionsPerPort) {
      // A full port: the oldest connection that has sent nothing makes room,
      // so idle connections cannot keep a sender out.
      auto victim = conns_.end();
      for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        const PortConn& c = it->second;
        if (c.port != l.port || c.heard || c.evicted) continue;
        if (victim == conns_.end() || c.order < victim->second.order) victim = it;
      }
      if (victim == conns_.end()) {
        closeSocket(fd);  // every one is busy: accepted and closed at once
        return;
      }
      victim->second.evicted = true;
      --active;
      // Its thread wakes (its read ends) and resets the connection.
      shutdownRead(victim->first);
    }
    ++active;
    ++connections_;
    conns_[fd] = PortConn{l.port, ++accepts_};
  }
  try {
    std::thread([this, fd, name = l.name] {
      bool closed = false;
      try {
        serve(fd, name, closed);
      } catch (const std::exception& e) {
        logLine(std::string("printer op deze computer: ") + e.what());
      }
      finish(fd, closed);
    }).detach();
  } catch (const std::system_error&) {
    finish(fd, false);
  }
}

bool QueueService::forgetLocked(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return false;
  const bool evicted = it->second.evicted;
  if (!evicted) {
    auto a = activePerPort_.find(it->second.port);
    if (a != activePerPort_.end() && --a->second == 0) activePerPort_.erase(a);
  }
  conns_.erase(it);
  return evicted;
}

void QueueService::finish(int fd, bool closed) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed) {
    forgetLocked(fd);
    closeWithReset(fd);
  }
  --connections_;
  // Under the lock: once it is released this connection touches nothing of ours.
  cv_.notify_all();
}

void QueueService::serve(int fd, const std::string& name, bool& closed) {
  const auto start = Clock::now();
  const auto deadline = start + opt_.readLimit;
  const auto firstByteDeadline = std::min(deadline, start + opt_.firstByteLimit);
  // Closes the connection, first forgetting it, so a stop or a newcomer never
  // shuts down a descriptor number that was reused meanwhile. One closed for a
  // newcomer ends with a reset.
  auto end = [&](bool orderly) {
    bool evicted = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      evicted = forgetLocked(fd);
    }
    closed = true;
    if (orderly && !evicted)
      closeInOrder(fd);
    else
      closeWithReset(fd);
  };

  QueueInfo live;
  if (Error e = opt_.system->check(name, opt_.checkBudget, live)) {
    end(false);  // gone, or no answer: the sender fails before any job byte
    return;
  }
  const QueueState state = queueState(live);

  std::string job;
  std::string head;  // an incomplete leading query
  bool inJob = false;
  bool heard = false;
  std::vector<char> buf(kReadChunk);
  // The service's stop and a newcomer shut the socket down to wake this wait;
  // where that does not wake a waiting poll (Wine), the wait looks in slices.
  auto endedByService = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(fd);
    return stopping_ || (it != conns_.end() && it->second.evicted);
  };
  for (;;) {
    const auto until = heard ? deadline : firstByteDeadline;
    int r = pollSocket(fd, POLLIN, std::min(msUntil(until), kServiceEndCheckMs));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && Clock::now() < until) {
      if (!endedByService()) continue;
      end(false);
      return;
    }
    if (r <= 0) {
      end(false);  // silent from the start, or the sender took too long: nothing is printed
      return;
    }
    ssize_t n = recvSome(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      end(false);
      return;
    }
    if (n == 0) break;
    if (!heard) {
      heard = true;
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = conns_.find(fd); it != conns_.end()) it->second.heard = true;
    }
    std::string_view data(buf.data(), static_cast<std::size_t>(n));
    std::size_t i = 0;
    while (!inJob && i < data.size()) {
      head += data[i++];
      const auto b0 = static_cast<unsigned char>(head[0]);
      if (b0 == kDLE && head.size() == 1) continue;
      if (b0 == kDLE && head.size() == 2 && static_cast<unsigned char>(head[1]) == kEOT) continue;
      const int q = head.size() == 3 && b0 == kDLE ? static_cast<unsigned char>(head[2]) : 0;
      if (head.size() == 3 && static_cast<unsigned char>(head[1]) == kEOT && q >= 1 && q <= 4) {
        const char answer = static_cast<char>(queueStatusByte(q, state));
        if (sendNoSignal(fd, &answer, 1) != 1) {
          end(false);
          return;
        }
        head.clear();
        continue;
      }
      inJob = true;  // the first byte that is no query: the job starts with head
    }
    if (!inJob) continue;
    if (state != QueueState::Ready) {
      end(false);  // answered paper out: a job now must not reach the queue
      return;
    }
    const std::size_t more = head.size() + (data.size() - i);
    if (job.size() + more > opt_.maxJobBytes) {
      end(false);
      emit(false, "Printer " + clipText(name) + " op deze computer: bon te groot (meer dan " +
                      sizeText(opt_.maxJobBytes) + "), niet geprint");
      return;
    }
    job += head;
    head.clear();
    job.append(data.substr(i));
  }

  if (endedByService()) {
    // The end came from the service's stop or a newcomer (its first bytes were
    // on their way), not the sender: the job may be cut short.
    end(false);
    return;
  }
  if (job.empty()) {
    end(true);  // only paper queries (or nothing): nothing to print
    return;
  }
  if (Error e = opt_.system->submit(name, kQueueJobTitle, job)) {
    end(false);
    emit(false, "Printer " + clipText(name) + " op deze computer: bon geweigerd door het printsysteem: " +
                    clipText(e.text()));
    return;
  }
  end(true);
}

std::optional<std::string> QueueService::servedOn(int port) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return std::nullopt;
  for (const QueueView& v : snapshot_.queues)
    if (v.served && v.port == port) return v.info.name;
  return std::nullopt;
}

std::optional<Error> QueueService::deliverOwn(int port, std::string_view data) {
  std::optional<std::string> name = servedOn(port);
  if (!name) return std::nullopt;
  // What a connection to the port would meet: the live check first, then the
  // paper answer from it; only a ready queue gets the job.
  QueueInfo live;
  if (Error e = opt_.system->check(*name, opt_.checkBudget, live))
    return Error::temp("versturen mislukt: " + clipText(e.text()));
  if (queueState(live) != QueueState::Ready) return Error::temp("papier op");
  if (data.size() > opt_.maxJobBytes) {
    const std::string what = "bon te groot (meer dan " + sizeText(opt_.maxJobBytes) + "), niet geprint";
    emit(false, "Printer " + clipText(*name) + " op deze computer: " + what);
    return Error::temp("versturen mislukt: " + what);
  }
  if (Error e = opt_.system->submit(*name, kQueueJobTitle, data)) {
    const std::string what = "bon geweigerd door het printsysteem: " + clipText(e.text());
    emit(false, "Printer " + clipText(*name) + " op deze computer: " + what);
    return Error::temp("versturen mislukt: " + what);
  }
  return Error{};
}

std::optional<OnlineStatus> QueueService::probeOwn(int port) {
  std::optional<std::string> name = servedOn(port);
  if (!name) return std::nullopt;
  QueueInfo live;
  if (opt_.system->check(*name, opt_.checkBudget, live)) return OnlineStatus{false, "niet bereikbaar"};
  if (queueState(live) != QueueState::Ready) return OnlineStatus{true, "papier op"};
  return OnlineStatus{true, "OK"};
}

std::shared_ptr<QueueService> queueService() {
  std::lock_guard<std::mutex> lock(serviceMu);
  return installedService();
}

void setQueueService(std::shared_ptr<QueueService> service) {
  std::shared_ptr<QueueService> old;
  {
    std::lock_guard<std::mutex> lock(serviceMu);
    old = std::move(installedService());
    installedService() = service;
  }
  // The bridge's own deliveries to the queue ports go straight to the service.
  setOwnPrinters(std::move(service));
  // old (when this was its last owner) stops here, outside the lock
}

void startQueueService(std::function<void(bool ok, const std::string& text)> event) {
  QueueService::Options o;
  o.system = systemQueues();
  o.mapPath = configDir() + "/queues.json";
  o.event = std::move(event);
  try {
    auto service = std::make_shared<QueueService>(std::move(o));
    service->start();
    setQueueService(std::move(service));
  } catch (const std::exception& e) {
    // The bridge runs on without the printers of this computer.
    logLine(std::string("printers op deze computer: starten mislukt: ") + e.what());
  }
}

}  // namespace zd
