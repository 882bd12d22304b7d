/*
 * Exercises the update path from end to end: version parsing and order, strict Base64, the origin
 * rule for addresses, Verify's checks over a signed manifest, and Fetch and Download against a
 * local TLS distribution. VerifyTest signs an edited manifest with a fresh key per test and
 * verifies it against current version 1.3.0. DistributionTest serves the signed envelope and the
 * package over HTTPS and points a Verifier at that origin with the distribution's own client. Many
 * cases also count server hits or list the destination folder, so they check that nothing was
 * requested or left behind, not only the error message.
 */
#include "internal/updates/updates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/http_testing.h"
#include "internal/base/testing.h"
#include "internal/updates/distribution_testing.h"
#include "internal/updates/trust.h"

namespace corvellan::updates {
namespace {

// Parts compare as numbers, one by one, so 1.10.0 beats 1.9.9 and 2.0.0 beats 1.99.99. A row with
// an unreadable side always expects false. The two huge rows bracket the signed 64-bit limit:
// 9223372036854775807 is the largest int64 and parses, while one more overflows and is refused.
TEST(VersionTest, Order) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", true},  {"10.0.0", "9.9.9", true},   {"1.2.3", "1.2.3", false},
      {"1.2.3", "1.2.4", false},  {"2.0.0", "1.99.99", true},  {"1.2", "1.0.0", false},
      {"1.2.3.4", "1.0.0", false}, {"01.2.3", "1.0.0", false}, {"1.2.3", "x", false},
      {"+1.2.3", "1.0.0", false}, {"-1.2.3", "0.0.0", false},  {"1..3", "1.0.0", false},
      {"1.2.3 ", "1.0.0", false}, {"9223372036854775807.0.0", "1.0.0", true},
      {"9223372036854775808.0.0", "1.0.0", false}, {"0.0.1", "0.0.0", true},
  };
  // Streaming both versions makes a failure name its row.
  for (const auto& c : cases) EXPECT_EQ(Newer(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
}

TEST(VersionTest, ReadsThreeNumbersOrRefuses) {
  auto read = version("10.0.42");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, (std::array<int64_t, 3>{10, 0, 42}));
  // Each text breaks one rule: the wrong count of parts, a leading zero ("1.02.3"), a sign, a
  // suffix, a prefix, a negative part or inner space. All of them share one message, so the caller
  // cannot tell which rule failed.
  for (const char* text : {"", "1.2", "1.2.3.4", "1.02.3", "+1.2.3", "1.2.3-beta", "v1.2.3", "1.-0.3", "1. 2.3"}) {
    auto refused = version(text);
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error().Message(), "versão inválida") << text;
  }
}


using namespace std::chrono_literals;
using testing::Distribution;
using testing::ManifestValue;
using testing::SigningKey;

// Tests compare messages for exact equality, so these strings must match Verifier's text character
// for character.
constexpr const char* kKey = "windows/amd64";
constexpr const char* kNoKey = "atualizações desativadas: chave pública de distribuição não configurada";
constexpr const char* kBadManifest = "manifesto inválido";
constexpr const char* kBadSignature = "assinatura da atualização inválida";
constexpr const char* kDowngrade = "a versão oferecida não é mais recente; downgrade bloqueado";
constexpr const char* kBadDate = "data de publicação inválida";
constexpr const char* kOffOrigin = "a atualização precisa usar o domínio HTTPS aprovado";
constexpr const char* kBadIntegrity = "integridade ou tamanho do pacote inválido";
constexpr const char* kUnreachable = "não foi possível verificar a conexão com a distribuição";
constexpr const char* kBadPackage = "o pacote não passou na conferência SHA-256";

