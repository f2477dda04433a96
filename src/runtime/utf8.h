#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvin::utf8 {

// The text with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed
// subpart, as the Unicode standard recommends).
std::string lossy(std::string_view bytes);

bool is_valid(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view text);

// The last n characters of valid UTF-8 text (all of it when it has fewer).
std::string_view last_chars(std::string_view text, std::size_t n);

}  // namespace tolvin::utf8
