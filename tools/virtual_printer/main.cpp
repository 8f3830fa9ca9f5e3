// virtual-printer: a network receipt printer on this computer for trying the
// bridge without paper. Listens for raw ESC/POS, answers the paper query and
// saves every receipt as text, HTML and PNG. Ends on SIGINT or SIGTERM, after
// saving what open connections had sent.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "server.h"

namespace {

const char* const kUsage =
    "gebruik: virtual-printer [opties]\n"
    "  --listen HOST:PORT   TCP-adres van de printer (standaard 127.0.0.1:9100)\n"
    "  --out DIR            map voor de bonnen (standaard ./virtual-printer-out)\n"
    "  --width 32|42|48     papierbreedte in tekens (standaard 42)\n"
    "  --paper ok|near|out|silent  antwoord op de papiervraag (standaard ok)\n"
    "  --connections N      verbindingen tegelijk (standaard 1)\n"
    "  --snmp HOST:PORT     SNMP-agent voor sysDescr (standaard uit)\n"
    "  --web HOST:PORT      webpagina met Server-header en titel (standaard uit)\n"
    "  --model TEXT         model in SNMP en webpagina (standaard TM-T20III)\n"
    "  --server TEXT        waarde van de Server-header\n"
    "  --quiet              geen bon in een kader op standaarduitvoer\n";

int usageError(const std::string& msg) {
  std::cerr << "virtual-printer: " << msg << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zd::vp::VirtualPrinter::Options opts;
  std::string out = "./virtual-printer-out";
  int width = 42;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    const auto eq = a.find('=');
    bool hasValue = false;
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    if (a == "-h" || a == "--help") {
      std::cerr << kUsage;
      return 0;
    }
    if (a == "--quiet") {
      quiet = true;
      continue;
    }
    static const char* const withValue[] = {"--listen", "--out", "--width", "--paper", "--connections",
                                            "--snmp", "--web", "--model", "--server"};
    bool known = false;
    for (const char* w : withValue) known = known || a == w;
    if (!known) return usageError("onbekende optie " + a);
    if (!hasValue) {
      if (i + 1 >= argc) return usageError("waarde ontbreekt bij " + a);
      value = argv[++i];
    }
    if (a == "--listen") opts.listen = value;
    else if (a == "--out") out = value;
    else if (a == "--snmp") opts.snmp = value;
    else if (a == "--web") opts.web = value;
    else if (a == "--model") opts.model = value;
    else if (a == "--server") opts.server = value;
    else if (a == "--width") {
      if (value != "32" && value != "42" && value != "48") return usageError("breedte 32, 42 of 48");
      width = std::atoi(value.c_str());
    } else if (a == "--paper") {
      if (!zd::vp::parsePaper(value, opts.paper)) return usageError("papier ok, near, out of silent");
    } else if (a == "--connections") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 64) return usageError("verbindingen 1 tot 64");
      opts.connections = static_cast<int>(n);
    }
  }

  // A client that resets its connection must not end the program; the stop
  // signals are taken by sigwait below, not by a handler on some thread.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  zd::vp::ReceiptWriter writer(out, width, quiet, std::cout);
  zd::vp::VirtualPrinter printer(opts, writer);
  if (zd::Error e = printer.start()) {
    std::cerr << "virtual-printer: " << e.text() << "\n";
    return 1;
  }
  std::cerr << "virtual-printer luistert op " << opts.listen << " (poort " << printer.port()
            << "), bonnen in " << out << "\n";
  if (printer.snmpPort()) std::cerr << "SNMP op UDP-poort " << printer.snmpPort() << "\n";
  if (printer.webPort()) std::cerr << "webpagina op poort " << printer.webPort() << "\n";
  int sig = 0;
  sigwait(&stopSignals, &sig);
  printer.stop();
  return 0;
}
