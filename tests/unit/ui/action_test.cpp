// The form endpoint "/actie": method and key checks, every action's redirect
// and effect, and malformed forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "autostart.h"
#include "ui_test.h"

namespace zd::uitest {
namespace {

class ActionTest : public UiTest {
 protected:
  // The redirect's target; checks the reply's shape on the way.
  std::string location(const HttpResponse& r) {
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.get("Content-Type"), "");
    return r.get("Location");
  }
  std::string post(const HttpRequest& req) { return location(call(req)); }
};

const char* kExpired = "/?fout=De+pagina+was+verlopen.+Probeer+het+opnieuw.";

TEST(UrlEncTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"a b", "a+b"},
      {"100% & + # ? =", "100%25+%26+%2B+%23+%3F+%3D"},
      {"%25", "%2525"},  // one pass: the output is not looked at again
      {"a+b", "a%2Bb"},
      {"https://x.example/a", "https://x.example/a"},
      {"café…", "café…"},
      {"a\r\nb", "a\r\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlEnc(c.in), c.want) << c.in;
}

TEST_F(ActionTest, GetIsRefused) {
  HttpRequest req = act("zoek");
  req.method = "GET";
  HttpResponse r = call(req);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Alleen POST\n");
  EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.get("X-Frame-Options"), "DENY");
  EXPECT_FALSE(takeScanSignal());

  req.method = "post";  // the method is compared exactly
  EXPECT_EQ(call(req).status, 405);
}

TEST_F(ActionTest, WrongOrMissingKeyChangesNothing) {
  setConfig([](Config& c) {
    c.Server = "https://shop.example";
    c.Token = "tok";
  });
  const std::string other(32, 'f');
  for (const std::string& body :
       std::vector<std::string>{"do=ontkoppel", "key=" + other + "&do=ontkoppel", "key=&do=ontkoppel",
        "key=" + pageKey().substr(0, 31) + "&do=ontkoppel", "key=" + pageKey() + "0&do=ontkoppel",
        "key=" + toUpperAscii(pageKey()) + "&do=ontkoppel"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post(form(body)), kExpired);
  }
  // The key in the query string does not count: only the body is read.
  HttpRequest viaQuery = form("do=ontkoppel");
  viaQuery.target = "/actie?key=" + pageKey();
  viaQuery.rawQuery = "key=" + pageKey();
  EXPECT_EQ(post(viaQuery), kExpired);
  EXPECT_EQ(getConfig().Token, "tok");
}

TEST_F(ActionTest, UnknownAction) {
  for (const char* what : {"Koppel", "ZOEK", "", "onbekend", "zoek+"}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(post(act(what)), "/?fout=Onbekende+actie");
  }
  EXPECT_EQ(post(form("key=" + pageKey())), "/?fout=Onbekende+actie");
  EXPECT_FALSE(takeScanSignal());
}

TEST_F(ActionTest, ZoekPostsOneSignal) {
  const std::string want = "/?ok=Bezig+met+zoeken+naar+printers%e2%80%a6";
  EXPECT_EQ(post(act("zoek")), want);
  EXPECT_EQ(post(act("zoek")), want);
  EXPECT_TRUE(takeScanSignal());
  EXPECT_FALSE(takeScanSignal());  // the second post was dropped
}

TEST_F(ActionTest, MalformedForms) {
  // A pair with a bad escape is skipped; the next "key" counts.
  EXPECT_EQ(post(form("key=%zz&key=" + pageKey() + "&do=zoek")),
            "/?ok=Bezig+met+zoeken+naar+printers%e2%80%a6");
  // Repeated fields: the first value counts.
  EXPECT_EQ(post(form("key=" + pageKey() + "&do=zoek&do=stop")), "/?ok=Bezig+met+zoeken+naar+printers%e2%80%a6");
  EXPECT_EQ(post(form("do=zoek&key=" + pageKey() + "&key=wrong")), "/?ok=Bezig+met+zoeken+naar+printers%e2%80%a6");
  EXPECT_EQ(post(form("key=wrong&key=" + pageKey() + "&do=zoek")), kExpired);
  // Semicolons do not separate fields.
  EXPECT_EQ(post(form("key=" + pageKey() + ";do=zoek")), kExpired);
  // Not a form at all.
  EXPECT_EQ(post(form("{\"key\":\"" + pageKey() + "\",\"do\":\"zoek\"}")), kExpired);
  EXPECT_EQ(post(form("%")), kExpired);
  // A body cut off at the server's limit yields no fields.
  HttpRequest huge = act("zoek", "netten=" + std::string(1 << 20, '1'));
  huge.bodyTruncated = true;
  EXPECT_EQ(post(huge), kExpired);
  // A large complete body is read as usual.
  EXPECT_EQ(post(act("zoek", "pad=" + std::string(3 << 20, 'x'))), "/?ok=Bezig+met+zoeken+naar+printers%e2%80%a6");
  // "+" and %20 both read as blanks.
  EXPECT_EQ(post(form("key=" + pageKey() + "&do=netten&netten=192.168.1+10.0.5%2C%20bad")),
            "/?fout=Dit+is+geen+netwerk+in+de+zaak:+bad.+Vul+de+eerste+drie+getallen+in,+bijv.+192.168.1");
}

