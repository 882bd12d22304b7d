/*
 * Tests Error and Result: empty errors count as success, and Wrap and Replace build their messages
 * while keeping the chain's numbers, tags and details. It also checks that system texts are
 * lowercased, that tags match by identity rather than text, and that Result stops the program when
 * the value of an error is read.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace corvellan::base {
namespace {

TEST(ErrorTest, EmptyIsSuccess) {
  Error err;
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(err);
  EXPECT_EQ(err.Message(), "");
  EXPECT_FALSE(err.Has(Tag::kCanceled));
  EXPECT_FALSE(err.Has(0));
}

TEST(ErrorTest, WrapKeepsCauseAndItsFacts) {
  Error root = Error::Sys(ECONNREFUSED).WithDetail("curl", 7);
  Error mid = Error::Wrap("falha ao enviar", root);
  Error top = Error::Wrap("estado local inválido", mid);
  // Each Wrap puts its text and ": " before the full text of the link below.
  EXPECT_EQ(top.Message(), "estado local inválido: falha ao enviar: connection refused");
  EXPECT_TRUE(top.Has(ECONNREFUSED));
  EXPECT_FALSE(top.Has(ENOENT));
  // The detail sits two links down, on root, and is still found from top.
  EXPECT_EQ(top.FindDetail("curl"), 7);
  EXPECT_FALSE(top.FindDetail("tls").has_value());
  EXPECT_EQ(top.Cause().Message(), mid.Message());
}

TEST(ErrorTest, ReplaceHidesTextButKeepsChain) {
  // Replace leaves the cause's text out of the message, yet keeps the cause for tag searches.
  Error top = Error::Replace("identificador inválido", Error::Canceled());
  EXPECT_EQ(top.Message(), "identificador inválido");
  EXPECT_TRUE(top.Has(Tag::kCanceled));
}

TEST(ErrorTest, SystemTextsAreLowerCase) {
  EXPECT_EQ(Error::Sys(EEXIST).Message(), "file exists");
  Error path = Error::Path("open", "/x/y", ENOENT);
  EXPECT_EQ(path.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(path.Has(Tag::kNotExist));
  EXPECT_EQ(path.Errno(), ENOENT);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error::New("não");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "não");
  // An empty error given to Result becomes an internal error, so the result still reads as failed.
  Result<int> emptyError = Error();
  EXPECT_FALSE(emptyError.ok());
}

// A tag declared outside base, as a package declares its own conditions.
inline constexpr Tag::Name kOwnName{"own condition"};
inline constexpr Tag kOwn{kOwnName};
// Same text, different declaration: a separate tag.
inline constexpr Tag::Name kSameTextName{"own condition"};
inline constexpr Tag kSameText{kSameTextName};

TEST(ErrorTest, PackageTagsAreFoundInTheChainAndKeptApart) {
  Error top = Error::Wrap("falha", Error::Tagged(kOwn, "mudou"));
  EXPECT_TRUE(top.Has(kOwn));
  EXPECT_FALSE(top.Has(kSameText)) << "a tag is its declaration, not its text";
  EXPECT_EQ(top.Cause().OwnTag(), kOwn);
  EXPECT_STREQ(kOwn.Text(), "own condition");
}

TEST(ResultDeathTest, ValueOfAnErrorStopsTheProgramWithTheError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<int> bad = Error::New("sem valor aqui");
  EXPECT_DEATH((void)bad.value(), "sem valor aqui");
  EXPECT_DEATH((void)*bad, "sem valor aqui");
  const Result<std::string> cbad = Error::New("nada");
  EXPECT_DEATH((void)cbad->size(), "nada");
  // The rvalue value() overload checks before it moves, so a failed temporary stops the program
  // too.
  EXPECT_DEATH((void)Result<std::string>(Error::New("temporário")).value(), "temporário");
}

TEST(ResultTest, TemporaryGivesItsValueAway) {
  // The temporary's value() moves the string out, so moved still holds it after the result is
  // gone.
  std::string moved = Result<std::string>(std::string("valor")).value();
  EXPECT_EQ(moved, "valor");
}

}  // namespace
}  // namespace corvellan::base
