#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvin {

// The on-site line of the tray, for a non-empty list of venue names (an empty list gives "").
std::string status_on_site_at(const std::vector<std::string_view>& names);

// A string in its debug form: double-quoted, with quotes, backslashes and control characters
// escaped.
std::string debug_quote(std::string_view text);

}  // namespace tolvin