TEST_F(ActionTest, NettenAccepted) {
  EXPECT_EQ(post(act("netten", "netten=192.168.1%2C+10.0.5")),
            "/?ok=Opgeslagen.+Bezig+met+zoeken+in+192.168.1.x,+10.0.5.x%e2%80%a6");
  EXPECT_EQ(getConfig().Extra, (std::vector<std::string>{"192.168.1", "10.0.5"}));
  EXPECT_TRUE(takeScanSignal());

  EXPECT_EQ(post(act("netten", "netten=192.168.1.0%2F24")), "/?ok=Opgeslagen.+Bezig+met+zoeken+in+192.168.1.x%e2%80%a6");
  EXPECT_EQ(getConfig().Extra, (std::vector<std::string>{"192.168.1"}));
}

TEST_F(ActionTest, NettenRefusedStoresNothing) {
  setConfig([](Config& c) { c.Extra = {"10.0.5"}; });
  EXPECT_EQ(post(act("netten", "netten=Abc+192.168.1+8.8.8")),
            "/?fout=Dit+is+geen+netwerk+in+de+zaak:+Abc,+8.8.8.+Vul+de+eerste+drie+getallen+in,+bijv.+192.168.1");
  EXPECT_EQ(getConfig().Extra, (std::vector<std::string>{"10.0.5"}));
  EXPECT_FALSE(takeScanSignal());
}

TEST_F(ActionTest, NettenEmptyClears) {
  setConfig([](Config& c) { c.Extra = {"10.0.5"}; });
  for (const std::string& more : {std::string("netten="), std::string("netten=+%2C%3B"), std::string()}) {
    SCOPED_TRACE(more);
    EXPECT_EQ(post(act("netten", more)), "/?ok=Hij+zoekt+weer+alleen+in+het+eigen+netwerk.");
    EXPECT_TRUE(getConfig().Extra.empty());
    EXPECT_TRUE(takeScanSignal());
  }
}

TEST_F(ActionTest, Kassa) {
  EXPECT_EQ(post(act("kassa", "aan=1")),
            "/?ok=Opgeslagen.+Zet+ook+Automatisch+starten+bij+opstarten+aan,+anders+opent+de+kassa+niet+vanzelf.");
  EXPECT_TRUE(getConfig().Kassa);

  EXPECT_EQ(post(act("kassa", "aan=0")), "/?ok=De+kassa+opent+niet+meer+vanzelf.");
  EXPECT_FALSE(getConfig().Kassa);

  setConfig([](Config& c) { c.Autostart = true; });
  EXPECT_EQ(post(act("kassa", "aan=1")), "/?ok=De+kassa+opent+voortaan+vanzelf+als+deze+computer+opstart.");
  EXPECT_TRUE(getConfig().Kassa);

  // Anything but exactly "1" switches off.
  for (const std::string& more : {std::string("aan=true"), std::string("aan=1+"), std::string()}) {
    setConfig([](Config& c) { c.Kassa = true; });
    EXPECT_EQ(post(act("kassa", more)), "/?ok=De+kassa+opent+niet+meer+vanzelf.") << more;
    EXPECT_FALSE(getConfig().Kassa);
  }
}