// Lengths 0 to 3 cover each padding case. Zero bytes give an empty text, one byte gives two
// characters and "==", two bytes give three characters and "=", and three bytes give four
// characters with no padding.
TEST(Base64Test, StrictStandardAlphabet) {
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            base::TestBytes(100, 1)}) {
    auto back = decodeBase64(encodeBase64(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
  }
  // 0xfb 0xff splits into the 6-bit groups 62, 63 and 60, which checks that the standard '+' and
  // '/' are used rather than the URL-safe pair.
  EXPECT_EQ(encodeBase64("\xfb\xff"), "+/8=");
  // Each input breaks one rule: missing padding, wrong padding, the URL-safe alphabet, inner
  // space, a trailing newline, data after padding, or padding first.
  for (const char* bad : {"YQ", "YQ=", "Y===", "-_8=", "YW Jj", "YWJj\n", "YQ==YQ==", "=YWJ"}) {
    EXPECT_FALSE(decodeBase64(bad).ok()) << bad;
  }
}

// The origin names port 8443 explicitly. The same host with no port, or with 443, is therefore a
// different origin. A query string passes, while a fragment or user information fails.
TEST(VerifierTest, OriginRule) {
  Verifier v{.Origin = "https://dist.example:8443"};
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://dist.example:8443/pkg.exe", true},
      {"https://dist.example:8443/pkg.exe?token=1&x=2", true},
      {"https://dist.example:8443", true},
      {"https://dist.example:8443/pkg#frag", false},
      {"https://user@dist.example:8443/pkg", false},
      {"https://user:pw@dist.example:8443/pkg", false},
      {"http://dist.example:8443/pkg", false},
      {"https://dist.example/pkg", false},
      {"https://dist.example:443/pkg", false},
      {"https://other.example:8443/pkg", false},
      {"https://dist.example.evil:8443/pkg", false},
      {"ftp://dist.example:8443/pkg", false},
  };
  for (const auto& c : cases) {
    base::Error err = v.validURL(c.url);
    EXPECT_EQ(err.ok(), c.ok) << c.url;
    // Only refusals must carry kOffOrigin. The err guard keeps a wrongly accepted URL from also
    // reporting a message mismatch.
    if (!c.ok && err) {
      EXPECT_EQ(err.Message(), kOffOrigin) << c.url;
    }
  }
  // A parse failure is the parser's own error.
  base::Error unparsable = v.validURL("https://dist example/");
  // A space in the host stops parsing before the origin comparison, so the parser's own error
  // comes back.
  ASSERT_TRUE(unparsable);
  EXPECT_NE(unparsable.Message(), kOffOrigin);
  // An origin that is not https, or has user information, refuses everything.
  for (const char* origin : {"http://dist.example:8443", "https://u@dist.example:8443"}) {
    Verifier bad{.Origin = origin};
    // Even a URL built from the bad origin itself is refused.
    EXPECT_EQ(bad.validURL(std::string(origin) + "/pkg").Message(), kOffOrigin) << origin;
  }
}

// Verify's checks over one signed manifest, each case changing one thing.
class VerifyTest : public ::testing::Test {
 protected:
  // No clock or client is set, so Verify checks dates against the real clock.
  Verifier verifier() const { return Verifier{.Origin = "https://dist.example", .PublicKey = key_.Public()}; }
  base::json::Value manifest() const {
    // The baseline is version 1.4.0 with one artifact for kKey of size 1000 and digest 64 'b'.
    // Each case edits only this.
    return ManifestValue("1.4.0", kKey, "https://dist.example/files/pkg.exe", std::string(64, 'b'), 1000);
  }
  base::Result<Manifest> verify(const base::json::Value& m, std::string current = "1.3.0") const {
    // current defaults to 1.3.0, so the unedited baseline is newer and passes.
    return verifier().Verify(key_.Seal(base::json::Encode(m)), current, kKey);
  }
  SigningKey key_;
};

TEST_F(VerifyTest, AcceptsASignedNewerRelease) {
  auto m = verify(manifest());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Version, "1.4.0");
  ASSERT_EQ(m->Artifacts.count(kKey), 1u);
  EXPECT_EQ(m->Artifacts[kKey].Size, 1000);
  // ManifestValue evidently fills the executable digest with 64 'a'.
  EXPECT_EQ(m->Artifacts[kKey].ExecutableSha256, std::string(64, 'a'));
}

