#pragma once
// Whole numbers read from JSON that comes from outside our code: database records and
// configuration, answers of the server functions, settings files. A writer may hand back
// an integer in any numeric form (7, 7.0, an unsigned 7), so every reader of a whole
// number goes through here and a value that is not one gets a clear "no".
//
//   WholeNumber(v)        a signed integer; an unsigned one up to INT64_MAX; a finite
//                         double without fraction inside int64's range. Everything else
//                         is none: bool, string, null, object, array, NaN, infinity,
//                         fractions, numbers beyond int64.
//   WholeInt(v)           the same, within int's range.
//   WholeNumberOrText(v)  WholeNumber, or a string holding a whole number in decimal
//                         ("40", "-3"; no sign "+", no spaces, no fraction), for the
//                         values our configuration writes as text (the update rule's
//                         build numbers) and the readers that have always taken both.
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace kv {

std::optional<int64_t> WholeNumber(const nlohmann::json& v);
std::optional<int> WholeInt(const nlohmann::json& v);
std::optional<int64_t> WholeNumberOrText(const nlohmann::json& v);

}  // namespace kv
