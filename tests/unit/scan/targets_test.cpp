// Scan targets and their parts: parseNet, parseNets, localHosts (with injected
// interfaces and extra networks), splitTarget and ipLess.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "fakes/bridge_process.h"
#include "scan.h"
#include "scan_test_util.h"
#include "support/net.h"

namespace zd {
namespace {

using testing::EnvGuard;
using Strings = std::vector<std::string>;

TEST(ParseNet, Table) {
  const struct {
    std::string in;
    std::string net;  // empty: refused
  } cases[] = {
      {"192.168.1", "192.168.1"},
      {" 192.168.1.X ", "192.168.1"},
      {"192.168.1.*", "192.168.1"},
      {"192.168.1.x", "192.168.1"},
      {"192.168.1.0/24", "192.168.1"},
      {"192.168.1.x/24", "192.168.1"},
      {"192.168.1/24", "192.168.1"},
      {"192.168.1.200", "192.168.1"},
      {"192.168.1.0/16", "192.168.1"},
      {"192.168.1.anything", "192.168.1"},
      {"10.0.5", "10.0.5"},
      {"172.31.7", "172.31.7"},
      {"172.16.0", "172.16.0"},
      {"\t10.20.30\n", "10.20.30"},
      {"172.32.7", ""},
      {"172.15.7", ""},
      {"8.8.8", ""},
      {"100.64.0", ""},
      {"169.254.3", ""},
      {"192.168", ""},
      {"192.168.1.2.3", ""},
      {"192.168.01", ""},
      {"192.168.256", ""},
      {"192.168.1/24.x", ""},
      {"192.168.1.x.*", "192.168.1"},  // .* taken off; four parts, the last not examined
      {"192.168.1.*.x", "192.168.1"},
      {"", ""},
      {"   ", ""},
      {"abc", ""},
      {"192..1", ""},
      {"192.168.-1", ""},
      {"192.168.1.", "192.168.1"},  // four parts, the last one empty
  };
  for (const auto& c : cases) {
    auto [net, ok] = parseNet(c.in);
    EXPECT_EQ(ok, !c.net.empty()) << "entry: [" << c.in << "]";
    EXPECT_EQ(net, c.net) << "entry: [" << c.in << "]";
  }
}

TEST(ParseNets, Table) {
  const struct {
    std::string in;
    Strings accepted;
    Strings refused;
  } cases[] = {
      {"192.168.1, 10.0.5", {"192.168.1", "10.0.5"}, {}},
      {"192.168.1;192.168.1.0/24", {"192.168.1"}, {}},
      {"Abc 192.168.1 8.8.8", {"192.168.1"}, {"Abc", "8.8.8"}},
      {"192.168.1 192.168.2 192.168.3 10.0.0 172.16.5", {"192.168.1", "192.168.2", "192.168.3", "10.0.0"}, {}},
      {"192.168.1 192.168.2 192.168.3 10.0.0 8.8.8", {"192.168.1", "192.168.2", "192.168.3", "10.0.0"}, {"8.8.8"}},
      {"", {}, {}},
      {" ,;\n ;; ,", {}, {}},
      {"192.168.1\t10.0.5", {}, {"192.168.1\t10.0.5"}},
      {"\n192.168.1.X\n,,192.168.7.*;", {"192.168.1", "192.168.7"}, {}},
      {"192.168.1.x 192.168.1.0/24 192.168.1", {"192.168.1"}, {}},
      {"Nope, 192.168.1/24.x", {}, {"Nope", "192.168.1/24.x"}},
  };
  for (const auto& c : cases) {
    ParsedNets got = parseNets(c.in);
    EXPECT_EQ(got.accepted, c.accepted) << "input: [" << c.in << "]";
    EXPECT_EQ(got.refused, c.refused) << "input: [" << c.in << "]";
  }
}

TEST(SplitTarget, Table) {
  const struct {
    std::string in;
    std::string host;
    int port;
  } cases[] = {
      {"192.168.1.50", "192.168.1.50", 9100},
      {"192.168.1.50:9101", "192.168.1.50", 9101},
      {" 192.168.1.50:9101 ", "192.168.1.50", 9101},
      {"\t10.0.0.7:9101\n", "10.0.0.7", 9101},
      {"192.168.1.50:abc", "192.168.1.50", 9100},
      {"192.168.1.50:0", "192.168.1.50", 9100},
      {"192.168.1.50:65536", "192.168.1.50", 9100},
      {"192.168.1.50:99999999999999999999", "192.168.1.50", 9100},
      {"192.168.1.50:", "192.168.1.50", 9100},
      {"192.168.1.50:+1", "192.168.1.50", 9100},
      {"192.168.1.50:-1", "192.168.1.50", 9100},
      {"192.168.1.50: 1", "192.168.1.50", 9100},
      {"192.168.1.50:1", "192.168.1.50", 1},
      {"192.168.1.50:65535", "192.168.1.50", 65535},
      {"192.168.1.50:009101", "192.168.1.50", 9101},
      {"[fe80::1]:9100", "fe80::1", 9100},
      {"[fe80::1]:9101", "fe80::1", 9101},
      {"fe80::1", "fe80::1", 9100},
      {"", "", 9100},
      {"   ", "", 9100},
      {"printer.local:9101", "printer.local", 9101},
      {"a:b:c", "a:b:c", 9100},
  };
  for (const auto& c : cases) {
    auto [host, port] = splitTarget(c.in);
    EXPECT_EQ(host, c.host) << "target: [" << c.in << "]";
    EXPECT_EQ(port, c.port) << "target: [" << c.in << "]";
  }
}

TEST(IpLess, Table) {
  const struct {
    std::string a, b;
    bool less;
  } cases[] = {
      {"192.168.1.9", "192.168.1.10", true},
      {"192.168.1.10", "192.168.1.9", false},
      {"9.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "9.0.0.1", false},
      {"10.0.0.1", "10.0.0.1", false},
      {"192.168.1.255", "192.168.2.0", true},
      {"255.255.255.255", "0.0.0.0", false},
      {"::ffff:10.0.0.2", "10.0.0.1", false},
      {"10.0.0.1", "::ffff:10.0.0.2", true},
      {"::ffff:9.0.0.1", "10.0.0.1", true},
      // Every IPv4 text comes before every other text.
      {"fe80::1", "10.0.0.1", false},
      {"10.0.0.1", "fe80::1", true},
      {"9.0.0.1", "printer", true},
      {"printer", "9.0.0.1", false},
      {"", "1.2.3.4", false},
      {"1.2.3.4", "", true},
      {"10.0.0.1", "2x", true},
      {"2x", "9.0.0.1", false},
      {"010.0.0.1", "9.0.0.1", false},  // not an address
      {"9.0.0.1", "010.0.0.1", true},
      {"::ffff:10.0.0.1", "10.0.0.1", false},  // the same address: neither first
      // Without an IPv4 form on either side: the texts, byte by byte.
      {"abc", "abd", true},
      {"a\xC3", "ab", false},  // bytes compare unsigned
      {"2x", "fe80::1", true},
      {"010.0.0.1", "2x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ipLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// std::sort needs a strict weak order; a random mix of every kind of text
// checks its laws on all triples and that a sort leaves the list ordered.
TEST(IpLess, StrictWeakOrderOnAMixedList) {
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Strings pool;
  for (int i = 0; i < 48; ++i) {
    const std::string a = std::to_string(pick(256)), b = std::to_string(pick(3)), c = std::to_string(pick(12));
    switch (pick(6)) {
      case 0: pool.push_back(a + ".0." + b + "." + c); break;
      case 1: pool.push_back("::ffff:" + a + ".0." + b + "." + c); break;
      case 2: pool.push_back("fe80::" + c); break;
      case 3: pool.push_back(c + "x"); break;      // names that start like numbers
      case 4: pool.push_back("0" + a + ".0.0.1"); break;  // not an address
      default: pool.push_back("printer-" + c + ".local"); break;
    }
  }
  pool.push_back("");
  const size_t n = pool.size();
  for (size_t i = 0; i < n; ++i) {
    EXPECT_FALSE(ipLess(pool[i], pool[i])) << pool[i];
    for (size_t j = 0; j < n; ++j) {
      const bool ij = ipLess(pool[i], pool[j]), ji = ipLess(pool[j], pool[i]);
      EXPECT_FALSE(ij && ji) << pool[i] << " / " << pool[j];
      for (size_t k = 0; k < n; ++k) {
        const bool jk = ipLess(pool[j], pool[k]), kj = ipLess(pool[k], pool[j]);
        if (ij && jk) {
          EXPECT_TRUE(ipLess(pool[i], pool[k])) << pool[i] << " < " << pool[j] << " < " << pool[k];
        }
        // Being unordered is transitive too.
        if (!ij && !ji && !jk && !kj) {
          EXPECT_TRUE(!ipLess(pool[i], pool[k]) && !ipLess(pool[k], pool[i]))
              << pool[i] << " ~ " << pool[j] << " ~ " << pool[k];
        }
      }
    }
  }
  Strings sorted = pool;
  std::sort(sorted.begin(), sorted.end(), ipLess);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), ipLess));
  // The IPv4 texts lead, in numeric order.
  auto firstOther = std::find_if(sorted.begin(), sorted.end(), [](const std::string& s) { return !ipv4Form(s); });
  EXPECT_TRUE(std::all_of(firstOther, sorted.end(), [](const std::string& s) { return !ipv4Form(s); }));
}

// localHosts reads the environment, the interfaces and the configuration: each
// test installs its own interfaces and extra networks in a private data directory.
class LocalHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<fakes::TempDir>();
    env_ = std::make_unique<EnvGuard>("KOVRA_ZENDOOR_DIR", dir_->path());
    scan_ = std::make_unique<EnvGuard>("KOVRA_ZENDOOR_SCAN", std::nullopt);
    setExtra({});
  }
  void TearDown() override {
    setExtra({});
    setInterfaceLister(nullptr);
    scan_.reset();
    env_.reset();
    dir_.reset();
  }
  static void setExtra(Strings extra) {
    setConfig([&](Config& c) { c.Extra = extra; });
  }
  static void setInterfaces(std::vector<NetInterface> list) {
    setInterfaceLister([list] { return list; });
  }
  static NetInterface up(std::string name, Strings addrs) { return NetInterface{std::move(name), true, false, std::move(addrs)}; }
  // a.b.c.1 .. a.b.c.254 without the listed last bytes.
  static Strings net(const std::string& prefix, std::vector<int> without = {}) {
    Strings out;
    for (int i = 1; i <= 254; i++)
      if (std::find(without.begin(), without.end(), i) == without.end()) out.push_back(prefix + "." + std::to_string(i));
    return out;
  }
  static Strings concat(Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  std::unique_ptr<fakes::TempDir> dir_;
  std::unique_ptr<EnvGuard> env_, scan_;
};

TEST_F(LocalHosts, OneInterfaceLeavesOwnAddressOut) {
  setInterfaces({up("en0", {"fe80::1c2a:3bff:fe4d:5e6f", "192.168.1.23"})});
  const Strings got = localHosts();
  ASSERT_EQ(got.size(), 253u);
  EXPECT_EQ(got.front(), "192.168.1.1");
  EXPECT_EQ(got[21], "192.168.1.22");
  EXPECT_EQ(got[22], "192.168.1.24");
  EXPECT_EQ(got.back(), "192.168.1.254");
  EXPECT_EQ(got, net("192.168.1", {23}));
}

TEST_F(LocalHosts, SameNetworkOnTwoInterfacesListedOnce) {
  setInterfaces({up("en0", {"192.168.1.23"}), up("en1", {"192.168.1.40"})});
  EXPECT_EQ(localHosts(), net("192.168.1", {23}));
}

TEST_F(LocalHosts, WiderNetmaskStillOneSlash24) {
  setInterfaces({up("en0", {"10.1.2.3"})});
  EXPECT_EQ(localHosts(), net("10.1.2", {3}));
}

TEST_F(LocalHosts, OwnAddressEndingInZeroOr255KeepsAll254) {
  setInterfaces({up("en0", {"10.9.8.0"}), up("en1", {"172.20.1.255"})});
  EXPECT_EQ(localHosts(), concat(net("10.9.8"), net("172.20.1")));
}

TEST_F(LocalHosts, OnlyPrivateIPv4OfActiveNonLoopbackInterfaces) {
  setInterfaces({
      up("en0", {"100.64.0.5", "169.254.3.4", "fe80::1", "8.8.8.8", "172.32.0.1"}),
      NetInterface{"en1", false, false, {"192.168.5.5"}},  // down
      NetInterface{"lo0", true, true, {"10.0.0.1"}},       // loopback
  });
  EXPECT_TRUE(localHosts().empty());
}

TEST_F(LocalHosts, InterfaceAndAddressOrderKept) {
  setInterfaces({up("en0", {"::ffff:192.168.7.9", "10.0.0.5"}), up("en1", {"172.16.3.3"})});
  EXPECT_EQ(localHosts(), concat(concat(net("192.168.7", {9}), net("10.0.0", {5})), net("172.16.3", {3})));
}

TEST_F(LocalHosts, ExtraNetworksAfterOwnWithoutDuplicates) {
  setInterfaces({up("en0", {"192.168.1.23"})});
  setExtra({"192.168.68", "192.168.1"});
  const Strings got = localHosts();
  ASSERT_EQ(got.size(), 253u + 254u);
  EXPECT_EQ(got, concat(net("192.168.1", {23}), net("192.168.68")));
  EXPECT_EQ(got[253], "192.168.68.1");
}

TEST_F(LocalHosts, StoredExtrasParsedAndRefusedOnesSkipped) {
  setInterfaces({});
  // A hand-edited file: a refused entry, another spelling of an earlier network.
  setExtra({"8.8.8", "10.0.5.x", "192.168.068", "10.0.5", "192.168.3.0/24"});
  EXPECT_EQ(localHosts(), concat(net("10.0.5"), net("192.168.3")));
}

TEST_F(LocalHosts, NothingUsableGivesEmptyList) {
  setInterfaces({});
  EXPECT_TRUE(localHosts().empty());
}

TEST_F(LocalHosts, EnvironmentReplacesEverything) {
  setInterfaces({up("en0", {"192.168.1.23"})});
  setExtra({"10.0.5"});
  {
    EnvGuard e("KOVRA_ZENDOOR_SCAN", "192.168.1.50, 10.0.0.7:9101");
    EXPECT_EQ(localHosts(), (Strings{"192.168.1.50", " 10.0.0.7:9101"}));
  }
  {
    EnvGuard e("KOVRA_ZENDOOR_SCAN", ",a,,b ,");
    EXPECT_EQ(localHosts(), (Strings{"", "a", "", "b ", ""}));
  }
  {
    EnvGuard e("KOVRA_ZENDOOR_SCAN", "not validated at all");
    EXPECT_EQ(localHosts(), (Strings{"not validated at all"}));
  }
  {
    // Set but empty: as if unset.
    EnvGuard e("KOVRA_ZENDOOR_SCAN", "");
    EXPECT_EQ(localHosts(), concat(net("192.168.1", {23}), net("10.0.5")));
  }
}

}  // namespace
}  // namespace zd