TEST_F(VerifyTest, RefusesEachFaultWithItsMessage) {
  using Edit = std::function<void(base::json::Value&)>;
  // The table reveals the order of checks. An invalid version reads as a downgrade, because newer
  // is false for anything unparsable. A date up to 5 minutes ahead passes. A missing or zero date
  // is kBadDate, while text that is not RFC 3339 fails decoding as kBadManifest. Size runs from 1
  // to 268435456 inclusive, which is kMaxPackageSize (256 << 20). Digests need 64 hex digits in
  // either case.
  struct Case {
    const char* name;
    Edit edit;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"same version", [](auto& m) { m["version"] = "1.3.0"; }, kDowngrade},
      {"older version", [](auto& m) { m["version"] = "1.2.9"; }, kDowngrade},
      {"invalid version", [](auto& m) { m["version"] = "1.4"; }, kDowngrade},
      {"version with v", [](auto& m) { m["version"] = "v1.4.0"; }, kDowngrade},
      {"4 minutes ahead", [](auto& m) { m["publishedAt"] = base::Time::NowUTC().Add(4min).Format(); }, nullptr},
      {"6 minutes ahead", [](auto& m) { m["publishedAt"] = base::Time::NowUTC().Add(6min).Format(); }, kBadDate},
      {"years back", [](auto& m) { m["publishedAt"] = "2001-02-03T04:05:06Z"; }, nullptr},
      {"no date", [](auto& m) { m.erase("publishedAt"); }, kBadDate},
      {"zero date", [](auto& m) { m["publishedAt"] = "0001-01-01T00:00:00Z"; }, kBadDate},
      {"date not RFC 3339", [](auto& m) { m["publishedAt"] = "yesterday"; }, kBadManifest},
      {"no entry", [](auto& m) { m["artifacts"] = base::json::Value::object(); }, "não há pacote para este sistema"},
      {"other key only", [](auto& m) { m["artifacts"]["windows/arm64"] = m["artifacts"][kKey]; m["artifacts"].erase(kKey); },
       "não há pacote para este sistema"},
      {"artifact on another host", [](auto& m) { m["artifacts"][kKey]["url"] = "https://evil.example/pkg.exe"; }, kOffOrigin},
      {"artifact over http", [](auto& m) { m["artifacts"][kKey]["url"] = "http://dist.example/pkg.exe"; }, kOffOrigin},
      {"artifact with fragment", [](auto& m) { m["artifacts"][kKey]["url"] = "https://dist.example/p#x"; }, kOffOrigin},
      {"artifact with query", [](auto& m) { m["artifacts"][kKey]["url"] = "https://dist.example/p?a=b"; }, nullptr},
      {"short digest", [](auto& m) { m["artifacts"][kKey]["sha256"] = std::string(62, 'b'); }, kBadIntegrity},
      {"digest not hex", [](auto& m) { m["artifacts"][kKey]["sha256"] = std::string(64, 'g'); }, kBadIntegrity},
      {"upper-case digest", [](auto& m) { m["artifacts"][kKey]["sha256"] = std::string(64, 'B'); }, nullptr},
      {"size 0", [](auto& m) { m["artifacts"][kKey]["size"] = 0; }, kBadIntegrity},
      {"negative size", [](auto& m) { m["artifacts"][kKey]["size"] = -5; }, kBadIntegrity},
      {"largest size", [](auto& m) { m["artifacts"][kKey]["size"] = 268435456; }, nullptr},
      {"size too large", [](auto& m) { m["artifacts"][kKey]["size"] = 268435457; }, kBadIntegrity},
      {"size not a number", [](auto& m) { m["artifacts"][kKey]["size"] = "1000"; }, kBadManifest},
      {"member names in other case", [](auto& m) {
         // Member names match in any letter case, and unknown members such as "extra" are ignored.
         base::json::Value copy = base::json::Value::object();
         copy["VERSION"] = m["version"];
         copy["PublishedAT"] = m["publishedAt"];
         copy["Artifacts"] = m["artifacts"];
         copy["extra"] = true;
         m = copy;
       }, nullptr},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh manifest, so edits never accumulate.
    base::json::Value m = manifest();
    c.edit(m);
    auto got = verify(m);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

TEST_F(VerifyTest, SignatureCoversTheExactBytesBeforeAnythingIsRead) {
  std::string payload = base::json::Encode(manifest());
  // The indented encoding parses to the same value but has different bytes. Refusing it shows that
  // the signature is checked over bytes, not over the parsed manifest.
  std::string reencoded = base::json::Encode(manifest(), 2);  // the same manifest, other spacing
  Envelope swapped{encodeBase64(reencoded), encodeBase64(key_.Sign(payload))};
  EXPECT_EQ(verifier().Verify(swapped, "1.3.0", kKey).error().Message(), kBadSignature);
  // Signed by someone else.
  SigningKey other;
  EXPECT_EQ(verifier().Verify(other.Seal(payload), "1.3.0", kKey).error().Message(), kBadSignature);
  // A signature that is not Base64 or not 64 bytes.
  Envelope good = key_.Seal(payload);
  // "!!!!" is not Base64, and "short" decodes to 5 bytes rather than Ed25519's 64. Both give the
  // same signature message.
  EXPECT_EQ(verifier().Verify({good.Payload, "!!!!"}, "1.3.0", kKey).error().Message(), kBadSignature);
  EXPECT_EQ(verifier().Verify({good.Payload, encodeBase64("short")}, "1.3.0", kKey).error().Message(), kBadSignature);
  // Garbage under a good signature is refused only after the signature held; unsigned garbage never gets
  // that far.
  EXPECT_EQ(verifier().Verify(key_.Seal("not json"), "1.3.0", kKey).error().Message(), kBadManifest);
  EXPECT_EQ(verifier().Verify({encodeBase64("not json"), good.Signature}, "1.3.0", kKey).error().Message(),
            kBadSignature);
  // A payload that is not Base64 reports kBadManifest and not kBadSignature, so the payload is
  // decoded before the signature is checked.
  EXPECT_EQ(verifier().Verify({"not base64!", good.Signature}, "1.3.0", kKey).error().Message(), kBadManifest);
}

// The publication date may run at most 5 minutes ahead of the verifier's clock, to the second.
TEST_F(VerifyTest, PublicationDateAgainstTheClock) {
  // A fixed noon UTC makes the 5-minute limit exact: 12:05:00 is the last accepted instant.
  base::FakeClock clock(*base::Time::Parse("2031-07-01T12:00:00Z"));
  Verifier v = verifier();
  v.TimeSource = &clock;
  const struct {
    const char* publishedAt;
    bool accepted;
  } cases[] = {
      {"2031-07-01T12:05:00Z", true},
      {"2031-07-01T09:05:00-03:00", true},
      {"2031-07-01T12:05:01Z", false},
      {"2031-07-01T12:04:59.999Z", true},
  };
  for (const auto& c : cases) {
    base::json::Value m = manifest();
    m["publishedAt"] = c.publishedAt;
    auto got = v.Verify(key_.Seal(base::json::Encode(m)), "1.3.0", kKey);
    EXPECT_EQ(got.ok(), c.accepted) << c.publishedAt;
    if (!c.accepted && !got.ok()) {
      EXPECT_EQ(got.error().Message(), kBadDate) << c.publishedAt;
    }
  }
  // The same late date passes once the clock has caught up.
  base::json::Value m = manifest();
  m["publishedAt"] = "2031-07-01T12:05:01Z";
  // With the clock at 12:00:01, 12:05:01 is exactly 5 minutes ahead and passes.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(v.Verify(key_.Seal(base::json::Encode(m)), "1.3.0", kKey).ok());
}

TEST_F(VerifyTest, KeyAndPayloadSizeAreCheckedFirst) {
  // A manifest padded with spaces after its JSON value to an exact size.
  auto padded = [&](size_t size) {
    std::string text = base::json::Encode(manifest());
    // This works only while the encoded manifest is shorter than `size`, because resize would
    // otherwise cut the JSON. Trailing spaces after the value are still valid JSON.
    text.resize(size, ' ');
    return key_.Seal(text);
  };
  // 65536 is kMaxPayloadBytes and is inclusive. One byte more is refused as kBadManifest.
  auto atLimit = verifier().Verify(padded(65536), "1.3.0", kKey);
  EXPECT_TRUE(atLimit.ok()) << atLimit.error().Message();
  EXPECT_EQ(verifier().Verify(padded(65537), "1.3.0", kKey).error().Message(), kBadManifest);
  // Without a usable key nothing else is looked at.
  for (std::string key : {std::string(), key_.Public().substr(0, 31), key_.Public() + "x"}) {
    Verifier v = verifier();
    v.PublicKey = key;
    EXPECT_EQ(v.Verify(padded(1000), "1.3.0", kKey).error().Message(), kNoKey);
    EXPECT_EQ(v.Verify({"bad", "bad"}, "1.3.0", kKey).error().Message(), kNoKey);
  }
  // Against a current version that is not valid nothing is newer.
  EXPECT_EQ(verify(manifest(), "1.3").error().Message(), kDowngrade);
}

TEST(TrustTest, PlaceholderKeyDisablesUpdates) {
  Verifier v = ProductionVerifier();
  EXPECT_EQ(v.Origin, DistributionOrigin());
  // 44 characters is the padded Base64 length of a 32-byte key.
  EXPECT_EQ(std::string(DistributionPublicKey()).size(), 44u);
  // There is no shared client, so each request builds its own.
  EXPECT_FALSE(v.Client);
  // The build's placeholder does not decode, so the key stays short and every Verify refuses.
  EXPECT_LT(v.PublicKey.size(), 32u);
  SigningKey key;
  auto got = v.Verify(key.Seal(base::json::Encode(ManifestValue("9.9.9", kKey, v.Origin + "/p", std::string(64, 'a'), 1))),
                      "1.0.0", kKey);
  EXPECT_EQ(got.error().Message(), kNoKey);
}

// Fetching and downloading against a real TLS origin on 127.0.0.1.
class DistributionTest : public ::testing::Test {
 protected:
  // The distribution's client is used so that requests reach its local TLS server.
  Verifier verifier() { return Verifier{.Origin = dist_.Origin(), .PublicKey = key_.Public(), .Client = dist_.Client()}; }
  // Publishes a signed release whose package is `package` at /files/pkg.
  Envelope publish(const std::string& package, const std::string& version = "1.4.0", std::string key = kKey,
                   int64_t size = -1, std::string sha = "") {
    // The package is served first. The sha and size overrides let a case publish a manifest that
    // deliberately disagrees with the bytes served; size -1 means the real length.
    dist_.Serve("/files/pkg", package);
    if (sha.empty()) sha = base::Sha256Hex(package);
    auto m = ManifestValue(version, key, dist_.Url("/files/pkg"), sha, size < 0 ? int64_t(package.size()) : size);
    Envelope e = key_.Seal(base::json::Encode(m));
    // The envelope at /downloads/release.json is replaced on each publish. The returned envelope
    // is the same one.
    dist_.Serve("/downloads/release.json", testing::EnvelopeText(e));
    return e;
  }
  // Nothing but the package may remain in the destination folder, and no temporary file at all.
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    // A folder that is missing or unreadable lists as empty, so "never created" and "left empty"
    // compare the same.
    auto list = base::ReadDir(dir);
    if (list.ok()) {
      for (const auto& e : *list) names.push_back(e.name);
    }
    return names;
  }

  base::http_testing::NoProxyEnv noProxy_;
  SigningKey key_;
  Distribution dist_;
  base::TempDir tmp_;
};

