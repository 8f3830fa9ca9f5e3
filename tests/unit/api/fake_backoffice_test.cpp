// The fake backoffice itself, driven by plain libcurl: the features other tests
// rely on (scripts, recording, waiting, TLS, chunked bodies) work as stated.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "fakes/fake_backoffice.h"

namespace zd {
namespace {

using fakes::FakeBackoffice;
using fakes::Reply;
using fakes::Request;

// Holds the result of one fetch. status stays 0 when no HTTP response arrived.
struct Got {
  long status = 0;
  std::string body;
  CURLcode rc = CURLE_OK;
};

// Appends each chunk to the string passed as WRITEDATA and returns the full byte count, because
// returning less would make libcurl abort the transfer.
size_t collect(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

// One request with libcurl; caPem: trust this certificate (and only it).
Got fetch(const std::string& url, const std::string& post = "", bool chunked = false,
          const std::string& caPem = "") {
  Got g;
  CURL* h = curl_easy_init();
  curl_slist* hdrs = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // "*" bypasses any proxy set in the environment, so requests reach the local fake directly.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // A ten-second cap makes a hung fake fail a test instead of blocking it.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &g.body);
  if (!post.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.c_str());
    // This header makes libcurl send the POST body in chunks instead of with a Content-Length.
    if (chunked) hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_blob blob{};
  if (!caPem.empty()) {
    blob.data = const_cast<char*>(caPem.data());
    blob.len = caPem.size();
    // CURL_BLOB_COPY makes libcurl keep its own copy of the PEM, so blob need not outlive this
    // call.
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  g.rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &g.status);
  // The header list is freed only after perform, because libcurl reads it during the transfer.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return g;
}

// For each path, a handler wins over queued replies, queued replies are used in push order, then
// comes the default, and a 404 when nothing matches. Matching ignores the query string.
TEST(FakeBackoffice, HandlerThenQueueThenDefaultThenFallback) {
  FakeBackoffice bo;
  bo.setDefault("/a", Reply::text(200, "standaard"));
  bo.push("/a", Reply::text(201, "eerste"));
  bo.push("/a", Reply::text(202, "tweede"));
  EXPECT_EQ(fetch(bo.url() + "/a").body, "eerste");
  EXPECT_EQ(fetch(bo.url() + "/a").body, "tweede");
  EXPECT_EQ(fetch(bo.url() + "/a").body, "standaard");
  EXPECT_EQ(fetch(bo.url() + "/a?x=1").body, "standaard");
  Got missing = fetch(bo.url() + "/nergens");
  EXPECT_EQ(missing.status, 404);
  bo.setHandler("/a", [](const Request& r) { return Reply::json(200, "\"" + r.query + "\""); });
  EXPECT_EQ(fetch(bo.url() + "/a?q=5").body, "\"q=5\"");
  bo.clearScript("/a");
  // After clearScript, neither the handler nor the default answers any more.
  EXPECT_EQ(fetch(bo.url() + "/a").status, 404);

  auto reqs = bo.requests("/a");
  // Every request is recorded, answered or not. That gives six to /a, including the final 404, and
  // seven in total with /nergens.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[3].target, "/a?x=1");
  EXPECT_EQ(reqs[3].query, "x=1");
  EXPECT_EQ(bo.total(), 7u);
}

TEST(FakeBackoffice, ServesPagesAndRecordsBodies) {
  FakeBackoffice bo;
  bo.servePage("/kassa/", "text/html; charset=utf-8", "<html><body>kassa</body></html>");
  Got page = fetch(bo.url() + "/kassa/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html><body>kassa</body></html>");

  // Unscripted paths answer 404, yet their bodies are still recorded, as checked below.
  EXPECT_EQ(fetch(bo.url() + "/post", "{\"a\":1}").status, 404);
  EXPECT_EQ(fetch(bo.url() + "/chunk", std::string(5000, 'z'), /*chunked=*/true).status, 404);
  auto post = bo.requests("/post");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].method, "POST");
  EXPECT_EQ(post[0].body, "{\"a\":1}");
  auto chunk = bo.requests("/chunk");
  ASSERT_EQ(chunk.size(), 1u);
  EXPECT_TRUE(chunk[0].chunked);
  EXPECT_EQ(chunk[0].body, std::string(5000, 'z'));
}

TEST(FakeBackoffice, WaitForCountsArrivals) {
  FakeBackoffice bo;
  // With no arrivals, waitFor returns false once its 50 ms run out.
  EXPECT_FALSE(bo.waitFor("/w", 1, std::chrono::milliseconds(50)));
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) fetch(bo.url() + "/w");
  });
  EXPECT_TRUE(bo.waitFor("/w", 3));
  EXPECT_TRUE(bo.waitForTotal(3));
  t.join();
  EXPECT_EQ(bo.count("/w"), 3u);
  // clearRequests empties the record, and the total drops back to zero.
  bo.clearRequests();
  EXPECT_EQ(bo.total(), 0u);
}

TEST(FakeBackoffice, TlsWorksForAClientThatTrustsItsCertificate) {
  if (!FakeBackoffice::tlsAvailable()) GTEST_SKIP() << FakeBackoffice::kNoTlsReason;
  FakeBackoffice bo(/*tls=*/true);
  ASSERT_FALSE(bo.certPem().empty());
  bo.setDefault("/x", Reply::json(200, "{\"ok\":true}"));
  // The IP-based URL and the localhost URL must both verify against the one certificate, so it has
  // to cover both host names.
  for (const std::string& base : {bo.url(), bo.localhostUrl()}) {
    Got g = fetch(base + "/x", "", false, bo.certPem());
    EXPECT_EQ(g.rc, CURLE_OK) << base << ": " << curl_easy_strerror(g.rc);
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, "{\"ok\":true}");
  }
  EXPECT_EQ(bo.count("/x"), 2u);
}

TEST(FakeBackoffice, StopEndsADelayedReplyEarly) {
  auto bo = std::make_unique<FakeBackoffice>();
  Reply slow = Reply::text(200, "laat");
  slow.delay = std::chrono::minutes(5);
  bo->setDefault("/traag", slow);
  Got got;
  std::thread t([&] { got = fetch(bo->url() + "/traag"); });
  // Waiting for the arrival makes stop cut a reply that is already delayed, rather than refuse a
  // request that was never made.
  ASSERT_TRUE(bo->waitFor("/traag", 1));
  auto start = std::chrono::steady_clock::now();
  bo->stop();
  t.join();
  // Stopping cuts the five-minute wait: the client sees the connection end unanswered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_NE(got.rc, CURLE_OK);
  EXPECT_EQ(got.body, "");
}

}  // namespace
}  // namespace zd
