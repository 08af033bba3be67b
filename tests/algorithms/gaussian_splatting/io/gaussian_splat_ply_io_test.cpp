#include "algorithms/gaussian_splatting/io/gaussian_splat_ply_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_scene_contract.h"
#include "algorithms/gaussian_splatting/io/brush_initial_splats.h"
#include "base/rassert/rassert.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::gaussian_splatting::io {
namespace {

namespace fsys = std::filesystem;
using base::rassert::RuntimeAssertError;
using test_support::failedCondition;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

GaussianSplatScene randomScene(std::uint32_t degree, std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-3.0F, 3.0F);
    GaussianSplatScene scene;
    scene.sh_degree = degree;
    for (std::size_t i = 0; i < count; ++i) {
        scene.means.emplace_back(value(rng), value(rng), value(rng));
        scene.rotations.emplace_back(1.0F + std::abs(value(rng)), value(rng), value(rng), value(rng));
        scene.log_scales.emplace_back(value(rng), value(rng), value(rng));
        scene.opacity_logits.push_back(value(rng));
        for (std::uint32_t lane = 0; lane < shScalarsPerSplat(degree); ++lane) {
            scene.sh_coefficients.push_back(value(rng));
        }
    }
    return scene;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::uint8_t> bytesOf(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

std::vector<std::uint8_t> fileBytes(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fsys::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fsys::temp_directory_path() / "kestrivan-splat-ply-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fsys::remove_all(path_, ignored);
    }
    const fsys::path& path() const { return path_; }

private:
    fsys::path path_;
};

// A hand-made PLY: any format line, properties of any type and order, one
// row of values per vertex in property order.
struct Property {
    std::string type; // "float" or "uchar"
    std::string name;
};

std::vector<std::uint8_t> makePly(const std::string& format, const std::vector<Property>& properties,
                                  const std::vector<std::vector<float>>& rows, const std::string& extra_header = "",
                                  long vertex_count = -1) {
    std::string out = "ply\nformat " + format + " 1.0\n" + extra_header + "element vertex " +
                      std::to_string(vertex_count >= 0 ? vertex_count : static_cast<long>(rows.size())) + "\n";
    for (const Property& p : properties) {
        out += "property " + p.type + " " + p.name + "\n";
    }
    out += "end_header\n";
    const bool big = format == "binary_big_endian";
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < properties.size(); ++i) {
            if (properties[i].type == "uchar") {
                out.push_back(static_cast<char>(static_cast<unsigned char>(row[i])));
                continue;
            }
            std::uint32_t word = std::bit_cast<std::uint32_t>(row[i]);
            for (int b = 0; b < 4; ++b) {
                const int shift = big ? 24 - 8 * b : 8 * b;
                out.push_back(static_cast<char>((word >> shift) & 0xFFU));
            }
        }
    }
    return bytesOf(out);
}

std::vector<Property> degree0Properties() {
    std::vector<Property> p;
    for (const char* n : {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "rot_0", "rot_1", "rot_2",
                          "rot_3", "scale_0", "scale_1", "scale_2"}) {
        p.push_back({"float", n});
    }
    return p;
}

// The values of a degree-0 row in degree0Properties() order.
std::vector<float> degree0Row(float base) {
    std::vector<float> row;
    for (int i = 0; i < 14; ++i) {
        row.push_back(base + static_cast<float>(i));
    }
    return row;
}

// What readGaussianSplatPly must say about a file image.
std::string readFailure(const std::vector<std::uint8_t>& bytes) {
    try {
        readGaussianSplatPly(std::span<const std::uint8_t>(bytes));
    } catch (const RuntimeAssertError& error) {
        return error.condition() + " | " + error.message();
    } catch (const std::exception& error) {
        return std::string("std: ") + error.what();
    }
    return "";
}

