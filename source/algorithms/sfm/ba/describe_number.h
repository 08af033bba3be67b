#pragma once

// Numbers in the describe() texts of bundle adjustment objects: fixed
// notation with six decimals, whatever locale the application installed
// (printf's "%f" would follow LC_NUMERIC).

#include <ios>
#include <locale>
#include <sstream>
#include <string>

namespace kestrivan::algorithms::sfm::ba {

inline std::string describeNumber(double value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed;
    text.precision(6);
    text << value;
    return text.str();
}

}  // namespace kestrivan::algorithms::sfm::ba
