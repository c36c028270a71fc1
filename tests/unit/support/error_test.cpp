#include "support/error.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct Code { int value; };

TEST(Error, FullTextJoinsTheChainOutermostFirst) {
  Error inner("fichier introuvable");
  Error outer = Error("lecture impossible", inner).context("ouverture du dossier");
  EXPECT_EQ(outer.message(), "ouverture du dossier");
  EXPECT_EQ(outer.full(), "ouverture du dossier: lecture impossible: fichier introuvable");
  EXPECT_EQ(Error("seul").full(), "seul");
}

TEST(Error, PayloadIsFoundAnywhereInTheChain) {
  Error e = Error::with("refusé", Code{401}).context("passe").context("moteur");
  ASSERT_NE(e.find<Code>(), nullptr);
  EXPECT_EQ(e.find<Code>()->value, 401);
  EXPECT_EQ(Error("rien").find<Code>(), nullptr);
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> good = 4;
  Result<int> bad = Error("non");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "non");
  Status s;
  EXPECT_TRUE(s.ok());
  Status f = Error("échec");
  EXPECT_EQ(f.error().full(), "échec");
}

}  // namespace
}  // namespace ostrel
