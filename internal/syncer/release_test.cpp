/*
 * Tests CheckRelease against a fake site whose single handler serves whatever document `served`
 * holds, with the current version 1.0.0. Each case swaps the document before calling, then checks
 * either the error message or the notice and its encoded form. The handler also checks that no
 * Authorization header is sent, and a second test checks that a failed exchange's error passes
 * through unchanged.
 */
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/syncer/site.h"
#include "internal/syncer/testing/site_fixture.h"

namespace corvellan::syncer {
namespace {

using fakesite::Reply;
namespace json = base::json;

// Sixty-four lower-case hex digits, a digest the release check accepts.
const std::string kDigest(64, 'a');

json::Value document(const std::string& version, const std::string& installer, const std::string& sha256,
                     int64_t bytes) {
  json::Value v = json::Value::object();
  v["version"] = version;
  v["installer"] = installer;
  v["sha256"] = sha256;
  v["bytes"] = bytes;
  return v;
}

TEST(ReleaseNoticeTest, DocumentRulesAndVersionOrder) {
  fakesite::SiteFixture f;
  json::Value served;
  f.fake.Handle("GET", "/downloads/latest.json", [&](const fakesite::Recorded& r) {
    EXPECT_FALSE(r.Has("Authorization"));
    return Reply::JSON(served);
  });
  const std::string invalid = "publicação de atualização inválida";
  // Version "1.1" is not newer than 1.0.0 here. A size of 268435456, the limit, is accepted and
  // one byte more is refused, as is 0. An upper-case digest and a lower-case installer name are
  // refused.
  struct Case {
    json::Value doc;
    std::string error;  // empty: valid
    bool available;
  } cases[] = {
      {document("1.1.0", "Corvellan-Setup-1.1.0.exe", kDigest, 1000), "", true},
      {document("1.0.0", "Corvellan-Setup-1.0.0.exe", kDigest, 1000), "", false},
      {document("0.9.9", "Corvellan-Setup-0.9.9.exe", kDigest, 1000), "", false},
      {document("1.1", "Corvellan-Setup-1.1.exe", kDigest, 1000), "", false},
      {document("1.1.0", "Corvellan-Setup-1.1.0.exe", kDigest, 268435456), "", true},
      {document("1.1.0", "corvellan-setup-1.1.0.exe", kDigest, 1000), invalid, false},
      {document("1.1.0", "Corvellan-Setup-1.1.0.exe", std::string(64, 'A'), 1000), invalid, false},
      {document("1.1.0", "Corvellan-Setup-1.1.0.exe", std::string(63, 'a'), 1000), invalid, false},
      {document("1.1.0", "Corvellan-Setup-1.1.0.exe", kDigest, 268435457), invalid, false},
      {document("1.1.0", "Corvellan-Setup-1.1.0.exe", kDigest, 0), invalid, false},
  };
  // `served` is read by the handler at request time, so setting it here changes what the next call
  // receives.
  for (const auto& c : cases) {
    served = c.doc;
    auto notice = f.site->CheckRelease(base::Context::Background(), "1.0.0");
    if (!c.error.empty()) {
      ASSERT_FALSE(notice.ok()) << json::Encode(c.doc);
      EXPECT_EQ(notice.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(notice.ok()) << notice.error().Message();
    EXPECT_EQ(notice->available, c.available) << json::Encode(c.doc);
    if (c.available) {
      EXPECT_EQ(notice->version, c.doc["version"].get<std::string>());
      EXPECT_EQ(notice->url, f.fake.Address() + "/download");
      EXPECT_EQ(encodeReleaseNotice(*notice),
                R"({"available":true,"version":")" + notice->version + R"(","url":")" + notice->url + R"("})");
    } else {
      EXPECT_EQ(encodeReleaseNotice(*notice), R"({"available":false})");
    }
  }
}

// A 404 with an HTML body fails in the transport, and CheckRelease returns that message unchanged.
TEST(ReleaseNoticeTest, ExchangeErrorsPassThrough) {
  fakesite::SiteFixture f;
  f.fake.Handle("GET", "/downloads/latest.json", [](const fakesite::Recorded&) {
    return Reply(404, "text/html", "<html></html>");
  });
  auto notice = f.site->CheckRelease(base::Context::Background(), "1.0.0");
  ASSERT_FALSE(notice.ok());
  EXPECT_EQ(notice.error().Message(), "a biblioteca ainda não confirmou a operação; os arquivos foram preservados");
}

}  // namespace
}  // namespace corvellan::syncer