TEST_F(DistributionTest, FetchReadsTheEnvelope) {
  Envelope e = publish("package");
  auto got = verifier().Fetch(base::Context::Background(), dist_.Url("/downloads/release.json"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Payload, e.Payload);
  EXPECT_EQ(got->Signature, e.Signature);
  // Members in any letter case, unknown ones ignored, anything after the first value not read.
  dist_.Serve("/other", R"({"PAYLOAD":")" + e.Payload + R"(","Signature":")" + e.Signature + R"(","x":1} trailing)");
  got = verifier().Fetch(base::Context::Background(), dist_.Url("/other"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Payload, e.Payload);
}

TEST_F(DistributionTest, FetchRefusals) {
  Envelope e = publish("package");
  // 100000 Base64 characters plus the JSON wrapper exceed kMaxEnvelopeBytes (100000).
  std::string big = testing::EnvelopeText({std::string(100000, 'A'), e.Signature});
  struct Case {
    const char* name;
    Distribution::Reply reply;
    std::string want;
  } cases[] = {
      {"not JSON", {200, "<html>", ""}, kBadManifest},
      {"not an object", {200, "[1,2]", ""}, kBadManifest},
      {"payload not a string", {200, R"({"payload":1})", ""}, kBadManifest},
      {"document over the limit", {200, big, ""}, kBadManifest},
      {"missing", {404, "nope", ""}, "distribuição respondeu HTTP 404"},
      {"server error", {500, "", ""}, "distribuição respondeu HTTP 500"},
      {"redirect without a location", {302, "", ""}, "distribuição respondeu HTTP 302"},
  };
  // Any final status other than 200 is reported with its code. A 302 without Location counts as a
  // final reply.
  for (const auto& c : cases) {
    dist_.Serve("/case", c.reply);
    auto got = verifier().Fetch(base::Context::Background(), dist_.Url("/case"));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // An address off the origin is refused before any request.
  EXPECT_EQ(verifier().Fetch(base::Context::Background(), "https://localhost:" + std::to_string(dist_.port()) + "/case")
                .error().Message(),
            kOffOrigin);
  // An unreachable origin says so without its cause.
  Verifier closed = verifier();
  closed.Origin = "https://127.0.0.1:" + std::to_string(base::http_testing::ClosedPort());
  // A refused connection is reported as kUnreachable, without the system's cause.
  EXPECT_EQ(closed.Fetch(base::Context::Background(), closed.Origin + "/x").error().Message(), kUnreachable);
}

TEST_F(DistributionTest, RedirectsStayOnTheOriginAndAreCounted) {
  publish("package");
  // /r/N redirects N times within the origin, in relative and absolute forms, before the envelope.
  dist_.Redirect("/r/4", dist_.Url("/r/3"), 301);
  dist_.Redirect("/r/3", "/r/2", 307);
  // Resolved against /r/2, the relative "1" is /r/1.
  dist_.Redirect("/r/2", "1", 308);  // relative to /r/
  dist_.Redirect("/r/1", dist_.Url("/downloads/release.json"), 302);
  auto three = verifier().Fetch(base::Context::Background(), dist_.Url("/r/3"));
  EXPECT_TRUE(three.ok()) << three.error().Message();
  // The hit count proves that the refused chain never reached the envelope.
  int before = dist_.Hits("/downloads/release.json");
  auto four = verifier().Fetch(base::Context::Background(), dist_.Url("/r/4"));
  ASSERT_FALSE(four.ok());
  EXPECT_EQ(four.error().Message(), kUnreachable);
  EXPECT_EQ(dist_.Hits("/downloads/release.json"), before);  // the fourth redirect was not followed

  // Each off-origin target is a live server, so a refusal cannot be mistaken for a connection
  // failure.
  Distribution otherPort;
  otherPort.Serve("/downloads/release.json", "{}");
  httplib::Server plain;
  int plainPort = plain.bind_to_any_port("127.0.0.1");
  // The plain server runs on its own thread; stop must come before join, or the join would wait
  // forever.
  std::thread plainThread([&] { plain.listen_after_bind(); });
  struct Case {
    const char* name;
    std::string location;
  } cases[] = {
      {"another host", "https://localhost:" + std::to_string(dist_.port()) + "/downloads/release.json"},
      {"another port", otherPort.Url("/downloads/release.json")},
      {"plain http", "http://127.0.0.1:" + std::to_string(plainPort) + "/downloads/release.json"},
      {"plain http on the same port", "http://127.0.0.1:" + std::to_string(dist_.port()) + "/downloads/release.json"},
      {"user information", "https://u:p@127.0.0.1:" + std::to_string(dist_.port()) + "/downloads/release.json"},
  };
  for (const auto& c : cases) {
    dist_.Redirect("/away", c.location);
    int hits = dist_.Hits("/downloads/release.json");
    auto got = verifier().Fetch(base::Context::Background(), dist_.Url("/away"));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), kUnreachable) << c.name;
    // Every off-origin redirect fails before any request reaches the target, so the envelope count
    // stays put.
    EXPECT_EQ(dist_.Hits("/downloads/release.json"), hits) << c.name;
  }
  EXPECT_EQ(otherPort.Hits("/downloads/release.json"), 0);
  plain.stop();
  plainThread.join();
}

TEST_F(DistributionTest, DownloadWritesTheVerifiedPackageWithProgress) {
  std::string package = base::TestBytes(200000, 7);
  Envelope e = publish(package, "1.4.0", kKey, -1, base::Sha256Hex(package));
  // Upper-case digests match too; the package comes through a redirect within the origin.
  std::string upper = base::Sha256Hex(package);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto m = ManifestValue("1.4.0", kKey, dist_.Url("/go"), upper, int64_t(package.size()));
  e = key_.Seal(base::json::Encode(m));
  dist_.Redirect("/go", "/files/pkg");

  Verifier v = verifier();
  std::vector<std::pair<int64_t, int64_t>> reports;
  v.Progress = [&](int64_t done, int64_t total) { reports.emplace_back(done, total); };
  // The nested folder does not exist yet; Download creates it.
  std::string dir = tmp_.Join("stage/inner");
  auto path = v.Download(base::Context::Background(), e, "1.3.0", kKey, dir);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  // The file name is "Corvellan-", the version, and the platform key with '/' turned to '-'.
  // Windows gets ".exe".
  EXPECT_EQ(*path, base::JoinPath(dir, "Corvellan-1.4.0-windows-amd64.exe"));
  EXPECT_EQ(base::ReadTestFile(*path), package);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"Corvellan-1.4.0-windows-amd64.exe"});
  // The folder is created with 0700 and the package with 0600.
  EXPECT_EQ(base::Stat(dir)->mode & 0777, 0700u);
  EXPECT_EQ(base::Stat(*path)->mode & 0777, 0600u);
  ASSERT_FALSE(reports.empty());
  // The last report equals the full size, and the counts only grow.
  EXPECT_EQ(reports.back(), std::make_pair(int64_t(package.size()), int64_t(package.size())));
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].first, reports[i - 1].first);

  // Another platform gets a zip; an existing file of that name is replaced.
  m = ManifestValue("1.4.0", "linux/amd64", dist_.Url("/files/pkg"), base::Sha256Hex(package), int64_t(package.size()));
  e = key_.Seal(base::json::Encode(m));
  // A stale file with the final name is overwritten by the verified package.
  base::WriteTestFile(base::JoinPath(dir, "Corvellan-1.4.0-linux-amd64.zip"), "old");
  path = verifier().Download(base::Context::Background(), e, "1.3.0", "linux/amd64", dir);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(base::ReadTestFile(*path), package);
}

