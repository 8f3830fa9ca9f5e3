// A fake SNMP agent: a UDP socket on host:port (port 0 picks an ephemeral one)
// that answers every datagram according to its current mode, on its own
// thread. It records how many datagrams arrived and the last one. The reply is
// a GetResponse for sysDescr.0 that echoes the request identifier, or a chosen
// failure. Thread-safe; the destructor stops the thread and closes the socket.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace zd::fakes {

class FakeSnmpAgent {
 public:
  enum class Mode {
    Describe,      // OCTET STRING with the configured description
    Null,          // NULL value (an error report)
    NoSuchObject,  // the exception value noSuchObject (80 00)
    Raw,           // the configured bytes as they are (garbage, truncations)
    Silent,        // no answer at all
  };

  // Throws std::runtime_error when the address cannot be bound.
  explicit FakeSnmpAgent(std::string host = "127.0.0.1", int port = 0);
  ~FakeSnmpAgent();
  FakeSnmpAgent(const FakeSnmpAgent&) = delete;
  FakeSnmpAgent& operator=(const FakeSnmpAgent&) = delete;

  // Mode Describe with this sysDescr.
  void describe(std::string sysDescr);
  // Mode Raw: reply with exactly these bytes.
  void replyRaw(std::string bytes);
  void setMode(Mode m);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  std::string lastRequest() const;

  // A well-formed GetResponse for sysDescr.0 carrying value (a whole BER
  // element, e.g. tlv(0x04, text)), echoing the identifier of request.
  static std::string response(const std::string& request, const std::string& value);
  // One BER element: tag, length (short, 81 or 82 form), content.
  static std::string tlv(unsigned char tag, const std::string& content);

 private:
  void loop();
  std::string replyFor(const std::string& request);

  std::string host_;
  int port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  Mode mode_ = Mode::Silent;
  std::string descr_;
  std::string raw_;
  std::string last_;
  std::thread thread_;
};

}  // namespace zd::fakes
