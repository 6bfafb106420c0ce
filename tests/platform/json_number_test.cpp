// The one reader of whole numbers in JSON: which forms count as a whole number, and where
// the int64 and int ranges end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_number.h"

namespace kv {
namespace {

using nlohmann::json;

// The table uses both limits as inputs and as expected answers. kMin has no positive counterpart
// in int64, since its magnitude is one more than kMax.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// One input with the answer wanted from each of the three readers. An empty optional means the
// reader must refuse the value, so a refusal is never confused with a real 0.
struct Case {
  std::string what;
  json value;
  std::optional<int64_t> whole;  // WholeNumber
  // Empty also for a whole number that fits int64 but not int: 2147483648 has a value in whole and
  // none here.
  std::optional<int> small;      // WholeInt
  // Equals whole for every row that is not text. For text it is the one filled field: "40" gives
  // 40 here while whole and small stay empty.
  std::optional<int64_t> text;   // WholeNumberOrText
};

// Near 2^63 neighbouring doubles below it are 1024 apart, so 2^63 - 1 has no double of its own.
// The largest one in range is 9223372036854774784 and the next is 2^63, which must be refused; a
// bound written as the double of kMax would round up to 2^63 and let it through. -2^63 is exact as
// a double and equals kMin, so it is accepted.
std::vector<Case> Cases() {
  // A json built from NaN or infinity still holds a float in memory; only dump() writes it as
  // null. These rows therefore test the floating-point path, not the null row's path.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The C++ type of the argument picks how json stores the number: json(7) is signed,
  // json(uint64_t{42}) unsigned and json(7.0) floating. Each kind needs its own range check; kMax
  // + 1 held as unsigned would turn into kMin if it were simply cast to int64.
  return {
      {"zero", json(0), 0, 0, 0},
      {"positive", json(7), 7, 7, 7},
      {"negative", json(-7), -7, -7, -7},
      {"int64 max", json(kMax), kMax, std::nullopt, kMax},
      {"int64 min", json(kMin), kMin, std::nullopt, kMin},
      {"unsigned small", json(uint64_t{42}), 42, 42, 42},
      {"unsigned at int64 max", json(static_cast<uint64_t>(kMax)), kMax, std::nullopt, kMax},
      {"unsigned past int64 max", json(static_cast<uint64_t>(kMax) + 1), std::nullopt, std::nullopt, std::nullopt},
      {"unsigned max", json(std::numeric_limits<uint64_t>::max()), std::nullopt, std::nullopt, std::nullopt},
      {"whole double", json(7.0), 7, 7, 7},
      {"negative zero", json(-0.0), 0, 0, 0},
      {"negative whole double", json(-12.0), -12, -12, -12},
      {"fraction", json(7.5), std::nullopt, std::nullopt, std::nullopt},
      {"negative fraction", json(-0.5), std::nullopt, std::nullopt, std::nullopt},
      {"tiny fraction", json(1e-300), std::nullopt, std::nullopt, std::nullopt},
      {"largest double below 2^63", json(9223372036854774784.0), 9223372036854774784, std::nullopt, 9223372036854774784},
      {"2^63 as double", json(9223372036854775808.0), std::nullopt, std::nullopt, std::nullopt},
      {"-2^63 as double", json(-9223372036854775808.0), kMin, std::nullopt, kMin},
      {"huge double", json(1e300), std::nullopt, std::nullopt, std::nullopt},
      {"huge negative double", json(-1e300), std::nullopt, std::nullopt, std::nullopt},
      {"NaN", json(nan), std::nullopt, std::nullopt, std::nullopt},
      {"infinity", json(inf), std::nullopt, std::nullopt, std::nullopt},
      {"minus infinity", json(-inf), std::nullopt, std::nullopt, std::nullopt},
      {"int max", json(2147483647), 2147483647, 2147483647, 2147483647},
      {"past int max", json(2147483648LL), 2147483648LL, std::nullopt, 2147483648LL},
      {"int min", json(-2147483648LL), -2147483648LL, std::numeric_limits<int>::min(), -2147483648LL},
      {"below int min", json(-2147483649LL), -2147483649LL, std::nullopt, -2147483649LL},
      {"int max as double", json(2147483647.0), 2147483647, 2147483647, 2147483647},
      {"true", json(true), std::nullopt, std::nullopt, std::nullopt},
      {"false", json(false), std::nullopt, std::nullopt, std::nullopt},
      {"null", json(), std::nullopt, std::nullopt, std::nullopt},
      {"object", json{{"n", 1}}, std::nullopt, std::nullopt, std::nullopt},
      {"array", json::array({1}), std::nullopt, std::nullopt, std::nullopt},
      // Text: only WholeNumberOrText reads it, and only plain decimal digits.
      {"digits", json("40"), std::nullopt, std::nullopt, 40},
      {"negative digits", json("-3"), std::nullopt, std::nullopt, -3},
      {"leading zeros", json("007"), std::nullopt, std::nullopt, 7},
      {"int64 max as text", json("9223372036854775807"), std::nullopt, std::nullopt, kMax},
      {"past int64 as text", json("9223372036854775808"), std::nullopt, std::nullopt, std::nullopt},
      {"empty text", json(""), std::nullopt, std::nullopt, std::nullopt},
      {"plus sign", json("+4"), std::nullopt, std::nullopt, std::nullopt},
      {"leading space", json(" 4"), std::nullopt, std::nullopt, std::nullopt},
      {"trailing space", json("4 "), std::nullopt, std::nullopt, std::nullopt},
      {"fraction as text", json("4.0"), std::nullopt, std::nullopt, std::nullopt},
      {"hex", json("0x10"), std::nullopt, std::nullopt, std::nullopt},
      {"words", json("lots"), std::nullopt, std::nullopt, std::nullopt},
      {"only a sign", json("-"), std::nullopt, std::nullopt, std::nullopt},
  };
}

// The checks are EXPECT, so one wrong row does not hide the rows after it, and the streamed name
// and dump tell which row failed.
TEST(JsonNumber, WholeNumbersInEveryFormAndNothingElse) {
  for (const Case& c : Cases()) {
    EXPECT_EQ(WholeNumber(c.value), c.whole) << c.what << ": " << c.value.dump();
    EXPECT_EQ(WholeInt(c.value), c.small) << c.what << ": " << c.value.dump();
    EXPECT_EQ(WholeNumberOrText(c.value), c.text) << c.what << ": " << c.value.dump();
  }
}

// The values as the database hands them back: parsed from their JSON text.
TEST(JsonNumber, ParsedTextKeepsTheSameAnswers) {
  // Here the parser, not a C++ type, picks the storage: "12" becomes an integer, while "12.0" and
  // "1.2e1" become doubles that must still read as 12.
  struct Parsed {
    const char* text;
    std::optional<int64_t> whole;
  };
  // 18446744073709551615 still fits the parser's unsigned type and is refused only for being past
  // int64. 1e19 arrives as a double above 2^63, about 9.22e18, and the quoted "12" is a string,
  // which WholeNumber does not read.
  for (const Parsed& p : {Parsed{"12", 12}, Parsed{"12.0", 12}, Parsed{"1.2e1", 12}, Parsed{"12.25", std::nullopt},
                          Parsed{"18446744073709551615", std::nullopt}, Parsed{"-9223372036854775808", kMin},
                          Parsed{"1e19", std::nullopt}, Parsed{"\"12\"", std::nullopt}}) {
    EXPECT_EQ(WholeNumber(json::parse(p.text)), p.whole) << p.text;
  }
}

}  // namespace
}  // namespace kv
