// Printer discovery: which hosts to probe (scan targets), the probing run, and
// identification of what answered (SNMP sysDescr, the device's web page, brand
// and model). Thread-safe; the compiled expressions are made once and only read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zd {

// One device found by a scan.
struct Found {
  std::string IP;
  int Port = 0;
  std::string MAC;  // always empty
  std::string Model;
  std::string Brand;  // "epson", "star" or ""

  bool operator==(const Found&) const = default;
};

// --- scan targets ---
// KOVRA_ZENDOOR_SCAN pieces, else the own private /24 networks, then Config.Extra.
std::vector<std::string> localHosts();
// One user entry to a network text such as "192.168.1"; accepted flag.
std::pair<std::string, bool> parseNet(const std::string& text);
struct ParsedNets {
  std::vector<std::string> accepted;  // at most 4, no duplicates
  std::vector<std::string> refused;   // as typed
};
ParsedNets parseNets(const std::string& text);

// --- probing ---
// Probes every target (64 at once, 500 ms connect), identifies, sorts by ipLess.
std::vector<Found> scan();
bool ipLess(const std::string& a, const std::string& b);
// Host and port of a target; invalid or missing ports become 9100.
std::pair<std::string, int> splitTarget(const std::string& target);

// --- identification ---
std::string snmpRequest();
std::string snmpParse(const std::string& bytes);
std::string snmpSysDescr(const std::string& host);
std::string httpTitle(const std::string& host);
// The title of an HTML body (first match of the title expression), unchanged.
std::string titleOf(const std::string& body);
std::pair<std::string, std::string> brandModel(const std::string& text);  // brand, model
std::string printable(const std::string& text);

// Test seams: the SNMP and web ports that identification asks (161 and 80).
void setIdentificationPorts(int snmpPort, int webPort);

}  // namespace zd
