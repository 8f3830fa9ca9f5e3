// Fake network receipt printers for tests and benchmarks: a raw TCP listener on
// an ephemeral loopback port that behaves as a printer chooses to (answers the
// paper query DLE EOT 4 with chosen bytes or never, never reads, closes right
// after answering the query, resets after a number of bytes, reads slowly,
// sends status bytes on its own, never closes its side, has a small receive
// buffer, pauses or stops reading, is switched off so that connecting times
// out). It records every byte of every connection and how the sender ended it
// (an orderly close or a reset). ClosedPort gives an address that refuses.
//
// Thread-safe: the listener serves each connection on its own thread; every
// accessor may be called from any thread while connections are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "fakes/tcp_listener.h"

namespace zd::fakes {

// The paper query the bridge sends first on every connection.
inline const std::string kPaperQuery = "\x10\x04\x04";

struct PrinterBehaviour {
  // Reply to a paper query at the start of a connection; empty: never answer.
  // 0x12 is "paper present", 0x72 "paper out"; more than one byte is allowed.
  std::string queryReply = "\x12";
  // Accept the connection and read nothing at all, until the fake stops.
  bool neverRead = false;
  // Close the connection right after answering the paper query, reading no more.
  bool closeAfterQuery = false;
  // Above 0: after this many bytes (query included) close with a reset.
  size_t resetAfterBytes = 0;
  // Slow reading: at most readChunk bytes per read, and a pause after each.
  size_t readChunk = 64 * 1024;
  std::chrono::microseconds readPause{0};
  // Sent on its own every unsolicitedEvery once the query has been handled,
  // until the sender closes (automatic status back); empty: never.
  std::string unsolicited;
  std::chrono::milliseconds unsolicitedEvery{5};
  // SO_RCVBUF of every connection from the start (a receipt printer's buffer
  // is small), so what the printer acknowledges follows what it reads; 0: the
  // system's default.
  int receiveBuffer = 0;
  // Once this many bytes (query included) were read, read nothing for pauseFor.
  size_t pauseAfterBytes = 0;
  std::chrono::milliseconds pauseFor{0};
  // Once this many bytes (query included) were read, read nothing more until
  // resumeReading() (paper out until someone changes the roll, or for good).
  size_t stopAfterBytes = 0;
  // With resetAfterBytes: wait this long after the last read, then reset.
  std::chrono::milliseconds resetDelay{0};
  // Switched off: the listen queue is full from the start and nothing is
  // accepted, so a connection attempt times out, until switchOn().
  bool switchedOff = false;
  // After the sender's orderly close, keep our side open until the fake stops;
  // with unsolicited status, keep sending it until that fails, which marks the
  // moment the sender's socket was gone for good (ConnRecord::gone).
  bool neverClose = false;
};

// How a connection ended, as the fake printer saw it.
enum class ConnEnd {
  Open,   // still going
  Eof,    // the sender closed orderly after its data
  Reset,  // the sender reset the connection (ECONNRESET)
  Ours,   // the fake ended it (resetAfterBytes, or the fake stopped)
  Error,  // another read error
};
const char* connEndName(ConnEnd e);

struct ConnRecord {
  std::string bytes;  // everything received, the paper query included
  ConnEnd end = ConnEnd::Open;
  // When the paper query was answered, and when a status byte sent after the
  // sender's close first failed (neverClose with unsolicited status only).
  std::chrono::steady_clock::time_point answered{};
  std::chrono::steady_clock::time_point gone{};
  // When the last byte so far was read.
  std::chrono::steady_clock::time_point lastByte{};
  // Bytes that had reached the printer's receive queue unread when it reset
  // the connection itself (resetAfterBytes): acknowledged, never read.
  size_t unreadAtReset = 0;
};

class FakePrinter {
 public:
  explicit FakePrinter(PrinterBehaviour behaviour = {});
  ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  int port() const;
  // "127.0.0.1:port".
  std::string address() const;
  // A printer record pointing at this fake.
  ApiPrinter printer(int64_t id = 1) const;

  // Connections accepted so far (each has a record from its first moment).
  size_t connectionCount() const;
  // A copy of connection i's record (in order of acceptance).
  ConnRecord connection(size_t i) const;
  // The bytes connection i received after a leading paper query (all of them
  // when it did not start with one).
  std::string jobBytes(size_t i) const;

  // Wait until at least n connections were accepted; false on timeout.
  bool waitForConnections(size_t n, std::chrono::milliseconds timeout) const;
  // Wait until connection i has received at least n bytes; false on timeout.
  bool waitForBytes(size_t i, size_t n, std::chrono::milliseconds timeout) const;
  // Wait until connection i has ended (any end but Open); false on timeout.
  bool waitForEnd(size_t i, std::chrono::milliseconds timeout) const;
  // Wait until connection i has its `gone` moment (see neverClose); false on timeout.
  bool waitForGone(size_t i, std::chrono::milliseconds timeout) const;

  // Lets connections stopped by stopAfterBytes read on.
  void resumeReading();
  // Bytes that reached connection i's end: what it has read plus what waits in
  // its receive queue (only what it has read once the connection is over).
  size_t arrivedBytes(size_t i) const;
  // Starts accepting (switchedOff); attempts still being retried then connect.
  void switchOn();

  // Closes the listener and ends every connection; the destructor calls it.
  void stop();

 private:
  void serve(int fd);
  void serveConnection(int fd, size_t me);
  size_t addConnection();
  void append(size_t i, const char* data, size_t n);
  void finish(size_t i, ConnEnd end);
  void stamp(size_t i, std::chrono::steady_clock::time_point ConnRecord::*field);
  void watchUntilGone(int fd, size_t i);
  void holdUntilStopped() const;
  // Waits until resumeReading() or stop(); false when stopped.
  bool waitForResume() const;
  void fillAcceptQueue();

  const PrinterBehaviour behaviour_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ConnRecord> conns_;
  std::vector<int> fds_;  // of the connections still served, -1 after
  bool stopping_ = false;
  bool resumed_ = false;
  std::vector<int> fillers_;        // our own connections that fill the queue
  std::vector<int> fillerPorts_;    // their local ports, to know them when accepted
  std::unique_ptr<TcpListener> listener_;
};

// Whether this system reports how much of a connection's data the peer has
// not acknowledged yet (unsentBytes): Linux, macOS and Windows from 10 1703
// do, Wine does not. Without it a delivery counts on the printer's orderly
// close or on quiet after our FIN, so the tests of what a printer acknowledged
// skip there, with kNoSendQueue.
bool sendQueueReported();
inline constexpr const char* kNoSendQueue =
    "this system does not report a connection's send queue (Wine lacks SIO_TCP_INFO): a delivery counts on the "
    "printer's orderly close or 300 ms of quiet after our FIN, and under Wine a printer's close with unread data "
    "is orderly too";

// A loopback port that refuses connections at once: bound, never listening,
// held for the object's lifetime so no one else takes it.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  ApiPrinter printer(int64_t id = 1) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zd::fakes
