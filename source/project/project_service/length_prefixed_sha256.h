#pragma once

// One SHA-256 over several byte strings that cannot be confused with
// another split of the same bytes: each part is fed as its length in
// decimal, ":" and its bytes.

#include <string>
#include <string_view>
#include <vector>

namespace kestrivan::gui {

// 64 lower-case hexadecimal digits.
std::string sha256OfLengthPrefixedParts(const std::vector<std::string_view>& parts);

} // namespace kestrivan::gui
