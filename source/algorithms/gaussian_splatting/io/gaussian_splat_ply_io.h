#pragma once

// The Gaussian-splat PLY format: binary little-endian files with f_dc,
// f_rest (channel-major), opacity, rot, scale and position properties,
// written to files and to in-memory file images and read back from files,
// streams and byte spans. The header parser also serves the sparse-points
// reader of the initialisers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"

namespace kestrivan::algorithms::gaussian_splatting::io {

enum class PlyPropertyType : std::uint8_t {
    Float32 = 0, // "float"
    UInt8 = 1,   // "uchar" or "uint8"
};

struct PlyProperty {
    PlyPropertyType type = PlyPropertyType::Float32;
    std::string name;
};

// One vertex element is assumed: every property line belongs to the vertex
// record, whatever element line stands before it.
struct PlyHeader {
    bool is_binary = false;
    bool is_little_endian = true;
    std::int32_t vertex_count = 0;
    std::vector<PlyProperty> properties;
    std::vector<std::string> comments;
};

// Writes the file in place (no temporary file): a failed write may leave a
// partial file, which is the caller's to deal with. Rows with a non-finite
// value or a zero rotation are refused before the file is opened, since the
// reader would refuse them.
void writeGaussianSplatPly(const std::filesystem::path& path, const GaussianSplatScene& scene);
// The complete file image, byte for byte what writeGaussianSplatPly writes.
std::vector<std::uint8_t> encodeGaussianSplatPly(const GaussianSplatScene& scene);
void writeGaussianSplatPlyHeaderAndRecords(std::ostream& stream, const GaussianSplatScene& scene);

// Leaves the stream at the first byte after the "end_header" line.
PlyHeader parsePlyHeader(std::istream& stream);
// The body after a parsed header; properties may stand in any order.
GaussianSplatScene readBinaryPly(std::istream& stream, const PlyHeader& header, bool little_endian);
GaussianSplatScene readGaussianSplatPlyStream(std::istream& stream);
GaussianSplatScene readGaussianSplatPly(const std::filesystem::path& path);
// Reads a file image in memory without copying it; the bytes must outlive
// the call only.
GaussianSplatScene readGaussianSplatPly(std::span<const std::uint8_t> bytes);

// Scales the world by `factor`: means times factor, ln(factor) added to the
// log scales.
void applyUniformWorldScale(GaussianSplatScene& scene, double factor);

namespace detail {

// Bytes of one vertex record: 4 per float property, 1 per byte property.
std::size_t plyRecordBytes(const PlyHeader& header);
// Reads one record into `row`, one float per property in header order (a
// byte property gives its unsigned value); values not read stay 0. Returns
// whether the whole record was read.
bool readPlyRecord(std::istream& stream, const PlyHeader& header, bool little_endian, std::vector<char>& scratch,
                   std::vector<float>& row);
// The header's vertex count, bounded by the records that the bytes left in
// the stream can hold (a bounded guess when the stream cannot tell).
std::size_t reservablePlyRecords(std::istream& stream, const PlyHeader& header);

} // namespace detail

} // namespace kestrivan::algorithms::gaussian_splatting::io
