// What the program needs from libcurl on every libcurl it meets: the protocol
// limit (text options, or the bit masks where those are refused), spaces in
// redirect addresses, and the URL API's results in Dutch.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdlib>
#include <set>
#include <string>

#include "fakes/fake_backoffice.h"
#include "support/curl_compat.h"
#include "support/url.h"

namespace zd {
namespace {

using fakes::FakeBackoffice;
using fakes::Reply;

// One transfer of url with the given limit ("" = none), following redirects
// as libcurl would, so the limit on redirects shows.
CURLcode fetch(const std::string& url, const std::string& limit) {
  CURL* h = curl_easy_init();
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PROXY, ""), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L), CURLE_OK);
  if (!limit.empty()) {
    EXPECT_EQ(limitProtocols(h, limit), CURLE_OK);
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return rc;
}

// Whether this libcurl speaks a protocol at all (the Windows build's is made
// for HTTP and HTTPS only).
bool curlSpeaks(const std::string& protocol) {
  for (const char* const* p = curl_version_info(CURLVERSION_NOW)->protocols; *p; ++p)
    if (protocol == *p) return true;
  return false;
}

class ProtocolLimit : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { setProtocolTextRefused(GetParam()); }
  void TearDown() override { setProtocolTextRefused(false); }
};

// The same limits whether libcurl takes the text options or only the bit
// masks (macOS 11's and 12's libcurl).
TEST_P(ProtocolLimit, HoldsOnTheFirstRequestAndOnRedirects) {
  FakeBackoffice bo;
  bo.setDefault("/ftp", Reply::redirect(302, "ftp://127.0.0.1:1/bon"));
  bo.setDefault("/https", Reply::redirect(302, "https://127.0.0.1:1/bon"));
  bo.setDefault("/http", Reply::redirect(302, "/eind"));
  bo.setDefault("/eind", Reply::empty(204));
  struct Case {
    std::string url;
    std::string limit;
    CURLcode want;
  };
  const Case cases[] = {
      {"file:///dev/null", "http,https", CURLE_UNSUPPORTED_PROTOCOL},
      {"https://127.0.0.1:1/", "http", CURLE_UNSUPPORTED_PROTOCOL},
      {bo.url() + "/ftp", "http,https", CURLE_UNSUPPORTED_PROTOCOL},
      {bo.url() + "/https", "http", CURLE_UNSUPPORTED_PROTOCOL},
      {bo.url() + "/http", "http", CURLE_OK},
      {bo.url() + "/http", "http,https", CURLE_OK},
      // Without a limit libcurl follows to ftp and tries to connect: the
      // cases above fail because of the limit, not because of the address.
      // (A libcurl without ftp refuses it either way; https still shows the
      // limit there.)
      {bo.url() + "/ftp", "", curlSpeaks("ftp") ? CURLE_COULDNT_CONNECT : CURLE_UNSUPPORTED_PROTOCOL},
      {bo.url() + "/https", "", CURLE_COULDNT_CONNECT},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch(c.url, c.limit), c.want) << c.url << " limit " << c.limit;
}

INSTANTIATE_TEST_SUITE_P(TextOrMask, ProtocolLimit, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MasksOnly" : "Text"; });

TEST(ProtocolLimit, UnknownProtocolNameSetsNoLimit) {
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  setProtocolTextRefused(true);
  for (const char* bad : {"ftp", "http,", "", "http,gopher"}) EXPECT_NE(limitProtocols(h, bad), CURLE_OK) << bad;
  setProtocolTextRefused(false);
  curl_easy_cleanup(h);
}

TEST(EncodeUrlSpaces, AsNewerLibcurlDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/eind met spatie", "/eind%20met%20spatie"},
      {"/a b?c d&e f", "/a%20b?c+d&e+f"},
      {"http://winkel.nl/x y?z", "http://winkel.nl/x%20y?z"},
      {"/geen-spatie?a=1", "/geen-spatie?a=1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encodeUrlSpaces(in), want) << in;
}

TEST(UrlErrorText, DutchTextForEveryResult) {
  EXPECT_EQ(urlErrorText(CURLUE_MALFORMED_INPUT), "het adres is ongeldig");
  EXPECT_EQ(urlErrorText(CURLUE_BAD_PORT_NUMBER), "het poortnummer is ongeldig");
  EXPECT_EQ(urlErrorText(CURLUE_NO_HOST), "het adres mist de servernaam");
  EXPECT_EQ(urlErrorText(CURLUE_BAD_HOSTNAME), "de servernaam is ongeldig");
  // Codes the program never causes itself, and ones newer than our headers,
  // still name their number.
  EXPECT_EQ(urlErrorText(CURLUE_BAD_HANDLE), "het adres kon niet worden gelezen (fout 1)");
  EXPECT_EQ(urlErrorText(99), "het adres kon niet worden gelezen (fout 99)");
  // Every result up to the newest our headers know has a text of its own.
  std::set<std::string> seen;
  for (int code = CURLUE_MALFORMED_INPUT; code < CURLUE_LAST; ++code) {
    if (code == CURLUE_UNKNOWN_PART) continue;
    const std::string text = urlErrorText(code);
    EXPECT_EQ(text.find("fout"), std::string::npos) << code << ": " << text;
    EXPECT_TRUE(seen.insert(text).second) << code << ": " << text;
  }
}

TEST(UrlErrorText, WhatTheParserReallyReturns) {
  // The results libcurl gives for addresses a user may type, through our texts.
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, "http://winkel.nl:99999/", 0);
  EXPECT_EQ(urlErrorText(rc), "het poortnummer is ongeldig");
  rc = curl_url_set(u, CURLUPART_URL, "winkel.nl", 0);
  EXPECT_EQ(urlErrorText(rc), "het begin van het adres (zoals https://) is ongeldig");
  curl_url_cleanup(u);
}

}  // namespace
}  // namespace zd