TEST(GaussianSplatPly, RoundTripsEveryDegreeThroughFilesAndMemory) {
    ScratchFolder folder;
    for (std::uint32_t degree = 0; degree <= 3; ++degree) {
        SCOPED_TRACE(degree);
        const GaussianSplatScene scene = randomScene(degree, 7, 100 + degree);
        const fsys::path path = folder.path() / ("scene" + std::to_string(degree) + ".ply");
        writeGaussianSplatPly(path, scene);
        const std::vector<std::uint8_t> encoded = encodeGaussianSplatPly(scene);
        EXPECT_EQ(fileBytes(path), encoded);

        const std::size_t floats = 11 + 3 * (degree + 1) * (degree + 1);
        const std::string image = text(encoded);
        const std::size_t body = image.size() - (image.find("end_header\n") + 11);
        EXPECT_EQ(body, 7 * floats * 4);

        const GaussianSplatScene from_file = readGaussianSplatPly(path);
        const GaussianSplatScene from_memory = readGaussianSplatPly(std::span<const std::uint8_t>(encoded));
        EXPECT_EQ(from_file, scene);
        EXPECT_EQ(from_memory, scene);
        std::istringstream stream(image);
        EXPECT_EQ(readGaussianSplatPlyStream(stream), scene);
    }
}

TEST(GaussianSplatPly, HeaderAndChannelMajorRestLayout) {
    GaussianSplatScene scene = randomScene(1, 1, 3);
    for (std::size_t lane = 0; lane < 12; ++lane) {
        scene.sh_coefficients[lane] = static_cast<float>(lane);
    }
    const std::string image = text(encodeGaussianSplatPly(scene));
    std::string expected_header =
        "ply\nformat binary_little_endian 1.0\ncomment SH degree: 1\ncomment Exported from Kestrivan\n"
        "element vertex 1\nproperty float f_dc_0\nproperty float f_dc_1\nproperty float f_dc_2\n";
    for (int j = 0; j < 9; ++j) {
        expected_header += "property float f_rest_" + std::to_string(j) + "\n";
    }
    expected_header +=
        "property float opacity\nproperty float rot_0\nproperty float rot_1\nproperty float rot_2\n"
        "property float rot_3\nproperty float scale_0\nproperty float scale_1\nproperty float scale_2\n"
        "property float x\nproperty float y\nproperty float z\nend_header\n";
    ASSERT_EQ(image.substr(0, expected_header.size()), expected_header);
    std::vector<float> record(23);
    std::memcpy(record.data(), image.data() + expected_header.size(), 23 * 4);
    // DC red, green, blue; then the red values of coefficients 1..3 (block
    // lanes 3, 6, 9), the green ones, the blue ones.
    const std::vector<float> expected_sh = {0, 1, 2, 3, 6, 9, 4, 7, 10, 5, 8, 11};
    EXPECT_EQ(std::vector<float>(record.begin(), record.begin() + 12), expected_sh);
    EXPECT_EQ(record[12], scene.opacity_logits[0]);
    EXPECT_EQ(record[20], scene.means[0].x());

    std::istringstream stream(image);
    const PlyHeader header = parsePlyHeader(stream);
    EXPECT_TRUE(header.is_binary);
    EXPECT_TRUE(header.is_little_endian);
    EXPECT_EQ(header.vertex_count, 1);
    EXPECT_EQ(header.properties.size(), 23U);
    EXPECT_EQ(header.comments, (std::vector<std::string>{"SH degree: 1", "Exported from Kestrivan"}));
    EXPECT_EQ(static_cast<std::size_t>(stream.tellg()), expected_header.size());
}

