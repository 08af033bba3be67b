#include "project/project_fs/sha256.h"

#include "base/rassert/rassert.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KESTRIVAN_SHA256_X86 1
#else
#define KESTRIVAN_SHA256_X86 0
#endif

namespace kestrivan::fs {
namespace {

// FIPS 180-4 round constants, shared by both back ends.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98U, 0x71374491U, 0xb5c0fbcfU, 0xe9b5dba5U, 0x3956c25bU, 0x59f111f1U, 0x923f82a4U, 0xab1c5ed5U,
    0xd807aa98U, 0x12835b01U, 0x243185beU, 0x550c7dc3U, 0x72be5d74U, 0x80deb1feU, 0x9bdc06a7U, 0xc19bf174U,
    0xe49b69c1U, 0xefbe4786U, 0x0fc19dc6U, 0x240ca1ccU, 0x2de92c6fU, 0x4a7484aaU, 0x5cb0a9dcU, 0x76f988daU,
    0x983e5152U, 0xa831c66dU, 0xb00327c8U, 0xbf597fc7U, 0xc6e00bf3U, 0xd5a79147U, 0x06ca6351U, 0x14292967U,
    0x27b70a85U, 0x2e1b2138U, 0x4d2c6dfcU, 0x53380d13U, 0x650a7354U, 0x766a0abbU, 0x81c2c92eU, 0x92722c85U,
    0xa2bfe8a1U, 0xa81a664bU, 0xc24b8b70U, 0xc76c51a3U, 0xd192e819U, 0xd6990624U, 0xf40e3585U, 0x106aa070U,
    0x19a4c116U, 0x1e376c08U, 0x2748774cU, 0x34b0bcb5U, 0x391c0cb3U, 0x4ed8aa4aU, 0x5b9cca4fU, 0x682e6ff3U,
    0x748f82eeU, 0x78a5636fU, 0x84c87814U, 0x8cc70208U, 0x90befffaU, 0xa4506cebU, 0xbef9a3f7U, 0xc67178f2U,
};

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667U, 0xbb67ae85U, 0x3c6ef372U, 0xa54ff53aU, 0x510e527fU, 0x9b05688cU, 0x1f83d9abU, 0x5be0cd19U,
};

std::uint32_t loadBigEndian(const std::uint8_t* bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

std::uint32_t bigSigma0(std::uint32_t x)
{
    return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}
std::uint32_t bigSigma1(std::uint32_t x)
{
    return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}
std::uint32_t smallSigma0(std::uint32_t x)
{
    return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3);
}
std::uint32_t smallSigma1(std::uint32_t x)
{
    return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10);
}

// One round with the eight working variables given in their current roles,
// so that an unrolled sequence rotates names instead of moving values.
inline void round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e,
                  std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t k, std::uint32_t w)
{
    // Ch and Maj in their shorter equivalent forms.
    const std::uint32_t t1 = h + bigSigma1(e) + (g ^ (e & (f ^ g))) + k + w;
    const std::uint32_t t2 = bigSigma0(a) + ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
}

