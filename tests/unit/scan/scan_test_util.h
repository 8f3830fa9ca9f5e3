// Helpers shared by the discovery tests: environment guards, closed ports, and
// sets of fake devices that share their SNMP and web ports (identification asks
// every host on the same two ports).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_device.h"
#include "scan.h"
#include "support/process.h"
#include "support/sock.h"
#include "support/sys.h"

namespace zd::testing {

// Sets (or unsets) an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (std::string old = envText(name); !old.empty()) old_ = old;
    setEnv(name, value);
  }
  ~EnvGuard() { setEnv(name_, old_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A loopback port that nothing listens on: bound to port 0, then released.
inline int closedPort(int type, const char* host = "127.0.0.1") {
  int fd = zd::openSocket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, host, &sa.sin_addr);
  zd::bindSocket(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  sockaddr_storage bound{};
  zd::localAddress(fd, bound);
  zd::closeSocket(fd);
  return ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

// Whether UDP sockets on two loopback addresses can share a port, each taking
// its own address's datagrams and answering from that address. Under Wine
// they cannot: a UDP socket bound to 127.0.0.2 or beyond is bound to every
// address there (Wine binds UDP sockets by interface), so it answers from
// 127.0.0.1 and holds the port on all addresses.
inline bool udpKeepsLoopbackAddresses() {
  static const bool kept = [] {
    for (int attempt = 0; attempt < 5; ++attempt) {
      try {
        fakes::FakeSnmpAgent first("127.0.0.2", 0);
        fakes::FakeSnmpAgent second("127.0.0.3", first.port());
        return true;
      } catch (const std::runtime_error&) {
      }
    }
    return false;
  }();
  return kept;
}
inline constexpr const char* kNoUdpPerLoopbackAddress =
    "under Wine a UDP socket bound to 127.0.0.2 and beyond takes every address, so the fake SNMP agents "
    "there answer from 127.0.0.1 and cannot share a port";

// Devices on the given loopback hosts, all with an SNMP agent and a web page on
// one shared pair of ephemeral ports; identification is pointed at that pair.
struct DeviceSet {
  std::vector<std::unique_ptr<fakes::FakeDevice>> devices;
  int snmpPort = 0;
  int webPort = 0;

  explicit DeviceSet(const std::vector<std::string>& hosts) {
    // Another program may hold the chosen port on one of the other hosts: retry.
    for (int attempt = 0; attempt < 20; attempt++) {
      devices.clear();
      try {
        devices.push_back(std::make_unique<fakes::FakeDevice>(hosts.at(0), 0, 0, 0));
        snmpPort = devices[0]->snmp()->port();
        webPort = devices[0]->web()->port();
        for (size_t i = 1; i < hosts.size(); i++)
          devices.push_back(std::make_unique<fakes::FakeDevice>(hosts[i], 0, snmpPort, webPort));
        setIdentificationPorts(snmpPort, webPort);
        return;
      } catch (const std::runtime_error&) {
      }
    }
    throw std::runtime_error("could not bind a shared port pair");
  }
  ~DeviceSet() { setIdentificationPorts(161, 80); }
  fakes::FakeDevice& operator[](size_t i) { return *devices.at(i); }
};

}  // namespace zd::testing