TEST_F(DistributionTest, DownloadFailuresLeaveNoTemporaryFile) {
  std::string package = base::TestBytes(100000, 3);
  struct Case {
    const char* name;
    std::string body;  // what the server sends
    std::string sha;   // what the manifest says
    int64_t size;
    std::string want;
  } cases[] = {
      {"one byte longer", package + "x", base::Sha256Hex(package), int64_t(package.size()), kBadPackage},
      {"one byte shorter", package.substr(1), base::Sha256Hex(package), int64_t(package.size()), kBadPackage},
      {"much longer", package + package, base::Sha256Hex(package), int64_t(package.size()), kBadPackage},
      {"wrong digest", package, base::Sha256Hex("other"), int64_t(package.size()), kBadPackage},
      {"wrong size", package, base::Sha256Hex(package), int64_t(package.size()) - 10, kBadPackage},
  };
  for (const auto& c : cases) {
    // A fresh folder per case keeps one case's leftovers from hiding another's.
    base::TempDir dir;
    Envelope e = publish(c.body, "1.4.0", kKey, c.size, c.sha);
    auto got = verifier().Download(base::Context::Background(), e, "1.3.0", kKey, dir.path());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{}) << c.name;
  }
  // A missing package: nothing is created at all.
  Envelope e = publish(package);
  // A 404 is known before any body byte, so the folder is never created; creation waits for a 200
  // reply.
  dist_.Serve("/files/pkg", Distribution::Reply{404, "", ""});
  std::string dir = tmp_.Join("never");
  auto got = verifier().Download(base::Context::Background(), e, "1.3.0", kKey, dir);
  EXPECT_EQ(got.error().Message(), "distribuição respondeu HTTP 404");
  EXPECT_FALSE(base::Exists(dir));
  // A package that goes away in the middle (the context ends): no temporary file either.
  std::string big = base::TestBytes(4 << 20, 5);
  e = publish(big);
  base::Context ctx = base::Context::Background().WithCancel();
  Verifier v = verifier();
  // The 4 MiB package is cancelled after just over 1 MiB has been written. The partial temporary
  // file must be removed.
  v.Progress = [&](int64_t done, int64_t) {
    if (done > (1 << 20)) ctx.Cancel();
  };
  got = v.Download(ctx, e, "1.3.0", kKey, tmp_.Join("cut"));
  EXPECT_EQ(got.error().Message(), kUnreachable);
  EXPECT_EQ(entries(tmp_.Join("cut")), std::vector<std::string>{});
  // A folder that cannot be made is the system's error, unchanged.
  base::WriteTestFile(tmp_.Join("file"), "x");
  e = publish(package);
  // "file" is a regular file, so making "file/sub" fails with ENOTDIR, passed through unchanged.
  got = verifier().Download(base::Context::Background(), e, "1.3.0", kKey, tmp_.Join("file/sub"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Has(ENOTDIR)) << got.error().Message();
}

