#include "algorithms/gaussian_splatting/io/gaussian_splat_ply_io.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::io {
namespace {

static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);

// A get area over a contiguous read-only byte range that it does not own.
// Only the bulk read is overridden; reading past the end gives end of file.
class ReadOnlySpanStreamBuffer final : public std::streambuf {
public:
    explicit ReadOnlySpanStreamBuffer(std::span<const std::uint8_t> bytes) {
        // The get area is never written through: the base class only wants
        // non-const pointers.
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
        setg(begin, begin, begin + bytes.size());
    }

    std::size_t remaining() const noexcept { return static_cast<std::size_t>(egptr() - gptr()); }

    // Copies min(count, remaining) bytes straight out of the range.
    std::size_t copyOut(char* destination, std::size_t count) noexcept {
        const std::size_t copied = std::min(count, remaining());
        if (copied > 0) {
            std::memcpy(destination, gptr(), copied);
            advance(copied);
        }
        return copied;
    }

protected:
    std::streamsize xsgetn(char* destination, std::streamsize count) override {
        const auto wanted = static_cast<std::size_t>(std::max<std::streamsize>(count, 0));
        return static_cast<std::streamsize>(copyOut(destination, wanted));
    }

private:
    // gbump takes an int; a row can never come near that, but stay exact.
    void advance(std::size_t count) noexcept {
        while (count > 0) {
            const std::size_t step = std::min<std::size_t>(count, std::numeric_limits<int>::max());
            gbump(static_cast<int>(step));
            count -= step;
        }
    }
};

// Appends everything written to a byte vector (the encoder's file image).
class ByteVectorStreamBuffer final : public std::streambuf {
public:
    explicit ByteVectorStreamBuffer(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

protected:
    int_type overflow(int_type value) override {
        if (!traits_type::eq_int_type(value, traits_type::eof())) {
            bytes_.push_back(static_cast<std::uint8_t>(traits_type::to_char_type(value)));
        }
        return traits_type::not_eof(value);
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        const auto* first = reinterpret_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), first, first + count);
        return count;
    }

private:
    std::vector<std::uint8_t>& bytes_;
};

std::uint32_t byteSwap(std::uint32_t value) noexcept {
    return ((value & 0x000000FFU) << 24) | ((value & 0x0000FF00U) << 8) | ((value & 0x00FF0000U) >> 8) |
           ((value & 0xFF000000U) >> 24);
}

// Four file bytes as a float, swapped when the file's byte order is not the
// host's.
float decodeFloat(const char* bytes, bool little_endian) noexcept {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes, 4);
    if (little_endian != (std::endian::native == std::endian::little)) {
        word = byteSwap(word);
    }
    return std::bit_cast<float>(word);
}

