// Shared set-up of the backoffice client tests: a fake interface list (the
// machine's real interfaces are never read), the default LAN setting, and no
// proxy for loopback traffic.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api.h"
#include "config.h"
#include "support/net.h"
#include "support/process.h"

namespace zd::testing_api {

// lo0 127.0.0.1, en0 up 192.168.68.23, en1 up 10.0.0.5.
inline std::vector<NetInterface> shopInterfaces() {
  return {
      {"lo0", true, true, {"127.0.0.1", "::1"}},
      {"en0", true, false, {"fe80::1c2a:5eff:fe01:2", "192.168.68.23"}},
      {"en1", true, false, {"10.0.0.5"}},
  };
}

inline void useInterfaces(std::vector<NetInterface> list) {
  setInterfaceLister([list] { return list; });
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests talk to fakes on 127.0.0.1 only; a proxy from the environment
    // must not see that traffic.
    setEnv("NO_PROXY", "*");
    setEnv("no_proxy", "*");
    useInterfaces(shopInterfaces());
    settleAddresses("127.0.0.1:9180", ":9181");
  }
  void TearDown() override {
    // Never fall back to the machine's own interfaces.
    useInterfaces({});
  }
};

}  // namespace zd::testing_api
