#pragma once

// Gaussian splat pack ("QDGAUSS"): a trained scene's binary PLY file, byte
// for byte, behind the common header and a 24-byte "BRPLY1" sub-header that
// repeats the splat count and the SH degree.
//
// Deleted-mask pack ("QDMASK"): one byte per element, 0 kept, 1 deleted; it
// masks the Gaussians of a splat or the 3D points of an alignment.
//
// Whole-file formats without index, compression or checksum (the document
// that names a pack records its size and SHA-256). Every function reports
// failure only as an empty result.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace kestrivan::format {

inline constexpr char kGaussianSplatPackMagic[] = "QDGAUSS";
inline constexpr char kGaussianSplatPlyMagic[] = "BRPLY1";
inline constexpr std::uint64_t kGaussianSplatSubHeaderSize = 24;
inline constexpr std::uint32_t kGaussianSplatMaximumShDegree = 3;
inline constexpr char kSplatDeletedMaskPackMagic[] = "QDMASK";

struct GaussianSplatPackContents {
    std::uint32_t splatCount = 0;
    std::uint32_t shDegree = 0;
    std::vector<std::uint8_t> plyBytes;
};

// The whole pack; empty when the PLY is empty, the count 0 or the degree
// above 3.
[[nodiscard]] std::vector<std::uint8_t> encodeGaussianSplatPack(std::span<const std::uint8_t> plyBytes,
                                                                std::uint32_t splatCount, std::uint32_t shDegree);

// Streams an existing PLY file into a new pack file through one 1 MiB
// buffer. False on any failure, including a pack path that names the PLY
// file itself; a failed copy may leave a partial pack behind, which no
// reader accepts.
bool writeGaussianSplatPack(const std::filesystem::path& plyPath, const std::filesystem::path& packPath,
                            std::uint32_t splatCount, std::uint32_t shDegree);

[[nodiscard]] std::optional<GaussianSplatPackContents> readGaussianSplatPack(const std::filesystem::path& packPath);

// The whole mask pack; empty when the mask is empty or holds a byte above 1.
[[nodiscard]] std::vector<std::uint8_t> writeSplatDeletedMaskPack(std::span<const std::uint8_t> mask);

// Checks the first 128 bytes of a mask pack against the size of the whole
// file; false when fewer than 128 bytes are given.
[[nodiscard]] bool validateSplatMaskPack(std::span<const std::uint8_t> headerBytes, std::uint64_t fileSize);

[[nodiscard]] std::optional<std::vector<std::uint8_t>> readSplatDeletedMask(const std::filesystem::path& packPath);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> readSplatDeletedMaskBytes(const std::uint8_t* data,
                                                                                std::size_t size);

}  // namespace kestrivan::format
