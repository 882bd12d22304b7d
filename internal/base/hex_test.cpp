/*
 * Tests the hex helpers together with the digest and random helpers. It covers known encodings and
 * decodings, fixed digest values, streamed and repeated use of one Digest, a Digest moved over
 * another, and the length and lower-case form of random output.
 */
#include "internal/base/crypto.h"
#include "internal/base/hex.h"

#include <gtest/gtest.h>

namespace corvellan::base {
namespace {

TEST(HexTest, EncodeDecode) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  // An odd length and a non-digit each make decoding fail.
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
  EXPECT_TRUE(IsHex("ABcd", 2));
  EXPECT_FALSE(IsHex("ABcd", 3));
  // IsLowerHex refuses upper-case letters even at the right length.
  EXPECT_FALSE(IsLowerHex("ABcd", 4));
  EXPECT_TRUE(IsLowerHex("09af", 4));
}

TEST(DigestTest, KnownValuesAndStreaming) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  Digest d(Digest::Algorithm::kSha256);
  d.Update("a");
  d.Update("bc");
  EXPECT_EQ(d.FinishHex(), Sha256Hex("abc"));
  // The test expects FinishHex to start the digest over, so a fresh "abc" gives the one-shot value
  // again.
  d.Update("abc");
  EXPECT_EQ(d.FinishHex(), Sha256Hex("abc"));
  // Moving one digest over another frees the replaced one (the sanitizer build would report a leak).
  Digest other(Digest::Algorithm::kMd5);
  other = std::move(d);
  other.Update("abc");
  EXPECT_EQ(other.FinishHex(), Sha256Hex("abc"));
}

TEST(RandomTest, Lengths) {
  EXPECT_EQ(RandomBytes(24).size(), 24u);
  // Two separate 24-byte draws are expected to differ and each to come out as 48 lower-case hex
  // characters.
  std::string a = RandomHex(24), b = RandomHex(24);
  EXPECT_TRUE(IsLowerHex(a, 48));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvellan::base
