#pragma once
// Letter case of texts the screens show or compare (names in capitals, colour words in
// lower case, header names). ASCII only, whatever the process locale: the letters a-z and
// A-Z change, every other byte (digits, punctuation, the bytes of a UTF-8 character beyond
// ASCII) stays as it is, so a name in another script comes back unchanged.
#include <string>
#include <string_view>

namespace kv {

std::string Upper(std::string_view text);
std::string Lower(std::string_view text);

}  // namespace kv