TEST_F(DistributionTest, DownloadVerifiesFirstAndRefusesOddPlatformKeys) {
  std::string package = "package";
  // A downgrade, validly signed, is refused before any request.
  Envelope old = publish(package, "1.2.0");
  int hits = dist_.Hits("/files/pkg");
  // A validly signed downgrade is refused before the package is requested.
  auto got = verifier().Download(base::Context::Background(), old, "1.3.0", kKey, tmp_.Join("d"));
  EXPECT_EQ(got.error().Message(), kDowngrade);
  // Verify accepts these keys because it only looks them up. Download refuses them because the key
  // must turn into exactly one "os-arch" part of a file name.
  for (const char* key : {"windows/amd64/x", "windows\\amd64", "windows"}) {
    Envelope e = publish(package, "1.4.0", key);
    ASSERT_TRUE(verifier().Verify(e, "1.3.0", key).ok()) << key;
    got = verifier().Download(base::Context::Background(), e, "1.3.0", key, tmp_.Join("d"));
    EXPECT_EQ(got.error().Message(), "plataforma inválida") << key;
  }
  EXPECT_EQ(dist_.Hits("/files/pkg"), hits);
  EXPECT_FALSE(base::Exists(tmp_.Join("d")));
}

// Passes every exchange to the real client and counts the body bytes that reach the caller.
class CountingClient : public base::http::Client {
 public:
  explicit CountingClient(std::shared_ptr<base::http::Client> inner) : inner_(std::move(inner)) {}
  // This counts both ways a body can reach the caller: streamed chunks through a wrapped sink, and
  // the buffered body of a successful reply.
  base::Result<base::http::Response> Do(const base::Context& ctx, const base::http::Request& request) override {
    base::http::Request copy = request;
    // The sink is wrapped only when the caller gave one, so buffered requests stay buffered.
    if (request.sink) {
      copy.sink = [this, sink = request.sink](std::string_view chunk) {
        bytes += int64_t(chunk.size());
        return sink(chunk);
      };
    }
    auto response = inner_->Do(ctx, copy);
    if (response.ok()) bytes += int64_t(response->body.size());
    return response;
  }
  int64_t bytes = 0;

