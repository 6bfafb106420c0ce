// Roll/move record maps, their JSON form and the impH hash.
#include <gtest/gtest.h>

#include "match/core/ludo.h"

namespace kv::ludo {
namespace {

TEST(LudoCoreRecords, MapsKeepTheThreeNewestCounters) {
  RecordMap dRl;
  AddRecord(dRl, 1, 4);
  EXPECT_EQ(dRl, (RecordMap{{-1, 0}, {1, 4}}));
  AddRecord(dRl, 2, 6);
  AddRecord(dRl, 3, 1);
  EXPECT_EQ(dRl.size(), 4u);  // 1, 2, 3 and "-1": still under five members
  AddRecord(dRl, 4, 2);
  EXPECT_EQ(dRl, (RecordMap{{-1, 0}, {2, 6}, {3, 1}, {4, 2}}));
  AddRecord(dRl, 5, 5);
  EXPECT_EQ(dRl, (RecordMap{{-1, 0}, {3, 1}, {4, 2}, {5, 5}}));
}

TEST(LudoCoreRecords, ParsesReceivedValues) {
  auto m = ParseRecordMap(R"({"5":3,"6":6,"7":2.0,"-1":1734567890123})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (RecordMap{{5, 3}, {6, 6}, {7, 2}}));
  // The database may hand back small integer keys as a list.
  auto l = ParseRecordMap("[null, 4, 1]");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*l, (RecordMap{{1, 4}, {2, 1}}));
  // Hostile or malformed members are left out; malformed text is refused.
  auto h = ParseRecordMap(R"({"x":1,"3":"six","4":1.5,"08":2,"9":99999999999,"10":4})");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, (RecordMap{{10, 4}}));  // "08" is not a key the app writes
  EXPECT_FALSE(ParseRecordMap("{\"1\":").has_value());
  EXPECT_FALSE(ParseRecordMap("17").has_value());
  RecordMap archive{{1, 6}, {5, 2}};
  MergeRecords(archive, *m);
  EXPECT_EQ(archive, (RecordMap{{1, 6}, {5, 3}, {6, 6}, {7, 2}}));
}

TEST(LudoCoreRecords, ImpHashMatchesIndependentDigest) {
  // Computed with: printf '<text>' | openssl dgst -md5 -binary | base64
  EXPECT_EQ(ImpHash("abcdefghXYZ123", 7), "Nemg+dQyhCbVbTohDpTtXA==");           // "abcdefgh7XYZ123"
  EXPECT_EQ(ImpHash("Kx9Qm2LrTz5Wv8Np1Ys4Hd0Bc3", 42), "1IzJhPhG0lFYtGW/NVduYg==");  // holds a "/"
  EXPECT_EQ(ImpHash("abc", 5), "CLIwNrcmkZwIz+hwOjOQNQ==");  // short id taken whole: "abc5"
  EXPECT_NE(ImpHash("abcdefghXYZ123", 8), ImpHash("abcdefghXYZ123", 7));
}

// The number goes in after the eighth character, never inside a multi-byte one.
TEST(LudoCoreRecords, ImpHashSplitsTheUserIdAfterEightCharacters) {
  struct Case {
    const char* uid;
    int n;
    const char* text;  // what is hashed
    const char* hash;  // printf '<text>' | openssl dgst -md5 -binary | base64
  } cases[] = {
      {"abcdefg\u00e912", 5, "abcdefg\u00e9" "512", "THH8ekcMBLbeMLJJZJzUbw=="},  // two-byte 8th character
      {"ab\u20acdefghXY", 7, "ab\u20acdefgh7XY", "zP8lvfXIWe3WZlh4b/JRNQ=="},     // three-byte 3rd character
      {"\u65e5\u672c\u8a9e\u306e\u30e6\u30fc\u30b6\u30fcID", 3,
       "\u65e5\u672c\u8a9e\u306e\u30e6\u30fc\u30b6\u30fc" "3ID", "pVMMV8x2pYq24cNYKEUSgQ=="},
      {"\u00f1and\u00fa", 9, "\u00f1and\u00fa" "9", "UsmsZH1H5rVEYSX7MuFV/w=="},  // five characters, seven bytes: whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ImpHash(c.uid, c.n), c.hash);
  }
}

}  // namespace
}  // namespace kv::ludo
