// Our request and parser against a real SNMP agent (net-snmp's snmpd), whose
// encoder nobody here wrote. The test starts its own agent on a loopback port
// with a private configuration and persistent directory, and stops it again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "scan.h"
#include "scan_test_util.h"

namespace zd {
namespace {

constexpr const char* kSnmpd = "/usr/sbin/snmpd";

class RealAgent {
 public:
  explicit RealAgent(const std::string& sysDescr) {
    dir_ = std::filesystem::temp_directory_path() /
           ("zd-snmpd-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    port_ = testing::closedPort(SOCK_DGRAM);
    const std::string conf = (dir_ / "snmpd.conf").string();
    std::ofstream(conf) << "agentAddress udp:127.0.0.1:" << port_ << "\n"
                        << "rocommunity public 127.0.0.1\n"
                        << "sysDescr " << sysDescr << "\n";
    const std::string log = (dir_ / "snmpd.log").string();
    const std::string persistent = dir_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Child: keep its state and chatter inside the temporary directory.
      ::setenv("SNMP_PERSISTENT_DIR", persistent.c_str(), 1);
      ::setenv("MIBS", "", 1);
      std::FILE* f = std::freopen(log.c_str(), "w", stdout);
      (void)f;
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      ::execl(kSnmpd, kSnmpd, "-f", "-Lo", "-C", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RealAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  bool started() const { return pid_ > 0; }
  // The agent's own log, for failure messages.
  std::string log() const {
    std::ifstream in(dir_ / "snmpd.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Asks until the agent has started (it needs a moment to bind), within a bound.
std::string askUntilAnswered(const RealAgent& agent) {
  setIdentificationPorts(agent.port(), testing::closedPort(SOCK_STREAM));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string got;
  while (got.empty() && std::chrono::steady_clock::now() < until) {
    got = snmpSysDescr("127.0.0.1");
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  setIdentificationPorts(161, 80);
  return got;
}

TEST(RealSnmpAgent, EpsonReceiptPrinter) {
  if (!std::filesystem::exists(kSnmpd)) GTEST_SKIP() << kSnmpd << " is not installed (Debian package snmpd)";
  RealAgent agent("EPSON TM-T20III Receipt");
  ASSERT_TRUE(agent.started());
  const std::string descr = askUntilAnswered(agent);
  ASSERT_EQ(descr, "EPSON TM-T20III Receipt") << agent.log();
  auto [brand, model] = brandModel(descr);
  EXPECT_EQ(brand, "epson");
  EXPECT_EQ(model, "TM-T20III");
}

TEST(RealSnmpAgent, LongDescriptionUsesTheLongLengthForm) {
  if (!std::filesystem::exists(kSnmpd)) GTEST_SKIP() << kSnmpd << " is not installed (Debian package snmpd)";
  // 150 bytes: the agent must write the length as 81 96.
  std::string descr = "Star Micronics TSP143IIIU network interface board";
  descr += std::string(150 - descr.size(), 'z');
  RealAgent agent(descr);
  ASSERT_TRUE(agent.started());
  const std::string got = askUntilAnswered(agent);
  ASSERT_EQ(got, descr) << agent.log();
  auto [brand, model] = brandModel(got);
  EXPECT_EQ(brand, "star");
  EXPECT_EQ(model, "TSP143IIIU");
}

}  // namespace
}  // namespace zd
