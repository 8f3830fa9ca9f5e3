// The virtual receipt printer's network side: a TCP listener that takes raw
// ESC/POS like a network receipt printer, answers the paper query (DLE EOT 4)
// from its paper state at any point of the stream, ends a receipt at each cut
// and at the close of a connection with pending content, and hands every
// receipt to a ReceiptWriter (text box, HTML page, PNG picture). A connection's
// newest receipt is written once another follows, the connection ends or no
// byte came for a second, so a drawer pulse after the last cut is noted on it. Optionally an
// SNMP v1 agent that answers GetRequest for sysDescr.0, and a web page with a
// "Server" header and the model as its title, so that discovery and
// identification can be shown on loopback.
// Thread-safety: start/stop from one thread; setPaper from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "decoder.h"
#include "support/error.h"

namespace zd::vp {

enum class Paper { Ok, Near, Out, Silent };

// The status byte answered for DLE EOT 4; -1 for Silent (no answer).
int paperStatusByte(Paper p);
// "ok", "near", "out" or "silent"; false for any other text.
bool parsePaper(const std::string& s, Paper& p);

// Writes receipt-NNNN.txt/.html/.png into a folder, numbering on from the
// highest number already there. Thread-safe.
class ReceiptWriter {
 public:
  // out receives the box (unless quiet) and one "Bon N opgeslagen: ..." line.
  ReceiptWriter(std::string dir, int width, bool quiet, std::ostream& out);
  // Writes the three files; returns the path of the PNG (or of the HTML page
  // when no picture could be made) in path.
  Error write(const Receipt& r, std::string* path = nullptr);
  // Announces a receipt that was not printed ("Bon niet afgedrukt: <why>").
  void refuse(const std::string& why);
  // Receipts written so far.
  int written() const;
  // Receipts announced as not printed so far. Once a count is seen, what was
  // shown for those receipts may be read from the stream.
  int refused() const;

 private:
  mutable std::mutex mu_;
  std::string dir_;
  int width_;
  bool quiet_;
  std::ostream& out_;
  int next_ = 0;
  int written_ = 0;
  int refused_ = 0;
};

class VirtualPrinter {
 public:
  struct Options {
    std::string listen = "127.0.0.1:9100";
    Paper paper = Paper::Ok;
    int connections = 1;   // served at the same time; more wait to be accepted
    std::string snmp;      // host:port of the SNMP agent; empty: none
    std::string web;       // host:port of the web page; empty: none
    std::string model = "TM-T20III";
    std::string server = "";  // the "Server" header; empty: "Kovra virtuele printer/<version>"
  };

  // writer must outlive the printer.
  VirtualPrinter(Options opts, ReceiptWriter& writer);
  ~VirtualPrinter();
  VirtualPrinter(const VirtualPrinter&) = delete;
  VirtualPrinter& operator=(const VirtualPrinter&) = delete;

  // Binds every listener and starts serving on threads of its own.
  Error start();
  // Closes the listeners, ends open connections (their pending content is
  // written) and waits for every thread.
  void stop();
  void setPaper(Paper p);

  // Bound ports (after start); 0 for a listener that is off.
  int port() const { return port_; }
  int snmpPort() const { return snmpPort_; }
  int webPort() const { return webPort_; }

 private:
  void acceptLoop();
  void serve(int fd);
  void snmpLoop();

  Options opts_;
  ReceiptWriter& writer_;
  std::atomic<int> paper_;
  std::atomic<bool> stopping_{false};
  int listenFd_ = -1, snmpFd_ = -1;
  int port_ = 0, snmpPort_ = 0, webPort_ = 0;
  std::thread acceptThread_, snmpThread_, webThread_;
  std::mutex connMu_;
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Conn> connThreads_;
  std::atomic<int> active_{0};
  struct Web;
  std::unique_ptr<Web> web_;
};

// The SNMP v1 GetResponse for a GetRequest that asks for sysDescr.0, carrying
// descr; empty when the request is not such a GetRequest. Pure.
std::string snmpAnswer(const std::string& request, const std::string& descr);

}  // namespace zd::vp