TEST(GaussianSplatPly, ReadsAnyPropertyOrderByteOrderAndByteProperties) {
    // Positions first, normals and colour bytes in between, f_rest reversed
    // and the DC channels written blue, green, red.
    std::vector<Property> properties = {{"float", "x"},       {"float", "y"},       {"float", "z"},
                                        {"float", "nx"},      {"float", "ny"},      {"float", "nz"},
                                        {"uchar", "red"},     {"float", "f_dc_2"},  {"float", "f_dc_1"},
                                        {"float", "f_dc_0"}};
    for (int j = 8; j >= 0; --j) {
        properties.push_back({"float", "f_rest_" + std::to_string(j)});
    }
    for (const char* n : {"scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"}) {
        properties.push_back({"float", n});
    }
    properties.push_back({"uchar", "opacity"});
    std::vector<std::vector<float>> rows;
    for (int r = 0; r < 3; ++r) {
        std::vector<float> row;
        const float b = 100.0F * static_cast<float>(r);
        row.insert(row.end(), {b + 1, b + 2, b + 3, 0, 0, 1, 200, b + 12, b + 11, b + 10});
        for (int j = 8; j >= 0; --j) {
            row.push_back(b + 20 + static_cast<float>(j));
        }
        row.insert(row.end(), {b - 1, b - 2, b - 3, 1, b + 0.5F, 0, 0, static_cast<float>(37 + r)});
        rows.push_back(row);
    }
    GaussianSplatScene expected;
    expected.sh_degree = 1;
    for (int r = 0; r < 3; ++r) {
        const float b = 100.0F * static_cast<float>(r);
        expected.means.emplace_back(b + 1, b + 2, b + 3);
        expected.rotations.emplace_back(1, b + 0.5F, 0, 0);
        expected.log_scales.emplace_back(b - 1, b - 2, b - 3);
        expected.opacity_logits.push_back(static_cast<float>(37 + r));
        // DC in header order (blue value first), then coefficient-major
        // from the channel-major rest.
        expected.sh_coefficients.insert(expected.sh_coefficients.end(), {b + 12, b + 11, b + 10});
        for (int k = 1; k <= 3; ++k) {
            for (int c = 0; c < 3; ++c) {
                expected.sh_coefficients.push_back(b + 20 + static_cast<float>(c * 3 + k - 1));
            }
        }
    }
    EXPECT_EQ(readGaussianSplatPly(makePly("binary_little_endian", properties, rows)), expected);
    EXPECT_EQ(readGaussianSplatPly(makePly("binary_big_endian", properties, rows)), expected);

    // An all-float big-endian file of the writer's own layout.
    const GaussianSplatScene scene = randomScene(2, 4, 9);
    std::string image = text(encodeGaussianSplatPly(scene));
    const std::size_t body = image.find("end_header\n") + 11;
    image.replace(image.find("binary_little_endian"), 20, "binary_big_endian");
    const std::size_t shift = std::string("binary_little_endian").size() - std::string("binary_big_endian").size();
    for (std::size_t at = body - shift; at + 4 <= image.size(); at += 4) {
        std::swap(image[at], image[at + 3]);
        std::swap(image[at + 1], image[at + 2]);
    }
    EXPECT_EQ(readGaussianSplatPly(bytesOf(image)), scene);
}

// The layout most 3DGS trainers write and splat viewers read: positions,
// normals, DC, 45 rest values, opacity, scales, rotations (62 floats).
TEST(GaussianSplatPly, ReadsTheCommonTrainerLayout) {
    std::vector<Property> properties;
    for (const char* n : {"x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2"}) {
        properties.push_back({"float", n});
    }
    for (int j = 0; j < 45; ++j) {
        properties.push_back({"float", "f_rest_" + std::to_string(j)});
    }
    for (const char* n : {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"}) {
        properties.push_back({"float", n});
    }
    ASSERT_EQ(properties.size(), 62U);
    const GaussianSplatScene scene = randomScene(3, 5, 62);
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < 5; ++i) {
        std::vector<float> row = {scene.means[i].x(), scene.means[i].y(), scene.means[i].z(), 0, 0, 0};
        const float* block = scene.sh_coefficients.data() + i * 48;
        row.insert(row.end(), block, block + 3);
        for (int c = 0; c < 3; ++c) {
            for (int k = 1; k <= 15; ++k) {
                row.push_back(block[3 * k + c]);
            }
        }
        row.push_back(scene.opacity_logits[i]);
        row.insert(row.end(), scene.log_scales[i].data(), scene.log_scales[i].data() + 3);
        row.insert(row.end(), scene.rotations[i].data(), scene.rotations[i].data() + 4);
        rows.push_back(row);
    }
    EXPECT_EQ(readGaussianSplatPly(makePly("binary_little_endian", properties, rows)), scene);
}