void appendLittleEndianFloat(std::vector<char>& out, float value) {
    std::uint32_t word = std::bit_cast<std::uint32_t>(value);
    if constexpr (std::endian::native != std::endian::little) {
        word = byteSwap(word);
    }
    char bytes[4];
    std::memcpy(bytes, &word, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

std::size_t propertyBytes(PlyPropertyType type) noexcept { return type == PlyPropertyType::UInt8 ? 1U : 4U; }

// Rows the reader will refuse are refused on writing too, so that a saved
// scene can always be read back. Same rule: every value finite and a
// rotation of squared norm above 1e-20 (in double precision).
void rassertWritableRows(const GaussianSplatScene& scene) {
    const std::size_t lanes = shScalarsPerSplat(scene);
    for (std::size_t row = 0; row < scene.splatCount(); ++row) {
        const Eigen::Vector4f& rotation = scene.rotations[row];
        const double rotationSquaredNorm = static_cast<double>(rotation[0]) * rotation[0] +
                                           static_cast<double>(rotation[1]) * rotation[1] +
                                           static_cast<double>(rotation[2]) * rotation[2] +
                                           static_cast<double>(rotation[3]) * rotation[3];
        const auto block = std::span<const float>(scene.sh_coefficients).subspan(row * lanes, lanes);
        const bool finiteRow = scene.means[row].allFinite() && rotation.allFinite() &&
                               scene.log_scales[row].allFinite() && std::isfinite(scene.opacity_logits[row]) &&
                               std::all_of(block.begin(), block.end(), [](float v) { return std::isfinite(v); });
        RASSERT(finiteRow && std::isfinite(rotationSquaredNorm) && rotationSquaredNorm > 1.0e-20,
                "Gaussian splat row cannot be stored in PLY (non-finite value or zero rotation): row=", row,
                " splats=", scene.splatCount(), " rotation_squared_norm=", rotationSquaredNorm);
    }
}

struct PropertyRoles {
    int x = -1, y = -1, z = -1;
    int rot_0 = -1, rot_1 = -1, rot_2 = -1, rot_3 = -1;
    int scale_0 = -1, scale_1 = -1, scale_2 = -1;
    int opacity = -1;
    std::vector<int> sh_dc;
    std::map<int, int> sh_rest_pos;
};

PropertyRoles findPropertyRoles(const PlyHeader& header) {
    PropertyRoles idx;
    const std::pair<const char*, int PropertyRoles::*> named[] = {
        {"x", &PropertyRoles::x},           {"y", &PropertyRoles::y},
        {"z", &PropertyRoles::z},           {"rot_0", &PropertyRoles::rot_0},
        {"rot_1", &PropertyRoles::rot_1},   {"rot_2", &PropertyRoles::rot_2},
        {"rot_3", &PropertyRoles::rot_3},   {"scale_0", &PropertyRoles::scale_0},
        {"scale_1", &PropertyRoles::scale_1}, {"scale_2", &PropertyRoles::scale_2},
        {"opacity", &PropertyRoles::opacity},
    };
    for (std::size_t i = 0; i < header.properties.size(); ++i) {
        const std::string& name = header.properties[i].name;
        const int position = static_cast<int>(i);
        bool matched = false;
        for (const auto& [text, member] : named) {
            if (name == text) {
                idx.*member = position;
                matched = true;
            }
        }
        if (matched) {
            continue;
        }
        if (name == "f_dc_0" || name == "f_dc_1" || name == "f_dc_2") {
            idx.sh_dc.push_back(position);
        } else if (startsWith(name, "f_rest_")) {
            idx.sh_rest_pos[std::stoi(name.substr(7))] = position;
        }
    }
    return idx;
}

std::uint32_t detectShDegreeFromRestCount(std::size_t rest_count) {
    if (rest_count < 1) {
        return 0;
    }
    const auto degree =
        static_cast<std::uint32_t>(std::lround(std::sqrt(static_cast<double>(rest_count / 3 + 1)) - 1.0));
    const std::size_t computed_rest = 3U * (static_cast<std::size_t>(degree) + 1U) * (degree + 1U) - 3U;
    RASSERT(computed_rest == rest_count, "SH rest count ", rest_count,
            " does not correspond to integer SH degree (tried ", degree, ")");
    return degree;
}

// How many records to reserve for: the header's count, but never more than
// the bytes behind the header can hold, so that a small file claiming two
// billion vertices fails on its missing records instead of an allocation.
std::size_t reservableRecords(std::istream& stream, std::size_t vertex_count, std::size_t record_bytes) {
    std::optional<std::size_t> remaining;
    if (auto* span = dynamic_cast<ReadOnlySpanStreamBuffer*>(stream.rdbuf())) {
        remaining = span->remaining();
    } else {
        const std::istream::pos_type here = stream.tellg();
        if (here != std::istream::pos_type(-1) && stream.seekg(0, std::ios::end)) {
            const std::istream::pos_type end = stream.tellg();
            if (end != std::istream::pos_type(-1) && end >= here) {
                remaining = static_cast<std::size_t>(end - here);
            }
        }
        stream.clear();
        if (here != std::istream::pos_type(-1)) {
            stream.seekg(here);
        }
    }
    // An unseekable stream reserves a bounded amount and grows as it reads.
    constexpr std::size_t kUnknownSizeReservation = std::size_t{1} << 16;
    const std::size_t bound =
        remaining ? *remaining / std::max<std::size_t>(record_bytes, 1) : kUnknownSizeReservation;
    return std::min(vertex_count, bound);
}

} // namespace

void writeGaussianSplatPlyHeaderAndRecords(std::ostream& stream, const GaussianSplatScene& scene) {
    const std::uint32_t degree = scene.sh_degree;
    const std::size_t coefficients_per_channel = shCoefficientsPerChannel(scene);
    RASSERT(coefficients_per_channel > 0U, "SH degree has no PLY layout", degree);
    const std::size_t rest_per_channel = coefficients_per_channel - 1U;
    const std::size_t lanes = 3U * coefficients_per_channel;

    std::string header;
    header += "ply\n";
    header += "format binary_little_endian 1.0\n";
    header += "comment SH degree: " + std::to_string(degree) + "\n";
    header += "comment Exported from Kestrivan\n";
    header += "element vertex " + std::to_string(scene.splatCount()) + "\n";
    header += "property float f_dc_0\nproperty float f_dc_1\nproperty float f_dc_2\n";
    for (std::size_t j = 0; j < 3U * rest_per_channel; ++j) {
        header += "property float f_rest_" + std::to_string(j) + "\n";
    }
    header += "property float opacity\n";
    header += "property float rot_0\nproperty float rot_1\nproperty float rot_2\nproperty float rot_3\n";
    header += "property float scale_0\nproperty float scale_1\nproperty float scale_2\n";
    header += "property float x\nproperty float y\nproperty float z\n";
    header += "end_header\n";
    stream.write(header.data(), static_cast<std::streamsize>(header.size()));

    // Records go out in chunks of rows rather than one write per value.
    const std::size_t record_bytes = 4U * (11U + lanes);
    const std::size_t rows_per_chunk = std::max<std::size_t>(1, (std::size_t{1} << 20) / record_bytes);
    std::vector<char> chunk;
    chunk.reserve(rows_per_chunk * record_bytes);
    for (std::size_t row = 0; row < scene.splatCount(); ++row) {
        const float* block = scene.sh_coefficients.data() + row * lanes;
        for (int c = 0; c < 3; ++c) {
            appendLittleEndianFloat(chunk, block[c]);
        }
        // The file is channel-major: f_rest_(c*K + k-1) is coefficient k of
        // channel c, block element 3k + c.
        for (int c = 0; c < 3; ++c) {
            for (std::size_t k = 1; k <= rest_per_channel; ++k) {
                appendLittleEndianFloat(chunk, block[3U * k + static_cast<std::size_t>(c)]);
            }
        }
        appendLittleEndianFloat(chunk, scene.opacity_logits[row]);
        for (int i = 0; i < 4; ++i) {
            appendLittleEndianFloat(chunk, scene.rotations[row][i]);
        }
        for (int i = 0; i < 3; ++i) {
            appendLittleEndianFloat(chunk, scene.log_scales[row][i]);
        }
        for (int i = 0; i < 3; ++i) {
            appendLittleEndianFloat(chunk, scene.means[row][i]);
        }
        if (chunk.size() >= rows_per_chunk * record_bytes) {
            stream.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            chunk.clear();
        }
    }
    stream.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

void writeGaussianSplatPly(const std::filesystem::path& path, const GaussianSplatScene& scene) {
    const std::size_t count = scene.splatCount();
    RASSERT(count > 0, "Cannot write empty GaussianSplatScene");
    RASSERT(scene.rotations.size() == count, "rotations size mismatch");
    RASSERT(scene.log_scales.size() == count, "log_scales size mismatch");
    RASSERT(scene.opacity_logits.size() == count, "opacity_logits size mismatch");
    const std::size_t expected_sh_total = count * shScalarsPerSplat(scene);
    RASSERT(scene.sh_coefficients.size() == expected_sh_total, "sh_coefficients size mismatch: have ",
            scene.sh_coefficients.size(), " expected ", expected_sh_total);
    rassertWritableRows(scene);

    std::ofstream stream(path, std::ios::binary | std::ios::out | std::ios::trunc);
    RASSERT(stream.is_open(), "Failed to open PLY file for writing: ", path.string());
    writeGaussianSplatPlyHeaderAndRecords(stream, scene);
    stream.close();
    RASSERT(stream.good(), "Error writing PLY file: ", path.string());
}

std::vector<std::uint8_t> encodeGaussianSplatPly(const GaussianSplatScene& scene) {
    const std::size_t count = scene.splatCount();
    RASSERT(count > 0 && scene.rotations.size() == count && scene.log_scales.size() == count &&
                scene.opacity_logits.size() == count,
            count, scene.rotations.size(), scene.log_scales.size(), scene.opacity_logits.size());
    const std::size_t coefficientsPerSplat = shScalarsPerSplat(scene);
    RASSERT(scene.sh_coefficients.size() == count * coefficientsPerSplat, scene.sh_coefficients.size(), count,
            coefficientsPerSplat);
    rassertWritableRows(scene);

    std::vector<std::uint8_t> bytes;
    // Header lines are at most a few kilobytes; the body is exact.
    bytes.reserve(8192 + count * 4U * (11U + coefficientsPerSplat));
    ByteVectorStreamBuffer buffer(bytes);
    std::ostream stream(&buffer);
    writeGaussianSplatPlyHeaderAndRecords(stream, scene);
    RASSERT(stream.good() && !bytes.empty(), bytes.size());
    return bytes;
}

PlyHeader parsePlyHeader(std::istream& stream) {
    PlyHeader header;
    std::string line;
    RASSERT(std::getline(stream, line), "Failed to read PLY magic line");
    RASSERT(line == "ply", "Not a PLY file (first line: ", line, ")");
    RASSERT(std::getline(stream, line), "Failed to read PLY format line");
    if (startsWith(line, "format binary_little_endian")) {
        header.is_binary = true;
        header.is_little_endian = true;
    } else if (startsWith(line, "format binary_big_endian")) {
        header.is_binary = true;
        header.is_little_endian = false;
    } else if (startsWith(line, "format ascii")) {
        header.is_binary = false;
        header.is_little_endian = true;
    } else {
        RASSERT(false, "Unsupported PLY format: ", line);
    }
    while (std::getline(stream, line) && line != "end_header") {
        if (line.size() < 8) {
            continue;
        }
        if (startsWith(line, "comment ")) {
            header.comments.push_back(line.substr(8));
        } else if (startsWith(line, "element vertex ")) {
            header.vertex_count = std::stoi(line.substr(15));
        } else if (startsWith(line, "element ")) {
            continue;
        } else if (startsWith(line, "property ")) {
            const std::string rest = line.substr(9);
            PlyProperty property;
            if (rest.size() >= 6 && startsWith(rest, "float ")) {
                property.type = PlyPropertyType::Float32;
            } else if (rest.size() >= 6 && (startsWith(rest, "uchar ") || startsWith(rest, "uint8 "))) {
                property.type = PlyPropertyType::UInt8;
            } else {
                RASSERT(false, "Unsupported PLY property type in: ", line);
            }
            property.name = rest.substr(6);
            header.properties.push_back(std::move(property));
        }
    }
    return header;
}

namespace detail {

std::size_t plyRecordBytes(const PlyHeader& header) {
    std::size_t bytes = 0;
    for (const PlyProperty& property : header.properties) {
        bytes += propertyBytes(property.type);
    }
    return bytes;
}

bool readPlyRecord(std::istream& stream, const PlyHeader& header, bool little_endian, std::vector<char>& scratch,
                   std::vector<float>& row) {
    const std::size_t property_count = header.properties.size();
    row.assign(property_count, 0.0F);
    const std::size_t record_bytes = plyRecordBytes(header);
    scratch.resize(record_bytes);
    const bool all_float = record_bytes == 4U * property_count;
    if (little_endian && all_float && std::endian::native == std::endian::little) {
        // The whole record is the row: one block copy.
        char* destination = reinterpret_cast<char*>(row.data());
        if (auto* span = dynamic_cast<ReadOnlySpanStreamBuffer*>(stream.rdbuf())) {
            if (span->copyOut(destination, record_bytes) < record_bytes) {
                stream.setstate(std::ios::failbit | std::ios::eofbit);
            }
        } else {
            stream.read(destination, static_cast<std::streamsize>(record_bytes));
        }
        return stream.good();
    }
    stream.read(scratch.data(), static_cast<std::streamsize>(record_bytes));
    if (!stream.good()) {
        return false;
    }
    const char* at = scratch.data();
    for (std::size_t i = 0; i < property_count; ++i) {
        if (header.properties[i].type == PlyPropertyType::UInt8) {
            row[i] = static_cast<float>(static_cast<unsigned char>(*at));
            at += 1;
        } else {
            row[i] = decodeFloat(at, little_endian);
            at += 4;
        }
    }
    return true;
}

std::size_t reservablePlyRecords(std::istream& stream, const PlyHeader& header) {
    return reservableRecords(stream, static_cast<std::size_t>(std::max(header.vertex_count, 0)),
                             plyRecordBytes(header));
}

} // namespace detail

GaussianSplatScene readBinaryPly(std::istream& stream, const PlyHeader& header, bool little_endian) {
    const PropertyRoles idx = findPropertyRoles(header);
    RASSERT(idx.x >= 0 && idx.y >= 0 && idx.z >= 0, "PLY missing position properties (x, y, z)");
    RASSERT(idx.rot_0 >= 0 && idx.rot_1 >= 0 && idx.rot_2 >= 0 && idx.rot_3 >= 0,
            "PLY missing rotation properties (rot_0..rot_3)");
    RASSERT(idx.scale_0 >= 0 && idx.scale_1 >= 0 && idx.scale_2 >= 0,
            "PLY missing scale properties (scale_0..scale_2)");
    RASSERT(idx.opacity >= 0, "PLY missing opacity property");
    RASSERT(idx.sh_dc.size() == 3, "PLY missing SH DC properties (f_dc_0..f_dc_2)");

    const std::size_t rest_count = idx.sh_rest_pos.size();
    const std::uint32_t degree = detectShDegreeFromRestCount(rest_count);
    std::vector<std::size_t> restPropertyPositions;
    restPropertyPositions.reserve(rest_count);
    for (std::size_t i = 0; i < rest_count; ++i) {
        const auto position = idx.sh_rest_pos.find(static_cast<int>(i));
        RASSERT(position != idx.sh_rest_pos.cend(), "PLY f_rest_ index missing: ", i, " rest_count=", rest_count,
                " distinct=", idx.sh_rest_pos.size());
        restPropertyPositions.push_back(static_cast<std::size_t>(position->second));
    }
    RASSERT(std::all_of(restPropertyPositions.begin(), restPropertyPositions.end(),
                        [&](std::size_t p) { return p < header.properties.size(); }),
            "PLY f_rest_ position outside the property list");

    const std::size_t vertex_count = static_cast<std::size_t>(std::max(header.vertex_count, 0));
    const std::size_t rest_per_channel = rest_count / 3;
    const std::size_t lanes = 3U + rest_count;
    GaussianSplatScene scene;
    scene.sh_degree = degree;
    scene.render_mode = 0;
    const std::size_t reserved = detail::reservablePlyRecords(stream, header);
    scene.means.reserve(reserved);
    scene.rotations.reserve(reserved);
    scene.log_scales.reserve(reserved);
    scene.opacity_logits.reserve(reserved);
    scene.sh_coefficients.reserve(reserved * lanes);

    const std::size_t property_count = header.properties.size();
    // One row: the reader's checks, then the scene's layout.
    // `out` is the row's block of lanes coefficients, already in place.
    const auto appendRow = [&](const float* row, std::size_t r, float* out) {
        const bool finiteRow = std::all_of(row, row + property_count, [](float v) { return std::isfinite(v); });
        const double rotationSquaredNorm = static_cast<double>(row[idx.rot_0]) * row[idx.rot_0] +
                                           static_cast<double>(row[idx.rot_1]) * row[idx.rot_1] +
                                           static_cast<double>(row[idx.rot_2]) * row[idx.rot_2] +
                                           static_cast<double>(row[idx.rot_3]) * row[idx.rot_3];
        RASSERT(finiteRow && std::isfinite(rotationSquaredNorm) && rotationSquaredNorm > 1.0e-20, r, vertex_count,
                rotationSquaredNorm);
        scene.means.emplace_back(row[idx.x], row[idx.y], row[idx.z]);
        scene.rotations.emplace_back(row[idx.rot_0], row[idx.rot_1], row[idx.rot_2], row[idx.rot_3]);
        scene.log_scales.emplace_back(row[idx.scale_0], row[idx.scale_1], row[idx.scale_2]);
        scene.opacity_logits.push_back(row[idx.opacity]);
        for (const int dc : idx.sh_dc) {
            *out++ = row[dc];
        }
        for (std::size_t k = 1; k <= rest_per_channel; ++k) {
            for (std::size_t c = 0; c < 3; ++c) {
                *out++ = row[restPropertyPositions[c * rest_per_channel + k - 1]];
            }
        }
    };

    const std::size_t record_bytes = detail::plyRecordBytes(header);
    std::vector<float> row(property_count, 0.0F);
    if (little_endian && record_bytes == 4U * property_count && std::endian::native == std::endian::little) {
        // All-float little-endian records are the rows themselves: read them
        // in blocks of records rather than one stream call per record.
        constexpr std::size_t kBlockRecords = 4096;
        std::vector<char> block;
        for (std::size_t r = 0; r < vertex_count;) {
            const std::size_t wanted = std::min(kBlockRecords, vertex_count - r);
            block.resize(wanted * record_bytes);
            stream.read(block.data(), static_cast<std::streamsize>(block.size()));
            const std::size_t got = static_cast<std::size_t>(std::max<std::streamsize>(stream.gcount(), 0)) /
                                    record_bytes;
            // One resize per block: a per-row resize costs a small memset call each.
            const std::size_t base = scene.sh_coefficients.size();
            scene.sh_coefficients.resize(base + got * lanes);
            for (std::size_t i = 0; i < got; ++i, ++r) {
                std::memcpy(row.data(), block.data() + i * record_bytes, record_bytes);
                appendRow(row.data(), r, scene.sh_coefficients.data() + base + i * lanes);
            }
            // A short record is reported as such rather than as whatever the
            // zero-filled rest of the row would break.
            RASSERT(stream.good(), "PLY body ends before record ", r, " of ", vertex_count,
                    " properties=", header.properties.size());
        }
    } else {
        std::vector<char> scratch;
        for (std::size_t r = 0; r < vertex_count; ++r) {
            detail::readPlyRecord(stream, header, little_endian, scratch, row);
            RASSERT(stream.good(), "PLY body ends before record ", r, " of ", vertex_count,
                    " properties=", header.properties.size());
            const std::size_t base = scene.sh_coefficients.size();
            scene.sh_coefficients.resize(base + lanes);
            appendRow(row.data(), r, scene.sh_coefficients.data() + base);
        }
    }
    RASSERT(stream.good(), vertex_count, header.properties.size());
    return scene;
}

GaussianSplatScene readGaussianSplatPlyStream(std::istream& stream) {
    const PlyHeader header = parsePlyHeader(stream);
    RASSERT(header.vertex_count > 0, "PLY has no vertices");
    RASSERT(header.properties.size() >= 14, "Too few properties for 3DGS PLY: ", header.properties.size());
    RASSERT(header.is_binary, "ASCII PLY not supported yet");
    return readBinaryPly(stream, header, header.is_little_endian);
}

GaussianSplatScene readGaussianSplatPly(const std::filesystem::path& path) {
    RASSERT(std::filesystem::is_regular_file(path), "PLY file not found: ", path.string());
    std::ifstream stream(path, std::ios::binary | std::ios::in);
    RASSERT(stream.is_open(), "Failed to open PLY file for reading: ", path.string());
    return readGaussianSplatPlyStream(stream);
}

GaussianSplatScene readGaussianSplatPly(std::span<const std::uint8_t> bytes) {
    RASSERT(!bytes.empty(), "empty PLY file image");
    ReadOnlySpanStreamBuffer buffer(bytes);
    std::istream stream(&buffer);
    return readGaussianSplatPlyStream(stream);
}

void applyUniformWorldScale(GaussianSplatScene& scene, double factor) {
    const auto scale = static_cast<float>(factor);
    const float logScale = std::log(scale);
    RASSERT(!scene.means.empty() && scene.log_scales.size() == scene.means.size() && std::isfinite(factor) &&
                factor > 0.0 && std::isfinite(scale) && scale > 0.0F && std::isfinite(logScale),
            scene.means.size(), scene.log_scales.size(), factor, scale, logScale);
    for (Eigen::Vector3f& mean : scene.means) {
        mean *= scale;
    }
    for (Eigen::Vector3f& log_scale : scene.log_scales) {
        log_scale.array() += logScale;
    }
}

} // namespace kestrivan::algorithms::gaussian_splatting::io
