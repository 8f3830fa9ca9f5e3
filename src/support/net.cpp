#include "support/net.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "support/sock.h"
#include "support/sys.h"

namespace zd {

std::optional<IPv4> parseIPv4(std::string_view s) {
  IPv4 out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 4) {
      v = v * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t len = pos - start;
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(v);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

namespace {
bool parseIPv6(std::string_view s, unsigned char out[16]) {
  if (s.empty() || s.size() > 45 || s.find('%') != std::string_view::npos) return false;
  std::string z(s);
  return ::inet_pton(AF_INET6, z.c_str(), out) == 1;
}
}  // namespace

bool isIPv6Text(std::string_view s) {
  unsigned char b[16];
  return s.find(':') != std::string_view::npos && parseIPv6(s, b);
}

std::optional<IPv4> ipv4Form(std::string_view s) {
  if (auto v4 = parseIPv4(s)) return v4;
  unsigned char b[16];
  if (s.find(':') == std::string_view::npos || !parseIPv6(s, b)) return std::nullopt;
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, prefix, 12) != 0) return std::nullopt;
  return IPv4{b[12], b[13], b[14], b[15]};
}

bool isPrivate4(const IPv4& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

std::string ipv4Text(const IPv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hp.size()) return false;  // missing port
    if (end + 1 != i) return false;          // too many colons or missing port
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    std::string_view h = hp.substr(0, i);
    if (h.find(':') != std::string_view::npos) return false;
    host = std::string(h);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  port = std::string(hp.substr(i + 1));
  return true;
}

std::string hostOfHostHeader(std::string_view value) {
  std::string host, port;
  if (splitHostPort(value, host, port)) return host;
  return std::string(value);
}

namespace {

std::string systemResolve(const char* node, const std::string& port, int socktype, int flags,
                          std::vector<ResolvedAddr>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(node, port.c_str(), &hints, &res);
  if (rc != 0) return ::gai_strerror(rc);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddr a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return {};
}

std::mutex resolverMu;
Resolver& installedResolver() {
  static Resolver r;
  return r;
}

// The outcome of one lookup, shared with its thread, which may outlive the caller.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string err;
  std::vector<ResolvedAddr> addrs;
};

// Lookup threads that have not ended yet, abandoned ones included, by what they
// look up. Never destroyed: such a thread may end while the process exits.
struct PendingLookups {
  using Key = std::tuple<std::string, std::string, int>;  // host, port, socktype
  std::mutex mu;
  std::condition_variable cv;
  std::map<Key, std::shared_ptr<Lookup>> running;
};
PendingLookups& pendingLookups() {
  static auto* p = new PendingLookups;
  return *p;
}

}  // namespace

std::string resolveWithin(const std::string& host, const std::string& port, int socktype,
                          std::chrono::milliseconds budget, std::vector<ResolvedAddr>& out) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  out.clear();
  // An empty host means this computer, as with the system's own dialer; neither
  // it nor an address literal needs the name service.
  if (host.empty()) return systemResolve(nullptr, port, socktype, 0, out);
  if (systemResolve(host.c_str(), port, socktype, AI_NUMERICHOST, out).empty()) return {};
  out.clear();

  Resolver resolver;
  {
    std::lock_guard<std::mutex> l(resolverMu);
    resolver = installedResolver();
  }
  if (!resolver) {
    resolver = [](const std::string& h, const std::string& p, int type, std::vector<ResolvedAddr>& o) {
      return systemResolve(h.c_str(), p, type, 0, o);
    };
  }
  PendingLookups& pending = pendingLookups();
  const PendingLookups::Key key{host, port, socktype};
  std::shared_ptr<Lookup> lookup;
  bool start = false;
  {
    std::unique_lock<std::mutex> l(pending.mu);
    // A lookup of the same name that still runs (perhaps left behind by an
    // earlier caller) is joined, not started again: a name that hangs, asked
    // again and again, holds one place, not all of them.
    if (!pending.cv.wait_until(l, deadline, [&] {
          return pending.running.count(key) != 0 || pending.running.size() < static_cast<std::size_t>(kMaxPendingLookups);
        }))
      return "i/o timeout";
    auto it = pending.running.find(key);
    if (it != pending.running.end()) {
      lookup = it->second;
    } else {
      lookup = std::make_shared<Lookup>();
      pending.running.emplace(key, lookup);
      start = true;
    }
  }
  auto finish = [key, lookup] {
    PendingLookups& p = pendingLookups();
    {
      std::lock_guard<std::mutex> l(p.mu);
      p.running.erase(key);
    }
    p.cv.notify_all();
  };
  if (start) {
    try {
      std::thread([lookup, resolver, host, port, socktype, finish] {
        std::vector<ResolvedAddr> addrs;
        std::string err = resolver(host, port, socktype, addrs);
        finish();  // first: whoever hears the answer and asks again starts afresh
        {
          std::lock_guard<std::mutex> l(lookup->mu);
          lookup->err = std::move(err);
          lookup->addrs = std::move(addrs);
          lookup->done = true;
        }
        lookup->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      finish();
      {
        std::lock_guard<std::mutex> l(lookup->mu);
        lookup->err = e.what();
        lookup->done = true;
      }
      lookup->cv.notify_all();  // callers that joined it meanwhile
      return e.what();
    }
  }
  std::unique_lock<std::mutex> l(lookup->mu);
  if (!lookup->cv.wait_until(l, deadline, [&] { return lookup->done; })) return "i/o timeout";
  if (!lookup->err.empty()) return lookup->err;
  out = lookup->addrs;  // others may share this lookup
  return {};
}

void setResolver(Resolver resolver) {
  std::lock_guard<std::mutex> l(resolverMu);
  installedResolver() = std::move(resolver);
}

int connectTcp(const std::string& host, const std::string& port, std::chrono::milliseconds timeout,
               std::string* err, int* errNo) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  // The lookup counts inside the connect timeout.
  std::vector<ResolvedAddr> addrs;
  std::string lookupErr = resolveWithin(host, port, SOCK_STREAM, timeout, addrs);
  if (errNo) *errNo = 0;
  if (!lookupErr.empty()) {
    if (err) *err = "lookup " + host + ": " + lookupErr;
    return -1;
  }
  std::string lastErr = "no address";
  int lastNo = 0;
  for (const ResolvedAddr& ai : addrs) {
    int fd = openSocket(ai.family, ai.socktype, ai.protocol, /*nonBlocking=*/true);
    if (fd < 0) {
      lastNo = errno;
      lastErr = errorText(lastNo);
      continue;
    }
    int r = connectSocket(fd, reinterpret_cast<const sockaddr*>(&ai.addr), ai.len);
    if (r != 0 && errno != EINPROGRESS) {
      lastNo = errno;
      lastErr = errorText(lastNo);
      closeSocket(fd);
      continue;
    }
    if (r != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      int pr = left.count() > 0 ? pollSocket(fd, POLLOUT, static_cast<int>(left.count())) : 0;
      while (pr < 0 && errno == EINTR) {
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        pr = left.count() > 0 ? pollSocket(fd, POLLOUT, static_cast<int>(left.count())) : 0;
      }
      if (pr <= 0) {
        lastNo = ETIMEDOUT;
        lastErr = "i/o timeout";
        closeSocket(fd);
        continue;
      }
      if (int soerr = pendingError(fd); soerr != 0) {
        lastNo = soerr;
        lastErr = errorText(soerr);
        closeSocket(fd);
        continue;
      }
    }
    setNonBlocking(fd, false);
    return fd;
  }
  if (err) *err = lastErr;
  if (errNo) *errNo = lastNo;
  return -1;
}