TEST(GaussianSplatPly, AcceptsDegreeFourAndTinyRotations) {
    std::vector<Property> properties = degree0Properties();
    std::vector<float> row = degree0Row(1.0F);
    for (int j = 0; j < 72; ++j) {
        properties.push_back({"float", "f_rest_" + std::to_string(j)});
        row.push_back(static_cast<float>(j));
    }
    const GaussianSplatScene scene = readGaussianSplatPly(makePly("binary_little_endian", properties, {row}));
    EXPECT_EQ(scene.sh_degree, 4U);
    EXPECT_EQ(scene.sh_coefficients.size(), 75U);
    EXPECT_EQ(failedCondition([&] { rassertGaussianSplatSceneContract(scene); }),
              "isSupportedSphericalHarmonicsDegree(scene.sh_degree)");

    // Squared norm 1e-19 is above the 1e-20 floor and stays unnormalised.
    std::vector<float> tiny = degree0Row(0.0F);
    tiny[7] = std::sqrt(1.0e-19F);
    tiny[8] = tiny[9] = tiny[10] = 0.0F;
    const GaussianSplatScene small = readGaussianSplatPly(makePly("binary_little_endian", degree0Properties(), {tiny}));
    EXPECT_EQ(small.rotations[0][0], tiny[7]);
}

