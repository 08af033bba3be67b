#include "project/project_domain/object_identifiers.h"

#include <cstdio>

namespace kestrivan::domain {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint64_t value, int digitCount) {
    for (int shift = (digitCount - 1) * 4; shift >= 0; shift -= 4) {
        out += kHexDigits[(value >> shift) & 0xFU];
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads text[first, first + count) as hexadecimal; false on a non-hex byte.
bool readHexGroup(std::string_view text, std::size_t first, std::size_t count, std::uint64_t& value) {
    value = 0;
    for (std::size_t i = first; i < first + count; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) {
            return false;
        }
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return true;
}

}  // namespace

std::string formatUuid(const Uuid& uuid) {
    std::string text;
    text.reserve(36);
    appendHex(text, uuid.high >> 32, 8);
    text += '-';
    appendHex(text, (uuid.high >> 16) & 0xFFFFU, 4);
    text += '-';
    appendHex(text, uuid.high & 0xFFFFU, 4);
    text += '-';
    appendHex(text, uuid.low >> 48, 4);
    text += '-';
    appendHex(text, uuid.low & 0xFFFFFFFFFFFFULL, 12);
    return text;
}

Uuid parseUuid(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return Uuid{};
    }
    std::uint64_t g1 = 0;
    std::uint64_t g2 = 0;
    std::uint64_t g3 = 0;
    std::uint64_t g4 = 0;
    std::uint64_t g5 = 0;
    // A stray non-hex byte makes the text malformed like a misplaced "-".
    if (!readHexGroup(text, 0, 8, g1) || !readHexGroup(text, 9, 4, g2) || !readHexGroup(text, 14, 4, g3) ||
        !readHexGroup(text, 19, 4, g4) || !readHexGroup(text, 24, 12, g5)) {
        return Uuid{};
    }
    return Uuid{(g1 << 32) | (g2 << 16) | g3, (g4 << 48) | g5};
}

std::string formatUnderscoreOrdinalId(std::string_view prefix, std::uint64_t ordinal) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*s_%010llu", static_cast<int>(prefix.size()), prefix.data(),
                  static_cast<unsigned long long>(ordinal));
    return buffer;
}

std::string formatColonOrdinalId(std::string_view kind, std::uint64_t ordinal) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%.*s:%010llu", static_cast<int>(kind.size()), kind.data(),
                  static_cast<unsigned long long>(ordinal));
    return buffer;
}

}  // namespace kestrivan::domain
