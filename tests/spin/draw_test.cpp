// The keyed generator as documented for outside checkers, the commitment, and a dice
// list checked against its revealed seed.
#include "spin/draw.h"

#include <gtest/gtest.h>

namespace kv::spin {
namespace {

const std::string kSeed = std::string("0123456789abcdef") + "0123456789abcdef" + "0123456789abcdef" + "0123456789abcdef";

TEST(Draw, CommitmentIsTheSha256OfTheSeedText) {
  EXPECT_EQ(Commitment("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Commitment(kSeed), "a8ae6e6ee929abea3afcfc5258c8ccd6f85273e0d4626d26c7279f3250f77c8e");
  EXPECT_TRUE(SeedMatches(kSeed, Commitment(kSeed)));
  EXPECT_FALSE(SeedMatches("abc", Commitment("abc")));  // not a seed's form
  EXPECT_FALSE(SeedMatches(NewSeed(), Commitment(kSeed)));
}

TEST(Draw, NewSeedsAreHexAndDiffer) {
  std::string a = NewSeed(), b = NewSeed();
  EXPECT_TRUE(IsSeed(a));
  EXPECT_TRUE(IsSeed(b));
  EXPECT_NE(a, b);
}

// Faces computed by an independent implementation of the documented generator
// (HMAC-SHA256 blocks, big-endian words, rejection below the largest multiple of 6).
TEST(Draw, DiceFacesFollowTheDocumentedGenerator) {
  EXPECT_EQ(DiceFaces(kSeed, 0, 0, 8), (std::vector<int>{5, 3, 2, 4, 4, 4, 6, 6}));
  EXPECT_EQ(DiceFaces(kSeed, 1, 0, 8), (std::vector<int>{1, 1, 1, 3, 6, 6, 3, 1}));
  // A chunk starting anywhere gives the same faces as the whole list.
  EXPECT_EQ(DiceFaces(kSeed, 0, 3, 4), (std::vector<int>{4, 4, 4, 6}));
}

TEST(Draw, FacesCoverOneToSixEvenly) {
  std::string seed = NewSeed();
  int count[7] = {};
  for (int f : DiceFaces(seed, 0, 0, 6000)) {
    ASSERT_GE(f, 1);
    ASSERT_LE(f, 6);
    ++count[f];
  }
  for (int f = 1; f <= 6; ++f) EXPECT_GT(count[f], 800) << f;
}

TEST(Draw, AListAsPlayedVerifiesAndOneTamperedFaceDoesNot) {
  std::string seed = NewSeed(), commitment = Commitment(seed);
  std::vector<int> played = DiceFaces(seed, 1, 0, 37);
  EXPECT_TRUE(VerifyDice(commitment, seed, 1, played).ok);

  std::vector<int> tampered = played;
  tampered[20] = tampered[20] % 6 + 1;
  DiceCheck c = VerifyDice(commitment, seed, 1, tampered);
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.problem.find("face 20 "), std::string::npos) << c.problem;

  EXPECT_FALSE(VerifyDice(commitment, seed, 0, played).ok);           // the other seat flag's list
  EXPECT_FALSE(VerifyDice(commitment, NewSeed(), 1, played).ok);      // another seed
  EXPECT_FALSE(VerifyDice(commitment, "not a seed", 1, played).ok);
}

}  // namespace
}  // namespace kv::spin
