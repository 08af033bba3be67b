#include "project/project_format/packs/binary_pack_header.h"

#include "project/project_format/packs/little_endian.h"

#include <algorithm>

namespace kestrivan::format {

QuendrilBinaryHeader makeBinaryPackHeader(std::string_view magic, std::uint16_t majorVersion,
                                          std::uint32_t formatWord) noexcept {
    QuendrilBinaryHeader header;
    const std::size_t letters = std::min(magic.size(), header.magic.size());
    for (std::size_t i = 0; i < letters; ++i) {
        header.magic[i] = static_cast<std::uint8_t>(magic[i]);
    }
    header.majorVersion = majorVersion;
    header.minorVersion = 0;
    header.byteOrderMark = kBinaryPackByteOrderMark;
    header.headerSize = static_cast<std::uint16_t>(kBinaryPackHeaderSize);
    header.formatWord = formatWord;
    return header;
}

void encodeBinaryPackHeader(const QuendrilBinaryHeader& header, std::uint8_t* out) noexcept {
    std::copy(header.magic.begin(), header.magic.end(), out);
    le::storeU16(out + 8, header.majorVersion);
    le::storeU16(out + 10, header.minorVersion);
    le::storeU16(out + 12, header.byteOrderMark);
    le::storeU16(out + 14, header.headerSize);
    le::storeU32(out + 16, header.formatWord);
    le::storeU64(out + 20, header.totalFileSize);
    le::storeU64(out + 28, header.payloadOffset);
    le::storeU64(out + 36, header.payloadSize);
    le::storeU64(out + 44, header.indexOffset);
    le::storeU64(out + 52, header.indexSize);
    std::copy(header.reserved.begin(), header.reserved.end(), out + 60);
}

BinaryPackHeaderBytes encodeBinaryPackHeader(const QuendrilBinaryHeader& header) noexcept {
    BinaryPackHeaderBytes bytes{};
    encodeBinaryPackHeader(header, bytes.data());
    return bytes;
}

QuendrilBinaryHeader decodeBinaryPackHeader(const std::uint8_t* bytes) noexcept {
    QuendrilBinaryHeader header;
    std::copy(bytes, bytes + 8, header.magic.begin());
    header.majorVersion = le::loadU16(bytes + 8);
    header.minorVersion = le::loadU16(bytes + 10);
    header.byteOrderMark = le::loadU16(bytes + 12);
    header.headerSize = le::loadU16(bytes + 14);
    header.formatWord = le::loadU32(bytes + 16);
    header.totalFileSize = le::loadU64(bytes + 20);
    header.payloadOffset = le::loadU64(bytes + 28);
    header.payloadSize = le::loadU64(bytes + 36);
    header.indexOffset = le::loadU64(bytes + 44);
    header.indexSize = le::loadU64(bytes + 52);
    std::copy(bytes + 60, bytes + kBinaryPackHeaderSize, header.reserved.begin());
    return header;
}

bool binaryPackMagicIs(const QuendrilBinaryHeader& header, std::string_view magic) noexcept {
    if (magic.size() > header.magic.size()) {
        return false;
    }
    for (std::size_t i = 0; i < header.magic.size(); ++i) {
        const std::uint8_t expected = i < magic.size() ? static_cast<std::uint8_t>(magic[i]) : 0U;
        if (header.magic[i] != expected) {
            return false;
        }
    }
    return true;
}

}  // namespace kestrivan::format