TEST_F(ActionTest, KassaNu) {
  setConfig([](Config& c) { c.Server = "https://shop.example"; });
  EXPECT_EQ(post(act("kassa_nu")), "/?fout=Koppel+eerst+met+de+backoffice.");

  setConfig([](Config& c) { c.Token = std::string(64, 't'); });
  testing::internal::CaptureStdout();
  std::string loc = post(act("kassa_nu"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(loc, "/?ok=De+kassa+is+geopend.");
  EXPECT_NE(out.find("Scherm: https://shop.example/kassa/\n"), std::string::npos) << out;
}

TEST_F(ActionTest, AutostartOnRefusedForThisLocation) {
  ASSERT_EQ(autostartProblem(), locationMessage());
  const std::string want =
      fakes::windowsSystem()
          ? "/?fout=Automatisch+starten+bij+opstarten+kan+pas+als+Kovra+Zendoor+op+deze+computer+ge%c3%afnstalleerd+is."
            "+Klik+onderaan+op+Zendoor+stoppen,+installeer+Kovra+Zendoor+met+het+installatieprogramma+en+open+hem+"
            "daarna+opnieuw+vanuit+het+menu+Start."
      : std::string(ZENDOOR_OS) == "linux"
          ? "/?fout=Automatisch+starten+bij+opstarten+kan+pas+als+Kovra+Zendoor+op+deze+computer+ge%c3%afnstalleerd+is."
            "+Klik+onderaan+op+Zendoor+stoppen,+installeer+Kovra+Zendoor+met+het+pakket+en+open+hem+daarna+"
            "opnieuw+vanuit+het+menu."
          : "/?fout=Automatisch+starten+bij+opstarten+kan+pas+als+Kovra+Zendoor+in+de+map+Programma's+staat."
            "+Klik+onderaan+op+Zendoor+stoppen,+sleep+Kovra+Zendoor+in+de+Finder+naar+Programma's+en+open+hem+"
            "daar+opnieuw.";
  EXPECT_EQ(post(act("autostart", "aan=1")), want);
  Config c = getConfig();
  EXPECT_FALSE(c.Gekozen);
  EXPECT_FALSE(c.Autostart);
  EXPECT_FALSE(std::filesystem::exists(loginFile(home_)));
}

TEST_F(ActionTest, AutostartOffWorksAnywhere) {
  if (fakes::windowsSystem()) GTEST_SKIP() << "start at login is a registry value on Windows (the installer test)";
  setConfig([](Config& c) { c.Autostart = true; });
  std::filesystem::create_directories(std::filesystem::path(loginFile(home_)).parent_path());
  std::ofstream(loginFile(home_)) << "old";
  ASSERT_TRUE(std::filesystem::exists(loginFile(home_)));

  EXPECT_EQ(post(act("autostart", "aan=0")), "/?ok=Start+niet+meer+automatisch.");
  Config c = getConfig();
  EXPECT_TRUE(c.Gekozen);
  EXPECT_FALSE(c.Autostart);
  EXPECT_FALSE(std::filesystem::exists(loginFile(home_)));
}

TEST_F(ActionTest, AutostartFailureIsReportedAndNothingStored) {
  if (fakes::windowsSystem()) GTEST_SKIP() << "start at login on Windows needs no $HOME";
  fakes::setEnv("HOME", "");
  std::string loc = post(act("autostart", "aan=0"));
  fakes::setEnv("HOME", home_);
  EXPECT_EQ(loc, "/?fout=Automatisch+starten+lukte+niet:+$HOME+is+not+defined");
  EXPECT_FALSE(getConfig().Gekozen);
}

TEST_F(ActionTest, OntkoppelKeepsTheRest) {
  setConfig([](Config& c) {
    c.Server = "https://shop.example";
    c.Token = std::string(64, 't');
    c.Location = 12;
    c.Name = "Zaak";
    c.Autostart = true;
    c.Gekozen = true;
    c.Extra = {"10.0.5"};
    c.Kassa = true;
    c.KassaURL = "https://shop.example/kassa/";
    c.Printers = {ApiPrinter{7, "Bar", "epson", "192.168.1.50", 9100, 80}};
  });
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.printers = {ApiPrinter{7, "Bar", "epson", "192.168.1.50", 9100, 80}};
    state.status = {{7, "OK"}};
    state.connected = true;
    state.lastSeen = "10:00:00";
  }
  addLog(true, "eerder");

  EXPECT_EQ(post(act("ontkoppel")), "/?ok=Ontkoppeld+op+deze+computer.+Ontkoppel+hem+ook+in+de+backoffice.");
  Config c = getConfig();
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.Location, 0);
  EXPECT_EQ(c.Name, "");
  EXPECT_EQ(c.Server, "https://shop.example");
  EXPECT_TRUE(c.Autostart);
  EXPECT_TRUE(c.Gekozen);
  EXPECT_EQ(c.Extra, (std::vector<std::string>{"10.0.5"}));
  EXPECT_TRUE(c.Kassa);
  EXPECT_EQ(c.KassaURL, "https://shop.example/kassa/");
  EXPECT_EQ(c.Printers.size(), 1u);
  {
    std::lock_guard<std::mutex> lock(state.mu);
    EXPECT_TRUE(state.printers.empty());
    EXPECT_TRUE(state.connected);
    EXPECT_EQ(state.lastSeen, "10:00:00");
    EXPECT_EQ(state.log.size(), 1u);  // no event for unpairing
  }
  EXPECT_NE(statusDocument().find("\"paired\":false,\"printers\":null"), std::string::npos);

  // The pairing form proposes the kept address again.
  EXPECT_NE(get("/").body.find("name=\"server\" value=\"https://shop.example\""), std::string::npos);
}

TEST_F(ActionTest, StopRepliesThenEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The reply first, then the log line of the stop. (A matcher, not a regular
  // expression: GoogleTest's own on Windows has no groups or alternatives.)
  const std::string replied = "status 303 location /?ok=De+zendoor+stopt.+Start+hem+opnieuw+om+weer+te+printen.";
  auto replyThenStop = [&](const std::string& err) {
    const auto at = err.find(replied);
    return at != std::string::npos && err.find("Gestopt via het scherm", at) != std::string::npos;
  };
  EXPECT_EXIT(
      {
        HttpResponse r = call(act("stop"));
        fprintf(stderr, "status %d location %s\n", r.status, r.get("Location").c_str());
        fflush(stderr);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::exit(3);
      },
      testing::ExitedWithCode(0), testing::Truly(replyThenStop));
}

}  // namespace
}  // namespace zd::uitest
