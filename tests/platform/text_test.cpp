// Letter case of texts: ASCII letters change, every other byte stays.
#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace kv {
namespace {

TEST(Text, UpperAndLowerChangeOnlyAsciiLetters) {
  struct Case {
    std::string in, upper, lower;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Asha Rao", "ASHA RAO", "asha rao"},
      {"RED", "RED", "red"},
      {"yellowToken_2", "YELLOWTOKEN_2", "yellowtoken_2"},
      {"+91 98-00 @[`{~", "+91 98-00 @[`{~", "+91 98-00 @[`{~"},  // neighbours of the letter ranges
      {"Zo\u00eb \u00c9mile", "ZO\u00eb \u00c9MILE", "zo\u00eb \u00c9mile"},  // UTF-8 bytes beyond ASCII kept
      {"\u0906\u0936\u093e", "\u0906\u0936\u093e", "\u0906\u0936\u093e"},   // a name in Devanagari
      {std::string("a\0b", 3), std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Upper(c.in), c.upper) << c.in;
    EXPECT_EQ(Lower(c.in), c.lower) << c.in;
  }
}

}  // namespace
}  // namespace kv