namespace {
// Binds a socket of the given type on a host:port text (empty host: all
// interfaces, IPv6 dual-stack when available); listens when asked.
int bindOn(const std::string& hostport, int socktype, bool listening, const char* proto, std::string* err) {
  std::string host, port;
  if (!splitHostPort(hostport, host, port)) {
    if (err) *err = "address " + hostport + ": missing port in address";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const char* service = port.empty() ? "0" : port.c_str();
  int rc;
  if (host.empty()) {
    hints.ai_family = AF_INET6;
    rc = ::getaddrinfo(nullptr, service, &hints, &res);
    if (rc != 0) {
      hints.ai_family = AF_INET;
      rc = ::getaddrinfo(nullptr, service, &hints, &res);
    }
  } else {
    rc = ::getaddrinfo(host.c_str(), service, &hints, &res);
  }
  const std::string what = std::string(listening ? "listen " : "bind ") + proto + " " + hostport;
  if (rc != 0) {
    if (err) *err = what + ": " + ::gai_strerror(rc);
    return -1;
  }
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = openSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errorText(errno);
      continue;
    }
    if (listening) prepareListener(fd);
    if (ai->ai_family == AF_INET6 && host.empty()) setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (bindSocket(fd, ai->ai_addr, ai->ai_addrlen) != 0 || (listening && listenSocket(fd, 1024) != 0)) {
      lastErr = errorText(errno);
      closeSocket(fd);
      continue;
    }
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  if (err) *err = what + ": bind: " + lastErr;
  return -1;
}
}  // namespace

int listenTcp(const std::string& hostport, std::string* err) {
  return bindOn(hostport, SOCK_STREAM, true, "tcp", err);
}

int bindUdp(const std::string& hostport, std::string* err) {
  return bindOn(hostport, SOCK_DGRAM, false, "udp", err);
}

int localPort(int fd) {
  sockaddr_storage ss{};
  if (!localAddress(fd, ss)) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

void setSocketDeadline(int fd, std::chrono::milliseconds fromNow) {
  setIoTimeouts(fd, fromNow);
}

std::string writeAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  using clock = std::chrono::steady_clock;
  size_t done = 0;
  while (done < data.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return "i/o timeout";
    int pr = pollSocket(fd, POLLOUT, static_cast<int>(left.count()));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return errorText(errno);
    }
    if (pr == 0) return "i/o timeout";
    ssize_t n = sendNoSignal(fd, data.data() + done, data.size() - done, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errorText(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

namespace {
std::mutex listerMu;
InterfaceLister& installedLister() {
  static InterfaceLister l;
  return l;
}

}  // namespace

std::vector<NetInterface> listInterfaces() {
  InterfaceLister l;
  {
    std::lock_guard<std::mutex> lock(listerMu);
    l = installedLister();
  }
  return l ? l() : systemInterfaces();
}

void setInterfaceLister(InterfaceLister lister) {
  std::lock_guard<std::mutex> lock(listerMu);
  installedLister() = std::move(lister);
}

}  // namespace zd