TEST(GaussianSplatPly, RefusesBadFilesWithTheirOwnMessage) {
    const auto valid = [](const std::string& format = "binary_little_endian") {
        return makePly(format, degree0Properties(), {degree0Row(1.0F), degree0Row(2.0F)});
    };
    const auto with = [](std::vector<Property> properties, std::vector<float> row,
                         const std::string& extra_header = "") {
        return makePly("binary_little_endian", properties, {row}, extra_header);
    };
    const auto without = [&](const std::string& name) {
        std::vector<Property> p = degree0Properties();
        std::vector<float> row = degree0Row(1.0F);
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (p[i].name == name) {
                p[i].name = "unused";
            }
        }
        return with(p, row);
    };
    const auto rest = [&](const std::vector<int>& indices) {
        std::vector<Property> p = degree0Properties();
        std::vector<float> row = degree0Row(1.0F);
        for (const int j : indices) {
            p.push_back({"float", "f_rest_" + std::to_string(j)});
            row.push_back(0.5F);
        }
        return with(p, row);
    };
    std::vector<std::uint8_t> cr = valid();
    cr.insert(cr.begin() + 3, '\r');
    std::vector<float> nan_row = degree0Row(1.0F);
    std::vector<Property> with_normal = degree0Properties();
    with_normal.push_back({"float", "nx"});
    nan_row.push_back(kNaN);
    std::vector<float> zero_rotation = degree0Row(1.0F);
    zero_rotation[7] = zero_rotation[8] = zero_rotation[9] = zero_rotation[10] = 0.0F;
    std::vector<float> inf_mean = degree0Row(1.0F);
    inf_mean[0] = std::numeric_limits<float>::infinity();
    std::string comment_first = text(valid());
    comment_first.insert(4, "comment first\n");
    std::string no_vertex_line = text(valid());
    no_vertex_line.replace(no_vertex_line.find("element vertex 2"), 16, "element face 2");
    std::vector<Property> thirteen = degree0Properties();
    thirteen.pop_back();
    const std::string row_condition = "finiteRow && std::isfinite(rotationSquaredNorm) && rotationSquaredNorm > 1.0e-20";

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string failure; // a prefix of "condition | message"
    };
    const Case cases[] = {
        {"empty image", {}, "!bytes.empty()"},
        {"no format line", bytesOf("ply"), "std::getline(stream, line) | Failed to read PLY format line"},
        {"carriage return", cr, "line == \"ply\" | Not a PLY file (first line:  ply\r )"},
        {"not a PLY", bytesOf("PNG\nformat\n"), "line == \"ply\" | Not a PLY file (first line:  PNG )"},
        {"comment before format", bytesOf(comment_first), "false | Unsupported PLY format:  comment first"},
        {"ascii", valid("ascii"), "header.is_binary | ASCII PLY not supported yet"},
        {"list property",
         with(degree0Properties(), degree0Row(1.0F), "property list uchar int vertex_indices\n"),
         "false | Unsupported PLY property type in:  property list uchar int vertex_indices"},
        {"double property", with({{"double", "x"}}, {1.0F}), "false | Unsupported PLY property type in:  property double x"},
        {"no vertices", makePly("binary_little_endian", degree0Properties(), {}), "header.vertex_count > 0 | PLY has no vertices"},
        {"negative vertices", makePly("binary_little_endian", degree0Properties(), {}, "", -4),
         "header.vertex_count > 0 | PLY has no vertices"},
        {"no vertex element", bytesOf(no_vertex_line), "header.vertex_count > 0 | PLY has no vertices"},
        {"vertex count not a number", bytesOf("ply\nformat binary_little_endian 1.0\nelement vertex many\n"),
         "std: stoi"},
        {"thirteen properties", with(thirteen, degree0Row(1.0F)),
         "header.properties.size() >= 14 | Too few properties for 3DGS PLY:  13"},
        {"no x", without("x"), "idx.x >= 0 && idx.y >= 0 && idx.z >= 0 | PLY missing position properties (x, y, z)"},
        {"no rot_2", without("rot_2"), "idx.rot_0 >= 0 && idx.rot_1 >= 0 && idx.rot_2 >= 0 && idx.rot_3 >= 0 | PLY missing rotation"},
        {"no scale_0", without("scale_0"), "idx.scale_0 >= 0 && idx.scale_1 >= 0 && idx.scale_2 >= 0 | PLY missing scale"},
        {"no opacity", without("opacity"), "idx.opacity >= 0 | PLY missing opacity property"},
        {"no f_dc_1", without("f_dc_1"), "idx.sh_dc.size() == 3 | PLY missing SH DC"},
        {"ten rest", rest({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
         "computed_rest == rest_count | SH rest count  10  does not correspond to integer SH degree (tried  1 )"},
        {"rest 8 missing", rest({0, 1, 2, 3, 4, 5, 6, 7, 9}), "position != idx.sh_rest_pos.cend()"},
        {"rest not numbered", rest({0, 1}) /* replaced below */, ""},
        {"NaN in an ignored property", with(with_normal, nan_row), row_condition},
        {"infinite mean", with(degree0Properties(), inf_mean), row_condition},
        {"zero rotation", with(degree0Properties(), zero_rotation), row_condition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "rest not numbered") {
            std::vector<Property> p = degree0Properties();
            p.push_back({"float", "f_rest_red"});
            EXPECT_EQ(readFailure(with(p, [] {
                          std::vector<float> r = degree0Row(1.0F);
                          r.push_back(0.0F);
                          return r;
                      }())),
                      "std: stoi");
            continue;
        }
        const std::string failure = readFailure(c.bytes);
        EXPECT_FALSE(failure.empty());
        EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure);
    }
}

// Every cut of a file image, inside the header or the body, fails with a
// clear error and never yields a partial scene.
TEST(GaussianSplatPly, TruncatedImagesFailAtEveryLength) {
    const GaussianSplatScene scene = randomScene(1, 3, 21);
    const std::vector<std::uint8_t> image = encodeGaussianSplatPly(scene);
    const std::size_t body = text(image).find("end_header\n") + 11;
    ScratchFolder folder;
    for (std::size_t length = 1; length < image.size(); ++length) {
        const std::vector<std::uint8_t> cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string failure = readFailure(cut);
        ASSERT_FALSE(failure.empty()) << length;
        if (length >= body) {
            EXPECT_EQ(failure.substr(0, 19), "stream.good() | PLY") << length;
        }
        if (length % 37 == 0 || length == body) {
            const fsys::path path = folder.path() / "cut.ply";
            writeBytes(path, cut);
            EXPECT_EQ(failedCondition([&] { readGaussianSplatPly(path); }).empty(), false) << length;
        }
    }
    // Bytes after the last record are ignored.
    std::vector<std::uint8_t> longer = image;
    longer.insert(longer.end(), {1, 2, 3});
    EXPECT_EQ(readGaussianSplatPly(longer), scene);
}

