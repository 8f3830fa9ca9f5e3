// A private CUPS server for the tests with a real print system: the system's
// cupsd (Debian's cups package) started in the foreground with a configuration
// of its own, given by absolute paths: Listen on a free loopback port, no
// browsing, no sharing, the print system's own user (lp; _lp on macOS), and
// every path of cups-files.conf (Printcap included) inside a private folder
// that user can reach. Queues are added
// and changed with the system's own tools (lpadmin, cupsdisable, cupsenable)
// pointed at it. Stopped by its process id at destruction.
//
// When cupsd cannot start here (not installed, not allowed), available() is
// false and whyNot() says why, for the test's skip message.
// Not thread-safe: one test thread drives it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "fakes/bridge_process.h"

namespace zd::fakes {

class CupsServer {
 public:
  CupsServer();
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  bool available() const { return pid_ > 0; }
  const std::string& whyNot() const { return whyNot_; }
  // "127.0.0.1:PORT": the value for CUPS_SERVER.
  std::string address() const;
  int port() const { return port_; }

  // Runs a CUPS tool of the system (looked up in /usr/sbin, /usr/bin, /sbin)
  // against this server with "-h address" first; its exit status (-1 when it
  // could not run), its output and error text in output.
  int tool(const std::string& name, const std::vector<std::string>& args, std::string* output = nullptr) const;
  // lpadmin -p name -E -v device -m raw -D description.
  bool addRawQueue(const std::string& name, const std::string& device, const std::string& description);
  bool disable(const std::string& name);  // cupsdisable: the queue stops, jobs wait
  bool enable(const std::string& name);   // cupsenable
  bool remove(const std::string& name);   // lpadmin -x
  // The jobs the server still holds for a queue (lpstat -o name), one line each.
  std::vector<std::string> pendingJobs(const std::string& name) const;
  // cupsd's own error log, for messages when something fails.
  std::string errorLog() const;

 private:
  void stop();

  TempDir dir_;
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string whyNot_;
};

}  // namespace zd::fakes