void compressPortable(std::uint32_t* state, const std::uint8_t* block)
{
    // The schedule lives in a 16-word window: W[t] replaces W[t-16].
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
        w[i] = loadBigEndian(block + 4 * i);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 8
    for (int t = 0; t < 64; t += 8) {
        if (t >= 16) {
#pragma GCC unroll 8
            for (int i = t; i < t + 8; ++i) {
                w[i & 15] += smallSigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] + smallSigma0(w[(i - 15) & 15]);
            }
        }
        round(a, b, c, d, e, f, g, h, kRound[t + 0], w[(t + 0) & 15]);
        round(h, a, b, c, d, e, f, g, kRound[t + 1], w[(t + 1) & 15]);
        round(g, h, a, b, c, d, e, f, kRound[t + 2], w[(t + 2) & 15]);
        round(f, g, h, a, b, c, d, e, kRound[t + 3], w[(t + 3) & 15]);
        round(e, f, g, h, a, b, c, d, kRound[t + 4], w[(t + 4) & 15]);
        round(d, e, f, g, h, a, b, c, kRound[t + 5], w[(t + 5) & 15]);
        round(c, d, e, f, g, h, a, b, kRound[t + 6], w[(t + 6) & 15]);
        round(b, c, d, e, f, g, h, a, kRound[t + 7], w[(t + 7) & 15]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#if KESTRIVAN_SHA256_X86

#define KESTRIVAN_SHA_TARGET __attribute__((target("sha,ssse3,sse2")))

// 64 rounds over one block. The round instruction keeps the eight words as
// ABEF and CDGH (A in the highest lane).
KESTRIVAN_SHA_TARGET inline __attribute__((always_inline)) void roundsX86(__m128i& abef, __m128i& cdgh,
                                                                          const std::uint8_t* block)
{
    const __m128i wordByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    const __m128i savedAbef = abef;
    const __m128i savedCdgh = cdgh;

    __m128i words[4];
    for (int i = 0; i < 4; ++i) {
        words[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), wordByteSwap);
    }

#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
        __m128i w;
        if (group < 4) {
            w = words[group];
        } else {
            // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
            const __m128i& oldest = words[group % 4];
            const __m128i& second = words[(group + 1) % 4];
            const __m128i& third = words[(group + 2) % 4];
            const __m128i& newest = words[(group + 3) % 4];
            __m128i partial = _mm_sha256msg1_epu32(oldest, second);
            partial = _mm_add_epi32(partial, _mm_alignr_epi8(newest, third, 4));
            w = _mm_sha256msg2_epu32(partial, newest);
            words[group % 4] = w;
        }
        __m128i message = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * group)));
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
        message = _mm_shuffle_epi32(message, 0x0E);
        abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
    }

    abef = _mm_add_epi32(abef, savedAbef);
    cdgh = _mm_add_epi32(cdgh, savedCdgh);
}

// Compresses `count` consecutive blocks of `source`, each copied into
// `block` first, keeping the state in the round instruction's layout from
// the first block to the last.
KESTRIVAN_SHA_TARGET void compressX86(std::uint32_t* state, std::uint8_t* block, const std::uint8_t* source,
                                      std::size_t count)
{
    const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
    __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);
    __m128i cdgh = _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(badc), _mm_castsi128_pd(hgfe)));

    for (std::size_t n = 0; n < count; ++n) {
        if (source != nullptr) {
            std::memcpy(block, source + 64 * n, 64);
        }
        roundsX86(abef, cdgh, block);
    }

    const __m128i abfe = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i ghcd = _mm_shuffle_epi32(cdgh, 0xB1);
    const __m128i outAbcd = _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(ghcd), _mm_castsi128_pd(abfe)));
    const __m128i outEfgh = _mm_alignr_epi8(ghcd, abfe, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), outAbcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), outEfgh);
}

detail::CpuidRegisters nativeCpuid(std::uint32_t leaf, std::uint32_t subleaf)
{
    detail::CpuidRegisters r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

#endif

bool probedOnce()
{
#if KESTRIVAN_SHA256_X86
    static const bool supported = detail::sha256ExtensionsFromCpuid(&nativeCpuid);
    return supported;
#else
    return false;
#endif
}

std::atomic<bool> g_hiddenForTesting{false};

Sha256::Backend resolve(Sha256::Backend backend)
{
    if (backend == Sha256::Backend::Automatic) {
        return cpuSupportsSha256Extensions() ? Sha256::Backend::X86ShaSsse3 : Sha256::Backend::Portable;
    }
    return backend;
}

} // namespace

namespace detail {

bool sha256ExtensionsFromCpuid(CpuidQuery cpuid)
{
    if (cpuid(0, 0).eax == 0) {
        return false;
    }
    const CpuidRegisters features = cpuid(1, 0);
    const bool ssse3 = (features.ecx >> 9) & 1U;
    const bool sse2 = (features.edx >> 26) & 1U;
    if (!ssse3 || !sse2) {
        return false;
    }
    if (cpuid(0, 0).eax < 7) {
        return false;
    }
    return (cpuid(7, 0).ebx >> 29) & 1U;
}

void hideSha256ExtensionsForTesting(bool hidden)
{
    g_hiddenForTesting.store(hidden, std::memory_order_relaxed);
}

} // namespace detail

bool cpuSupportsSha256Extensions()
{
    return probedOnce() && !g_hiddenForTesting.load(std::memory_order_relaxed);
}

bool Sha256::isBackendAvailable(Backend backend)
{
    switch (backend) {
    case Backend::Automatic:
    case Backend::Portable:
        return true;
    case Backend::X86ShaSsse3:
        return cpuSupportsSha256Extensions();
    }
    return false;
}

Sha256::Sha256() : Sha256(Backend::Automatic) {}

Sha256::Sha256(Backend backend) : state_(kInitialState)
{
    RASSERT(isBackendAvailable(backend), "SHA-256 requested backend is unsupported or invalid");
    backend_ = static_cast<std::int32_t>(resolve(backend));
}

void Sha256::compress(const std::uint8_t* source, std::size_t count)
{
#if KESTRIVAN_SHA256_X86
    if (backend_ == static_cast<std::int32_t>(Backend::X86ShaSsse3)) {
        compressX86(state_.data(), block_.data(), source, count);
        return;
    }
#endif
    for (std::size_t n = 0; n < count; ++n) {
        if (source != nullptr) {
            std::memcpy(block_.data(), source + 64 * n, 64);
        }
        compressPortable(state_.data(), block_.data());
    }
}

void Sha256::update(const void* data, std::size_t size)
{
    RASSERT(blockPos_ < block_.size() && !finalized_, "SHA-256 update requires an unfinished, bounded block");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t remaining = size;
    while (remaining > 0) {
        if (blockPos_ == 0 && remaining >= block_.size()) {
            // Whole blocks still go through block_, but in one call, so the
            // hardware back end keeps its state in registers between them.
            const std::size_t blocks = remaining / block_.size();
            compress(bytes, blocks);
            bytes += blocks * block_.size();
            remaining -= blocks * block_.size();
            continue;
        }
        const std::size_t take = std::min<std::size_t>(remaining, block_.size() - blockPos_);
        std::memcpy(block_.data() + blockPos_, bytes, take);
        blockPos_ += take;
        bytes += take;
        remaining -= take;
        if (blockPos_ == block_.size()) {
            compress(nullptr, 1);
            blockPos_ = 0;
        }
    }
    bitLength_ += static_cast<std::uint64_t>(size) * 8U;
}

std::string Sha256::finalizeHex()
{
    if (!finalized_) {
        const std::uint64_t length = bitLength_;
        block_[blockPos_++] = 0x80;
        while (blockPos_ != 56) {
            if (blockPos_ == block_.size()) {
                compress(nullptr, 1);
                blockPos_ = 0;
                continue;
            }
            block_[blockPos_++] = 0;
        }
        for (int shift = 56; shift >= 0; shift -= 8) {
            block_[blockPos_++] = static_cast<std::uint8_t>(length >> shift);
        }
        compress(nullptr, 1);
        finalized_ = true;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t word = 0; word < state_.size(); ++word) {
        for (int digit = 0; digit < 8; ++digit) {
            text[word * 8 + static_cast<std::size_t>(digit)] = kHex[(state_[word] >> (28 - 4 * digit)) & 0xFU];
        }
    }
    return text;
}

const char* Sha256::backendName() const noexcept
{
    return backend_ == static_cast<std::int32_t>(Backend::X86ShaSsse3) ? "x86-sha-ssse3" : "portable";
}

std::string Sha256::hash(const void* data, std::size_t size)
{
    Sha256 hasher;
    hasher.update(data, size);
    return hasher.finalizeHex();
}

} // namespace kestrivan::fs
