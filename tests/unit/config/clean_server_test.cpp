// cleanServer: the backoffice address as typed on the control page.
#include <gtest/gtest.h>

#include <string>

#include "config.h"

namespace zd {
namespace {

const std::string kNeedHttps = "het adres moet met https:// beginnen";
const std::string kBad = "dit adres klopt niet";
const std::string kEmpty = std::string("vul het adres van de website in, bijv. ") + defaultServer;

struct Case {
  std::string in;
  std::string want;     // the address on success
  std::string wantErr;  // the error text on failure
};

TEST(CleanServer, Table) {
  const Case cases[] = {
      // A bare host gets https; path, query, fragment and user information go.
      {"  shop.example/wp-admin/  ", "https://shop.example", ""},
      {"\tshop.example\n", "https://shop.example", ""},
      {"shop.example:8443", "https://shop.example:8443", ""},
      {"HTTPS://Shop.Example/x?y=1", "https://Shop.Example", ""},
      {"https://shop.example/#frag", "https://shop.example", ""},
      {"https://user:geheim@shop.example/wp-admin", "https://shop.example", ""},
      {"https://shop.example:8443/pad?q=1", "https://shop.example:8443", ""},
      {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443", ""},
      // Plain http only for the machine itself and test domains.
      {"http://localhost:8080/x", "http://localhost:8080", ""},
      {"http://localhost", "http://localhost", ""},
      {"http://127.0.0.1:4321", "http://127.0.0.1:4321", ""},
      {"http://kassa.test", "http://kassa.test", ""},
      {"HTTP://kassa.test/wp", "http://kassa.test", ""},
      {"http://x.test:9000", "http://x.test:9000", ""},
      {"http://shop.example", "", kNeedHttps},
      {"http://LOCALHOST", "", kNeedHttps},
      {"http://Kassa.TEST", "", kNeedHttps},
      {"http://127.0.0.2", "", kNeedHttps},
      {"http://[::1]:8080", "", kNeedHttps},
      {"http://localhost.example", "", kNeedHttps},
      {"ftp://shop.example", "", kNeedHttps},
      {"gopher://shop.example", "", kNeedHttps},
      // Nothing usable.
      {"https://", "", kBad},
      {"https:///pad", "", kBad},
      {"shop example", "", kBad},
      {"https://shop.example:poort", "", kBad},
      {"", "", kEmpty},
      {"   ", "", kEmpty},
      {"\t\r\n\u00a0\u2003", "", kEmpty},
  };
  for (const auto& c : cases) {
    std::string out = "unchanged";
    Error e = cleanServer(c.in, out);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(e) << "input [" << c.in << "]: " << e.text();
      EXPECT_EQ(out, c.want) << "input [" << c.in << "]";
    } else {
      ASSERT_TRUE(e) << "input [" << c.in << "] gave " << out;
      EXPECT_EQ(e.text(), c.wantErr) << "input [" << c.in << "]";
      EXPECT_EQ(out, "unchanged") << "input [" << c.in << "]";
    }
  }
}

// What cleanServer returns is accepted again unchanged.
TEST(CleanServer, ResultIsStable) {
  for (const char* in : {"shop.example:8443/x", "HTTPS://Shop.Example/x?y=1", "http://localhost:8080/x",
                         "http://kassa.test"}) {
    std::string once, twice;
    ASSERT_FALSE(cleanServer(in, once)) << in;
    ASSERT_FALSE(cleanServer(once, twice)) << once;
    EXPECT_EQ(once, twice);
  }
}

}  // namespace
}  // namespace zd