 private:
  std::shared_ptr<base::http::Client> inner_;
};

TEST_F(DistributionTest, BodiesOfOtherRepliesAreNotRead) {
  // An error page or a redirect may carry a body of any length: only the package's own body is read.
  std::string package = "package";
  Envelope e = publish(package);
  std::string big = base::TestBytes(8 << 20, 4);
  // The redirect carries an 8 MiB body. The counted bytes must equal only the package's length,
  // which proves that the redirect body was never read.
  dist_.Serve("/files/pkg", Distribution::Reply{302, big, "/files/real"});
  dist_.Serve("/files/real", package);
  auto counting = std::make_shared<CountingClient>(dist_.Client());
  Verifier v = verifier();
  v.Client = counting;
  auto got = v.Download(base::Context::Background(), e, "1.3.0", kKey, tmp_.Join("d"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(counting->bytes, int64_t(package.size()));

  dist_.Serve("/files/pkg", Distribution::Reply{404, big, ""});
  // The counter is reset so that only the 404 exchange is measured. Its large body must count as
  // zero bytes.
  counting->bytes = 0;
  got = v.Download(base::Context::Background(), e, "1.3.0", kKey, tmp_.Join("d"));
  EXPECT_EQ(got.error().Message(), "distribuição respondeu HTTP 404");
  EXPECT_EQ(counting->bytes, 0);
}
}  // namespace
}  // namespace corvellan::updates
