#include "project/project_service/length_prefixed_sha256.h"

#include "project/project_fs/sha256.h"

namespace kestrivan::gui {

std::string sha256OfLengthPrefixedParts(const std::vector<std::string_view>& parts)
{
    fs::Sha256 hash;
    for (const auto part : parts) {
        const std::string prefix = std::to_string(part.size()) + ":";
        hash.update(prefix.data(), prefix.size());
        hash.update(part.data(), part.size());
    }
    return hash.finalizeHex();
}

} // namespace kestrivan::gui
