#pragma once

// Index and digit rules of the renderer's stable 4-bit radix sort of 32-bit
// (key, value) pairs. One pass with shift s runs five kernels over blocks of
// 1024 keys (256 threads, 4 keys each):
//   count     d_counts[d * numBlocks + b] = keys of block b with digit d
//   reduce    d_reduced[d * R + j] = sum of d_counts over blocks 1024 j ..
//   scan      exclusive prefix over the 16 R reduced entries (digit-major)
//   scan-add  d_counts becomes the output start of digit d in block b
//   scatter   each block sorts batches of 256 pairs by digit in shared
//             memory (two stable 2-bit split steps) and writes them out
// Every step keeps the input order of equal digits, so passes from the low
// digit upward sort stably by the whole key. 0xFFFFFFFF is the filler of
// partial batches and is never a valid key.

#include <cstdint>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_host_device.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels {

inline constexpr std::uint32_t kRadixThreads = 256;
inline constexpr std::uint32_t kRadixKeysPerThread = 4;
inline constexpr std::uint32_t kRadixKeysPerBlock = kRadixThreads * kRadixKeysPerThread;
inline constexpr std::uint32_t kRadixDigits = 16;
inline constexpr std::uint32_t kRadixBitsPerPass = 4;
inline constexpr std::uint32_t kRadixMaximumPasses = 8;
inline constexpr std::uint32_t kRadixFillerKey = 0xFFFFFFFFU;
// Shared memory of the scatter kernel: 256 keys, 256 values, 256 split
// words, 16 starts, 16 batch counts, 16 batch prefixes and one word.
inline constexpr std::uint32_t kRadixScatterSharedBytes = 4196;

KESTRIVAN_SPLAT_HD std::uint32_t radixDigit(std::uint32_t key, std::uint32_t shift) {
    return (key >> shift) & 15U;
}

// Blocks of 1024 keys of one pass, and groups of 1024 blocks of the reduce.
KESTRIVAN_SPLAT_HD std::uint32_t radixBlockCount(std::uint32_t n) {
    return (n + kRadixKeysPerBlock - 1U) / kRadixKeysPerBlock;
}

KESTRIVAN_SPLAT_HD std::uint32_t radixReduceGroupCount(std::uint32_t blocks) {
    return (blocks + kRadixKeysPerBlock - 1U) / kRadixKeysPerBlock;
}

// Key index of thread t's r-th key in the count kernel of block b.
KESTRIVAN_SPLAT_HD std::uint32_t radixCountKeyIndex(std::uint32_t block, std::uint32_t t, std::uint32_t r) {
    return block * kRadixKeysPerBlock + t + kRadixThreads * r;
}

// Passes that cover every set bit of the largest key value: ceil(b / 4) with
// b the bit length of the value (at least one pass).
KESTRIVAN_SPLAT_HD std::uint32_t radixPassesForBitLength(std::uint32_t largest) {
    std::uint32_t bits = 0;
    while (bits < 32U && (largest >> bits) != 0U) {
        ++bits;
    }
    const std::uint32_t passes = (bits + kRadixBitsPerPass - 1U) / kRadixBitsPerPass;
    return passes == 0U ? 1U : passes;
}

// One 2-bit split step of the scatter: each key contributes 1 << (8 v) for
// its 2-bit value v = (digit >> step_shift) & 3, so four counters travel in
// one word through a block scan.
KESTRIVAN_SPLAT_HD std::uint32_t splitValue(std::uint32_t digit, std::uint32_t step_shift) {
    return (digit >> step_shift) & 3U;
}

KESTRIVAN_SPLAT_HD std::uint32_t splitFlag(std::uint32_t value) {
    return 1U << (8U * value);
}

// New local position of a key of 2-bit value v: the keys of smaller values
// (block total times 0x01010100 puts each value's exclusive start in its own
// lane) plus the keys of value v before it (its exclusive scan word). A lane
// can only overflow when all 256 keys share one value, and then no key needs
// the lanes above it.
KESTRIVAN_SPLAT_HD std::uint32_t splitDestination(std::uint32_t value, std::uint32_t exclusive_word,
                                                  std::uint32_t total_word) {
    const std::uint32_t starts = total_word * 0x01010100U;
    const std::uint32_t start = (starts >> (8U * value)) & 0xFFU;
    return start + ((exclusive_word >> (8U * value)) & 0xFFU);
}

// Output position of the batch key at local position t (after the in-block
// sort) with digit d: the block's start of d plus its rank among the batch's
// keys of digit d.
KESTRIVAN_SPLAT_HD std::uint32_t scatterDestination(std::uint32_t digit_start, std::uint32_t t,
                                                    std::uint32_t keys_with_smaller_digit) {
    return digit_start + t - keys_with_smaller_digit;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels
