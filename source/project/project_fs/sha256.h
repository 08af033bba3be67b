#pragma once

// SHA-256 (FIPS 180-4): the one content hash of the project. Digests are
// 64 lower-case hexadecimal characters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrivan::fs {

class Sha256 {
public:
    enum class Backend : std::int32_t {
        Automatic = 0,   // resolved at construction
        Portable = 1,    // plain C++, any processor
        X86ShaSsse3 = 2, // SHA extensions with SSSE3 byte swaps
    };

    // Hardware back end when the processor has it, else the portable one.
    Sha256();
    // The named back end; an unknown value, or the hardware back end on a
    // processor without it, fails a runtime check.
    explicit Sha256(Backend backend);

    // Feeds `size` bytes. Fails a runtime check after finalizeHex.
    void update(const void* data, std::size_t size);

    // Pads on the first call and returns the digest; later calls return the
    // same text again.
    std::string finalizeHex();

    // "x86-sha-ssse3" or "portable".
    const char* backendName() const noexcept;

    static std::string hash(const void* data, std::size_t size);
    static bool isBackendAvailable(Backend backend);

private:
    // Compresses `count` blocks: each block of `source` is first copied into
    // block_; a null `source` compresses block_ itself once.
    void compress(const std::uint8_t* source, std::size_t count);

    std::int32_t backend_ = 0;
    std::array<std::uint32_t, 8> state_{};
    std::array<std::uint8_t, 64> block_{};
    std::uint64_t bitLength_ = 0;
    std::uint64_t blockPos_ = 0;
    bool finalized_ = false;
};

// Whether this processor runs the hardware back end (SSE2, SSSE3 and the SHA
// extensions). Probed once per process.
bool cpuSupportsSha256Extensions();

namespace detail {

// One CPUID query: leaf and sub-leaf in, EAX EBX ECX EDX out.
struct CpuidRegisters {
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
};
using CpuidQuery = CpuidRegisters (*)(std::uint32_t leaf, std::uint32_t subleaf);

// The processor test itself, over any CPUID source.
bool sha256ExtensionsFromCpuid(CpuidQuery cpuid);

// Test seam for the fallback paths: while hidden, the processor reads as
// having no SHA extensions, whatever the probe found.
void hideSha256ExtensionsForTesting(bool hidden);

} // namespace detail
} // namespace kestrivan::fs