// A tiny file that claims two billion vertices fails on its missing records,
// not on reserving hundreds of gigabytes.
TEST(GaussianSplatPly, HugeVertexCountWithoutItsBytes) {
    std::string image = text(encodeGaussianSplatPly(randomScene(3, 2, 4)));
    image.replace(image.find("element vertex 2"), 16, "element vertex 2147483647");
    EXPECT_EQ(readFailure(bytesOf(image)).substr(0, 16), "stream.good() | ");
    ScratchFolder folder;
    writeBytes(folder.path() / "huge.ply", bytesOf(image));
    EXPECT_EQ(failedCondition([&] { readGaussianSplatPly(folder.path() / "huge.ply"); }), "stream.good()");
    std::istringstream stream(image);
    EXPECT_EQ(failedCondition([&] { readGaussianSplatPlyStream(stream); }), "stream.good()");
}

// Seeded corruption of a valid image: each either reads or fails with one of
// the documented errors.
TEST(GaussianSplatPly, CorruptImagesNeverCrash) {
    const std::vector<std::uint8_t> image = encodeGaussianSplatPly(randomScene(1, 5, 77));
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 400; ++trial) {
        std::vector<std::uint8_t> bytes = image;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) {
            bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        }
        try {
            const GaussianSplatScene scene = readGaussianSplatPly(bytes);
            EXPECT_EQ(scene.means.size(), scene.rotations.size());
            EXPECT_EQ(scene.sh_coefficients.size(), scene.means.size() * shScalarsPerSplat(scene));
        } catch (const RuntimeAssertError&) {
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        }
    }
}

TEST(GaussianSplatPly, WriterRefusesScenesItCouldNotReadBack) {
    ScratchFolder folder;
    const GaussianSplatScene good = randomScene(0, 3, 5);
    struct Case {
        const char* name;
        std::function<void(GaussianSplatScene&)> spoil;
        std::string condition;
    };
    const std::string row_condition = "finiteRow && std::isfinite(rotationSquaredNorm) && rotationSquaredNorm > 1.0e-20";
    const Case cases[] = {
        {"empty", [](GaussianSplatScene& s) { s = GaussianSplatScene{}; }, "count > 0"},
        {"rotation short", [](GaussianSplatScene& s) { s.rotations.pop_back(); }, "scene.rotations.size() == count"},
        {"log scale short", [](GaussianSplatScene& s) { s.log_scales.pop_back(); }, "scene.log_scales.size() == count"},
        {"opacity short", [](GaussianSplatScene& s) { s.opacity_logits.pop_back(); },
         "scene.opacity_logits.size() == count"},
        {"coefficients short", [](GaussianSplatScene& s) { s.sh_coefficients.pop_back(); },
         "scene.sh_coefficients.size() == expected_sh_total"},
        {"NaN coefficient", [](GaussianSplatScene& s) { s.sh_coefficients[4] = kNaN; }, row_condition},
        {"infinite scale", [](GaussianSplatScene& s) { s.log_scales[2].y() = -std::numeric_limits<float>::infinity(); },
         row_condition},
        {"zero rotation", [](GaussianSplatScene& s) { s.rotations[1].setZero(); }, row_condition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GaussianSplatScene scene = good;
        c.spoil(scene);
        const fsys::path path = folder.path() / (std::string(c.name) + ".ply");
        EXPECT_EQ(failedCondition([&] { writeGaussianSplatPly(path, scene); }), c.condition);
        EXPECT_FALSE(fsys::exists(path));
        EXPECT_FALSE(failedCondition([&] { encodeGaussianSplatPly(scene); }).empty());
    }
    GaussianSplatScene zero = good;
    zero.rotations[1].setZero();
    try {
        encodeGaussianSplatPly(zero);
        ADD_FAILURE() << "encoded a zero rotation";
    } catch (const RuntimeAssertError& error) {
        EXPECT_NE(error.message().find("row= 1 "), std::string::npos) << error.message();
    }
    EXPECT_EQ(failedCondition([&] { writeGaussianSplatPly(folder.path() / "missing" / "a.ply", good); }),
              "stream.is_open()");
    EXPECT_EQ(failedCondition([&] { readGaussianSplatPly(folder.path() / "absent.ply"); }),
              "std::filesystem::is_regular_file(path)");
    EXPECT_EQ(failedCondition([&] { readGaussianSplatPly(folder.path()); }),
              "std::filesystem::is_regular_file(path)");
}

// Runs `body` in a forked child and returns its exit code (-1 when it did not
// exit normally). The child never returns into the test framework.
int runInChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 98;
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        std::_Exit(code);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

constexpr int kChildSkip = 77;

// A real full disk: a 64 KiB tmpfs in a private mount namespace.
TEST(GaussianSplatPly, DiskFullWriteIsReported) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    ScratchFolder folder;
    const fsys::path small = folder.path() / "small";
    fsys::create_directories(small);
    const GaussianSplatScene scene = randomScene(3, 600, 8); // about 140 KiB
    const int code = runInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return kChildSkip;
        }
        try {
            writeGaussianSplatPly(small / "scene.ply", scene);
        } catch (const RuntimeAssertError& error) {
            const bool reported = error.condition() == "stream.good()" &&
                                  error.message() == "Error writing PLY file:  " + (small / "scene.ply").string();
            return reported ? 0 : 2;
        }
        return 1;
    });
    if (code == kChildSkip) {
        GTEST_SKIP() << "no private mount namespace with tmpfs here";
    }
    EXPECT_EQ(code, 0) << "1: the write claimed success; 2: another failure";
}

