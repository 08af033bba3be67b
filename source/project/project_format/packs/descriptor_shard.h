#pragma once

// Descriptor shard: the descriptors of one image as a self-describing blob
// (an entry of a descriptor shard archive): a 48-byte "QDDESC" header, then
// n descriptors of d half-precision values each.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrivan::format {

inline constexpr char kDescriptorShardMagic[] = "QDDESC";
inline constexpr std::uint64_t kDescriptorShardHeaderSize = 48;
inline constexpr std::uint16_t kDescriptorShardVersion = 1;
// IEEE 754 half precision, the index document's "fp16".
inline constexpr std::uint32_t kDescriptorScalarFp16 = 1;

struct DescriptorShardContents {
    std::uint32_t imageOrdinal = 0;
    std::uint32_t descriptorCount = 0;
    std::uint32_t dimension = 0;
    // descriptorCount x dimension half-precision bit patterns.
    std::vector<std::uint16_t> descriptors;
};

// 48 + n * d * 2 bytes. `descriptorBytes` must hold at least n * d * 2
// bytes (the first ones are copied); a shorter span, or a size that does
// not fit 64 bits, throws RuntimeAssertError.
[[nodiscard]] std::vector<std::uint8_t> buildDescriptorShard(std::uint32_t imageOrdinal,
                                                             std::span<const std::uint8_t> descriptorBytes,
                                                             std::uint32_t descriptorCount, std::uint32_t dimension);

// The parsed blob, or nothing when it is malformed. Bytes beyond the data
// are ignored.
[[nodiscard]] std::optional<DescriptorShardContents> checkDescriptorShardHeader(const std::uint8_t* bytes,
                                                                                std::size_t length);

}  // namespace kestrivan::format
