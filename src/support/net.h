// Network helpers: address parsing in the forms the bridge accepts, TCP connect
// and listen with timeouts, and the list of network interfaces (a seam that
// tests replace so they never read this machine's real interfaces).
// All functions are thread-safe; setInterfaceLister and setResolver are for tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sock.h"

namespace zd {

using IPv4 = std::array<uint8_t, 4>;

// Dotted-decimal IPv4 (four numbers 0..255, no leading zeros, nothing else).
std::optional<IPv4> parseIPv4(std::string_view s);
// An IPv6 address in text form (an IPv4 tail allowed, no zone).
bool isIPv6Text(std::string_view s);
// The IPv4 form of an address text: dotted IPv4, or IPv6 of the form ::ffff:a.b.c.d.
std::optional<IPv4> ipv4Form(std::string_view s);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool isPrivate4(const IPv4& a);
std::string ipv4Text(const IPv4& a);

// host:port or [host]:port. Fails for a missing port, too many colons or stray
// brackets; the port may be empty ("host:").
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port);
// The host named by a Host header: the host of host:port or [addr]:port without
// brackets, else the whole value.
std::string hostOfHostHeader(std::string_view value);

// One address a lookup gave, ready for socket() and connect().
struct ResolvedAddr {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Looks up host and port for socktype (SOCK_STREAM, SOCK_DGRAM) within budget;
// returns the error text, empty on success, with the addresses in out.
// Address literals and the empty host (this computer) are answered at once. A
// name is looked up on a thread of its own that is left behind when the budget
// runs out ("i/o timeout"), as the system's lookup cannot be stopped; at most
// kMaxPendingLookups such threads exist at once, and a lookup that finds none
// free waits for one within its budget. A lookup of a name (and port and
// socktype) whose lookup still runs waits for that one instead of starting
// another.
inline constexpr int kMaxPendingLookups = 64;
std::string resolveWithin(const std::string& host, const std::string& port, int socktype,
                          std::chrono::milliseconds budget, std::vector<ResolvedAddr>& out);

// The name lookup itself (the system's getaddrinfo unless replaced): returns the
// error text, empty on success.
using Resolver = std::function<std::string(const std::string& host, const std::string& port, int socktype,
                                           std::vector<ResolvedAddr>& out)>;
// Replaces the name lookup; tests only. An empty function restores the system's.
void setResolver(Resolver resolver);

// Opens a TCP connection to host:port within timeout, the name lookup included.
// Returns the socket (blocking mode, SIGPIPE suppressed where the platform
// allows) or -1 with err set, and errNo (when given) the error number of the
// last address tried (ETIMEDOUT for its timeout; 0 when the lookup failed).
int connectTcp(const std::string& host, const std::string& port,
               std::chrono::milliseconds timeout, std::string* err, int* errNo = nullptr);
// Binds and listens on a host:port text (empty host: all interfaces). Returns the
// listening socket or -1 with err set.
int listenTcp(const std::string& hostport, std::string* err);
// Binds a UDP socket on a host:port text. Returns it or -1 with err set.
int bindUdp(const std::string& hostport, std::string* err);
// The local port of a bound socket.
int localPort(int fd);

// Sets a deadline for all further reads and writes on a blocking socket.
void setSocketDeadline(int fd, std::chrono::milliseconds fromNow);
// Writes all bytes before the deadline (absolute, steady clock). Returns the
// error text, empty on success.
std::string writeAll(int fd, std::string_view data,
                     std::chrono::steady_clock::time_point deadline);


struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addrs;  // address texts in the order the system lists them
};
using InterfaceLister = std::function<std::vector<NetInterface>()>;

// The interfaces in system order (through the installed lister).
std::vector<NetInterface> listInterfaces();
// Replaces the lister; tests only. An empty function restores the system's.
void setInterfaceLister(InterfaceLister lister);
// The system's own list (net_posix.cpp: getifaddrs; net_windows.cpp:
// GetAdaptersAddresses); callers use listInterfaces.
std::vector<NetInterface> systemInterfaces();

}  // namespace zd
