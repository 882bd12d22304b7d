#include "internal/base/error.h"

#include <cerrno>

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
  EXPECT_EQ(top.Message(), "estado local inválido: falha ao enviar: connection refused");
  EXPECT_TRUE(top.Has(ECONNREFUSED));
  EXPECT_FALSE(top.Has(ENOENT));
  EXPECT_EQ(top.FindDetail("curl"), 7);
  EXPECT_FALSE(top.FindDetail("tls").has_value());
  EXPECT_EQ(top.Cause().Message(), mid.Message());
}

TEST(ErrorTest, ReplaceHidesTextButKeepsChain) {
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
  Result<int> empty_error = Error();
  EXPECT_FALSE(empty_error.ok());
}

}  // namespace
}  // namespace corvellan::base
