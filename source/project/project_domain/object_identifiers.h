#pragma once

// Text forms of the identifiers that tie a project together: the 128-bit
// project UUID and the ordinal identifiers that catalogues hand out to the
// objects they own.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrivan::domain {

// A 128-bit value, more significant word first. Both words 0 (the nil UUID)
// means "no UUID": readers treat it as missing or malformed.
struct Uuid {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    bool isNil() const { return high == 0 && low == 0; }
    bool operator==(const Uuid&) const = default;
};

// 36 bytes: lower-case hexadecimal in 8-4-4-4-12 groups, every digit written.
std::string formatUuid(const Uuid& uuid);

// The value of an 8-4-4-4-12 hexadecimal text (either case); the nil UUID for
// any other text.
Uuid parseUuid(std::string_view text);

// "camgroup_%010llu" / "rig_%010llu": `prefix` is "camgroup" or "rig".
std::string formatUnderscoreOrdinalId(std::string_view prefix, std::uint64_t ordinal);

// "%s:%010llu": `kind` is "marker" or "shape".
std::string formatColonOrdinalId(std::string_view kind, std::uint64_t ordinal);

// Hands out the next free ordinal identifier: formats the counter's value,
// raises the counter by one and tries again while the identifier is taken.
// An ordinal is consumed even when its identifier turns out to be taken, so
// the counter ends one past the ordinal of the identifier returned.
template <typename Format, typename IsTaken>
std::string mintOrdinalId(std::uint64_t& counter, Format&& format, IsTaken&& isTaken) {
    while (true) {
        const std::uint64_t ordinal = counter;
        std::string id = format(ordinal);
        counter = ordinal + 1;
        if (!isTaken(id)) {
            return id;
        }
    }
}

}  // namespace kestrivan::domain
