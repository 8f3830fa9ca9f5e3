// Fake network devices for discovery tests.
//
// FakeDevicePage: a device's web page on host:port (port 0 picks an ephemeral
// one). Every connection reads the request head, then answers as the current
// PageReply says: a canned page, a page whose bytes drip slowly, an endless
// page, garbage bytes, or nothing at all until the client gives up.
//
// FakeDevice: one device on one loopback host: a receipt printer port that
// accepts and closes, plus an optional SNMP agent and an optional web page, each
// on a given port (0: ephemeral; tests running as root may use 161 and 80).
//
// Thread-safe; destructors stop every thread and close every socket.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_snmp.h"
#include "fakes/tcp_listener.h"

namespace zd::fakes {

struct PageReply {
  enum class Kind {
    Page,      // the whole reply at once, then close
    SlowDrip,  // the head at once (unless dripHead), then one byte per dripEvery, forever
    Endless,   // the head and body, then filler without end
    Raw,       // raw bytes instead of an HTTP reply, then close
    Silent,    // read the request, never answer
  };
  Kind kind = Kind::Page;
  int status = 200;
  std::string reason = "OK";
  std::string server;                 // the "Server" header; none when empty
  std::vector<std::string> headers;   // further header lines, e.g. "Location: /x"
  std::string body;
  bool dripHead = false;
  std::chrono::milliseconds dripEvery{20};
  std::string raw;

  // 200 with an HTML page holding the title (no title element when title is empty).
  static PageReply titled(std::string server, std::string title);
  static PageReply redirect(std::string server, std::string location);
  static PageReply slowDrip(std::string server, std::string body, std::chrono::milliseconds every);
  static PageReply endless(std::string server, std::string bodyStart);
  static PageReply garbage(std::string bytes);
  static PageReply silent();
  // The head of the reply: status line, headers, blank line.
  std::string head() const;
};

class FakeDevicePage {
 public:
  // Throws std::runtime_error when the address cannot be bound.
  explicit FakeDevicePage(PageReply reply, std::string host = "127.0.0.1", int port = 0);
  ~FakeDevicePage();
  FakeDevicePage(const FakeDevicePage&) = delete;
  FakeDevicePage& operator=(const FakeDevicePage&) = delete;

  void setReply(PageReply reply);
  const std::string& host() const { return listener_->host(); }
  int port() const { return listener_->port(); }
  int requests() const { return requests_.load(); }
  std::string lastRequest() const;
  // Bytes handed to the kernel over all connections.
  long long bytesSent() const { return sent_.load(); }
  // The most connections that were open at one time.
  int maxOpen() const { return maxOpen_.load(); }

 private:
  void serve(int fd);
  bool sendAll(int fd, const std::string& data);

  mutable std::mutex mu_;
  PageReply reply_;
  std::string last_;
  std::atomic<int> requests_{0};
  std::atomic<long long> sent_{0};
  std::atomic<int> open_{0};
  std::atomic<int> maxOpen_{0};
  std::unique_ptr<TcpListener> listener_;
};

class FakeDevice {
 public:
  // snmpPort / webPort: nothing when absent, 0 for ephemeral, else that port.
  explicit FakeDevice(std::string host = "127.0.0.1", int printerPort = 0, std::optional<int> snmpPort = 0,
                      std::optional<int> webPort = 0);

  // "host:printerPort", a scan target.
  std::string target() const;
  const std::string& host() const { return host_; }
  int printerPort() const { return printer_->port(); }
  int printerConnections() const { return printer_->accepted(); }
  // Null when the device has none.
  FakeSnmpAgent* snmp() { return snmp_.get(); }
  FakeDevicePage* web() { return web_.get(); }

 private:
  std::string host_;
  std::unique_ptr<TcpListener> printer_;
  std::unique_ptr<FakeSnmpAgent> snmp_;
  std::unique_ptr<FakeDevicePage> web_;
};

}  // namespace zd::fakes