// A file the reading user may not open: "Failed to open ..." rather than a
// crash or an empty scene.
TEST(GaussianSplatPly, UnreadableFileIsReported) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "switching to an unprivileged user needs root";
    }
    ScratchFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    const fsys::path path = folder.path() / "private.ply";
    writeGaussianSplatPly(path, randomScene(0, 3, 1));
    ::chmod(path.c_str(), 0600);
    const int code = runInChild([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return kChildSkip;
        }
        try {
            readGaussianSplatPly(path);
            return 1;
        } catch (const RuntimeAssertError& error) {
            if (error.condition() != "stream.is_open()" ||
                error.message() != "Failed to open PLY file for reading:  " + path.string()) {
                return 2;
            }
        }
        try {
            readSparsePointsPlyAsBrushInitialSplats(path);
            return 1;
        } catch (const RuntimeAssertError& error) {
            const bool reported =
                error.condition() == "stream.is_open()" &&
                error.message() == "Failed to open sparse points PLY file for reading:  " + path.string();
            return reported ? 0 : 2;
        }
    });
    if (code == kChildSkip) {
        GTEST_SKIP() << "cannot switch to user 65534";
    }
    EXPECT_EQ(code, 0) << "1: the read succeeded; 2: another failure";
}

TEST(GaussianSplatPly, UniformWorldScale) {
    GaussianSplatScene scene = randomScene(0, 4, 13);
    const GaussianSplatScene before = scene;
    applyUniformWorldScale(scene, 2.0);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(scene.means[i], before.means[i] * 2.0F);
        for (int a = 0; a < 3; ++a) {
            EXPECT_FLOAT_EQ(scene.log_scales[i][a], before.log_scales[i][a] + std::log(2.0F));
        }
    }
    EXPECT_EQ(scene.rotations, before.rotations);
    EXPECT_EQ(scene.sh_coefficients, before.sh_coefficients);
    for (const double factor : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(), 1.0e-300}) {
        GaussianSplatScene copy = before;
        EXPECT_FALSE(failedCondition([&] { applyUniformWorldScale(copy, factor); }).empty()) << factor;
        EXPECT_EQ(copy, before);
    }
    GaussianSplatScene empty;
    EXPECT_FALSE(failedCondition([&] { applyUniformWorldScale(empty, 2.0); }).empty());
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::io
