// Discovery end to end: the real program scans fake devices on 127.0.0.x
// (named by KOVRA_ZENDOOR_SCAN), identifies them by SNMP or their web page,
// shows them sorted in the status document and reports them while paired.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"
#include "fakes/fake_device.h"
#include "fakes/fake_snmp.h"

namespace zd::fakes {
namespace {

using namespace std::chrono_literals;

std::string record(const FakeDevice& d, const std::string& model, const std::string& brand) {
  return R"({"ip":")" + d.host() + R"(","port":)" + std::to_string(d.printerPort()) + R"(,"mac":"","model":")" +
         model + R"(","brand":")" + brand + R"("})";
}

TEST(ScanEndToEnd, FoundDevicesSortedShownAndReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind the SNMP and web ports on 127.0.0.x";
  // SNMP on 161 and the web page on 80, as identification asks real devices.
  FakeDevice epson("127.0.0.10", 0, 161, std::nullopt);
  epson.snmp()->describe("EPSON TM-T20III Receipt");
  FakeDevice star("127.0.0.9", 0, std::nullopt, 80);
  star.web()->setReply(PageReply::titled("lighttpd/1.4", "Star mC-Print3"));
  FakeDevice bare("127.0.0.11", 0, std::nullopt, std::nullopt);

  FakeBackoffice bo;
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, R"({"poll":1})"));
  bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
  TempDir t;
  writeFile(t / "data/config.json",
            R"({"server":")" + bo.url() + R"(","token":")" + std::string(64, 'k') + R"("})");
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  o.args = {"-achtergrond"};
  o.env["KOVRA_ZENDOOR_SCAN"] = epson.target() + ", " + star.target() + "," + bare.target();
  BridgeProcess b(o);

  // The timed scan starts 5 s after the loop starts.
  ASSERT_TRUE(bo.waitFor(FakeBackoffice::api("brug/gevonden"), 1, 30s));
  const std::string list = "[" + record(star, "mC-Print3", "star") + "," + record(epson, "TM-T20III", "epson") + "," +
                           record(bare, "", "") + "]";
  EXPECT_EQ(bo.requests(FakeBackoffice::api("brug/gevonden"))[0].body, R"({"printers":)" + list + "}");
  const std::string doc = b.statusJson();
  EXPECT_NE(doc.find(R"("found":)" + list + ","), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("scanning":false)"), std::string::npos);
  EXPECT_NE(doc.find("Zoeken klaar: 3 printer(s) gevonden"), std::string::npos);
}

TEST(ScanEndToEnd, UnpairedBridgeNeverScansByItself) {
  FakeDevice dev("127.0.0.1", 0, std::nullopt, std::nullopt);
  BridgeProcess::Options o;
  o.env["KOVRA_ZENDOOR_SCAN"] = dev.target();
  BridgeProcess b(o);
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(dev.printerConnections(), 0);
  EXPECT_NE(b.statusJson().find(R"("found":null)"), std::string::npos);
}

}  // namespace
}  // namespace zd::fakes
