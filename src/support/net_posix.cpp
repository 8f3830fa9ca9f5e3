// The interface list on macOS and Linux.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "support/net.h"

namespace zd {

std::vector<NetInterface> systemInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    NetInterface* iface = nullptr;
    for (auto& i : out)
      if (i.name == a->ifa_name) iface = &i;
    if (!iface) {
      out.push_back(NetInterface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0,
                                 (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
      iface = &out.back();
    }
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      iface->addrs.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
      iface->addrs.emplace_back(buf);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace zd
