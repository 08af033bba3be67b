#include <gtest/gtest.h>

#if KESTRIVAN_HAVE_CUDA

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/cuda/cuda_sift_blur.h"
#include "algorithms/keypoints_detector/cuda/cuda_sift_device.h"
#include "algorithms/keypoints_detector/cuda/cuda_sift_kernels.h"
#include "algorithms/keypoints_detector/cuda/cuda_sift_stable_scatter.h"
#include "algorithms/keypoints_detector/sift_math/sift_descriptor_math.h"
#include "algorithms/keypoints_detector/sift_math/sift_fp16.h"
#include "algorithms/keypoints_detector/sift_math/sift_orientation_math.h"
#include "algorithms/keypoints_detector/sift_math/sift_pyramid_math.h"
#include "algorithms/keypoints_detector/sift_math/sift_refine_math.h"
#include "algorithms/keypoints_detector/sift_blur_weights.h"
#include "base/rassert/rassert.h"
#include "cuda_sift_test_support.h"

namespace {

namespace cs = kestrivan::algorithms::keypoints_detector::cuda_sift;
namespace kc = kestrivan::algorithms::keypoints_detector::kernel_contract;
namespace sm = kestrivan::algorithms::keypoints_detector::sift_math;
using kestrivan::base::rassert::RuntimeAssertError;

using cuda_sift_test::hasCudaDevice;
using cuda_sift_test::noDeviceErrorText;

#define SKIP_WITHOUT_CUDA_DEVICE()                                                   \
    if (!hasCudaDevice()) {                                                          \
        GTEST_SKIP() << "needs a CUDA device; the kernels are only compiled here"; \
    }

template <typename F>
std::string thrownText(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

TEST(CudaSiftDeviceTest, HelpersWithoutDeviceThrowTheOperationAndCudaText) {
    SKIP_WITH_CUDA_DEVICE();
    const std::string cuda_text = noDeviceErrorText();
    ASSERT_NE(cs::lastCudaErrorText(), nullptr);
    EXPECT_EQ(std::string(cs::lastCudaErrorText()), cuda_text);

    EXPECT_EQ(cs::allocate_device(64), nullptr);
    EXPECT_EQ(cs::allocate_device(0), nullptr);
    cs::free_device(nullptr);

    float host[4] = {};
    void* fake = reinterpret_cast<void*>(std::uintptr_t{4096});
    const struct {
        const char* operation;
        std::function<void()> call;
    } cases[] = {
        {"copy_to_device", [&] { cs::copy_to_device(fake, host, sizeof(host)); }},
        {"copy_to_host", [&] { cs::copy_to_host(host, fake, sizeof(host)); }},
        {"memset", [&] { cs::memset_device(fake, 0, sizeof(host)); }},
        {"sync", [] { cs::sync_device(); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrownText(c.call), std::string("CUDA ") + c.operation + " failed: " + cuda_text);
    }
}

TEST(CudaSiftDeviceTest, HelpersCheckNullPointersAndSkipEmptyTransfers) {
    float host[4] = {};
    void* fake = reinterpret_cast<void*>(std::uintptr_t{4096});
    const struct {
        const char* prefix;
        std::function<void()> call;
    } cases[] = {
        {"CUDA copy_to_device(dst=null) failed", [&] { cs::copy_to_device(nullptr, host, 4); }},
        {"CUDA copy_to_device(src=null) failed", [&] { cs::copy_to_device(fake, nullptr, 4); }},
        {"CUDA copy_to_host(dst=null) failed", [&] { cs::copy_to_host(nullptr, fake, 4); }},
        {"CUDA copy_to_host(src=null) failed", [&] { cs::copy_to_host(host, nullptr, 4); }},
        {"CUDA memset(dst=null) failed", [&] { cs::memset_device(nullptr, 0, 4); }},
    };
    for (const auto& c : cases) {
        // Followed by ": " and the CUDA text when the runtime holds an error.
        EXPECT_EQ(thrownText(c.call).rfind(c.prefix, 0), 0U) << c.prefix;
    }
    // No bytes: nothing to do, whatever the pointers.
    EXPECT_TRUE(cs::copy_to_device(nullptr, nullptr, 0));
    EXPECT_TRUE(cs::copy_to_host(nullptr, nullptr, 0));
    EXPECT_TRUE(cs::memset_device(nullptr, 0, 0));
}

TEST(CudaSiftDeviceTest, BufferEnsureFailureNamesTheBufferAndLeavesItEmpty) {
    SKIP_WITH_CUDA_DEVICE();
    const std::string cuda_text = noDeviceErrorText();
    const struct {
        const char* label;
        const char* name;
        const char* shown;
    } cases[] = {
        {"candidates", "refined_float", "refined_float"},
        {"candidates", nullptr, "candidates"},
        {"candidates", "", "candidates"},
        {"", nullptr, "unnamed"},
        {nullptr, nullptr, "unnamed"},
    };
    for (const auto& c : cases) {
        cs::CudaDeviceBuffer buffer(c.label);
        EXPECT_EQ(thrownText([&] { buffer.ensure(1024, c.name); }),
                  std::string("CudaDeviceBuffer[") + c.shown + "] ensure(1024 bytes) failed: " + cuda_text);
        EXPECT_EQ(buffer.ptr, nullptr);
        EXPECT_EQ(buffer.bytes, 0U);
    }
    // Nothing to allocate for 0 bytes.
    cs::CudaDeviceBuffer empty("empty");
    EXPECT_NO_THROW(empty.ensure(0));
    EXPECT_EQ(empty.ptr, nullptr);
}

TEST(CudaSiftDeviceTest, BufferGrowsOnlyAndMovesLeaveTheSourceEmpty) {
    SKIP_WITHOUT_CUDA_DEVICE();
    cs::CudaDeviceBuffer buffer("grad_mag");
    buffer.ensure(1024);
    ASSERT_NE(buffer.ptr, nullptr);
    EXPECT_EQ(buffer.bytes, 1024U);
    const std::vector<std::uint8_t> pattern(1024, 0x5A);
    cs::copy_to_device(buffer.ptr, pattern.data(), pattern.size());
    void* first = buffer.ptr;
    // Smaller: the allocation and its contents stay.
    buffer.ensure(512);
    EXPECT_EQ(buffer.ptr, first);
    EXPECT_EQ(buffer.bytes, 1024U);
    std::vector<std::uint8_t> back(1024);
    cs::copy_to_host(back.data(), buffer.ptr, back.size());
    EXPECT_EQ(back, pattern);
    buffer.ensure(4096);
    EXPECT_EQ(buffer.bytes, 4096U);

    cs::CudaDeviceBuffer moved(std::move(buffer));
    EXPECT_EQ(moved.bytes, 4096U);
    EXPECT_STREQ(moved.label, "grad_mag");
    EXPECT_EQ(buffer.ptr, nullptr);
    EXPECT_EQ(buffer.bytes, 0U);
    EXPECT_STREQ(buffer.label, "");
}

TEST(CudaSiftDeviceTest, BlurRefusesKernelsOfMoreThan128Weights) {
    // The size check comes before any device work.
    try {
        cs::cuda_blur_to_device(nullptr, nullptr, nullptr, nullptr, 8, 8, 15.76F);
        FAIL() << "no exception";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "kernel.size() <= 128U");
        EXPECT_EQ(error.function(), "cuda_blur_to_device");
    }
    // 127 weights pass it and reach the weight upload (here into no buffer).
    EXPECT_EQ(thrownText([] { cs::cuda_blur_to_device(nullptr, nullptr, nullptr, nullptr, 8, 8, 15.75F); })
                  .rfind("CUDA copy_to_device(dst=null) failed", 0),
              0U);
}

TEST(CudaSiftDeviceTest, LaunchFailuresSurfaceAtTheNextSynchronisation) {
    SKIP_WITH_CUDA_DEVICE();
    float* fake = reinterpret_cast<float*>(std::uintptr_t{4096});
    // Launches return without a word; the failure shows at the next sync.
    EXPECT_NO_THROW(cs::buildDog(fake, fake, fake, 16, 16, 64));
    EXPECT_NO_THROW(cs::packDescriptorsFp16(fake, reinterpret_cast<std::uint16_t*>(fake), 2, 128));
    EXPECT_EQ(thrownText([] { cs::sync_device(); }).rfind("CUDA sync failed: ", 0), 0U);
}

// A device buffer record with a size but no allocation, for the host checks
// that must fail before any device work; it never frees its fake pointer.
struct FakeBuffer {
    cs::CudaDeviceBuffer buffer;
    explicit FakeBuffer(std::size_t bytes) {
        buffer.ptr = bytes != 0 ? reinterpret_cast<void*>(std::uintptr_t{4096}) : nullptr;
        buffer.bytes = bytes;
    }
    ~FakeBuffer() { buffer.ptr = nullptr; }
};

// Exclusive offsets that must add up to the expected total.
void prefixOffsets(std::span<const std::int32_t> counts, std::span<std::int32_t> offsets, std::size_t,
                   std::int32_t expected_total) {
    std::int32_t sum = 0;
    for (std::size_t t = 0; t < counts.size(); ++t) {
        offsets[t] = sum;
        sum += counts[t];
    }
    if (sum != expected_total) {
        throw std::runtime_error("tile counts do not add up");
    }
}

// Every size check of the stable compaction, each run with one size wrong.
TEST(CudaSiftDeviceTest, StableScatterChecksSizesBeforeDeviceWork) {
    struct Sizes {
        std::size_t host_tiles = 4;
        std::size_t device_tile_bytes = 16;
        std::size_t flags = 1000;
        std::size_t candidates = 12 * 100;
        std::size_t refined_float = 24 * 1000;
        std::size_t refined_compact = 24 * 100;
        std::uint64_t maximum_slots = 1000;
    };
    const char* kParameters = "(params.input==Input::Flags || params.input==Input::Refined)";
    const char* kSizes = "tiles<=host_stable_counts.size() && tiles<=host_stable_offsets.size()";
    const struct {
        const char* what;
        Sizes sizes;
        kc::StableCompactParameters params;
        std::int32_t expected;
        const char* condition_prefix;
    } cases[] = {
        {"unknown input", {}, {1000, 40, 25, static_cast<kc::Input>(2)}, 10, kParameters},
        {"zero count", {}, {0, 40, 25, kc::Input::Flags}, 0, kParameters},
        {"zero width", {}, {1000, 0, 25, kc::Input::Flags}, 0, kParameters},
        {"beyond the plan", Sizes{.maximum_slots = 999}, {1000, 40, 25, kc::Input::Flags}, 10, kParameters},
        {"host tile arrays", Sizes{.host_tiles = 3}, {1000, 40, 25, kc::Input::Flags}, 10, kSizes},
        {"device tile arrays", Sizes{.device_tile_bytes = 12}, {1000, 40, 25, kc::Input::Flags}, 10, kSizes},
        {"negative expected", {}, {1000, 40, 25, kc::Input::Flags}, -1, kSizes},
        {"expected beyond count", {}, {1000, 40, 25, kc::Input::Refined}, 1001, kSizes},
        {"count beyond the level", {}, {1000, 40, 24, kc::Input::Flags}, 10, kSizes},
        {"flag bytes", Sizes{.flags = 999}, {1000, 40, 25, kc::Input::Flags}, 10, kSizes},
        {"candidate records", {}, {1000, 40, 25, kc::Input::Flags}, 101, kSizes},
        {"refined input records", Sizes{.refined_float = 24 * 999}, {1000, 40, 25, kc::Input::Refined}, 10, kSizes},
        {"compact records", {}, {1000, 40, 25, kc::Input::Refined}, 101, kSizes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::int32_t> host_counts(c.sizes.host_tiles);
        std::vector<std::int32_t> host_offsets(c.sizes.host_tiles);
        FakeBuffer tile_counts(c.sizes.device_tile_bytes);
        FakeBuffer tile_offsets(c.sizes.device_tile_bytes);
        FakeBuffer flags(c.sizes.flags);
        FakeBuffer candidates(c.sizes.candidates);
        FakeBuffer refined_float(c.sizes.refined_float);
        FakeBuffer refined_compact(c.sizes.refined_compact);
        const cs::CudaStableScatterWorkspace workspace{host_counts, host_offsets, &tile_counts.buffer,
                                                       &tile_offsets.buffer, &candidates.buffer,
                                                       &refined_float.buffer, &refined_compact.buffer,
                                                       c.sizes.maximum_slots, &prefixOffsets};
        try {
            cs::stableScatter(workspace, &flags.buffer, c.params, c.expected);
            ADD_FAILURE() << "no exception";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition().rfind(c.condition_prefix, 0), 0U) << error.condition();
        }
    }
}

TEST(CudaSiftDeviceTest, StableScatterWithinItsSizesReachesTheDevice) {
    SKIP_WITH_CUDA_DEVICE();
    std::vector<std::int32_t> host_counts(4);
    std::vector<std::int32_t> host_offsets(4);
    FakeBuffer tile_counts(16);
    FakeBuffer tile_offsets(16);
    FakeBuffer flags(1000);
    FakeBuffer candidates(12 * 100);
    const cs::CudaStableScatterWorkspace workspace{host_counts,        host_offsets, &tile_counts.buffer,
                                                   &tile_offsets.buffer, &candidates.buffer, nullptr,
                                                   nullptr,            1000,         &prefixOffsets};
    EXPECT_EQ(thrownText([&] {
                  cs::stableScatter(workspace, &flags.buffer, {1000, 40, 25, kc::Input::Flags}, 100);
              }).rfind("CUDA sync failed: ", 0),
              0U);
}

// ---- Device runs: each kernel against the shared maths on the host. ----

template <typename T>
cs::CudaDeviceBuffer upload(const std::vector<T>& values) {
    cs::CudaDeviceBuffer buffer("test");
    buffer.ensure(values.size() * sizeof(T));
    cs::copy_to_device(buffer.ptr, values.data(), values.size() * sizeof(T));
    return buffer;
}

template <typename T>
std::vector<T> download(const cs::CudaDeviceBuffer& buffer, std::size_t count) {
    std::vector<T> values(count);
    cs::copy_to_host(values.data(), buffer.ptr, count * sizeof(T));
    return values;
}

std::vector<float> randomImage(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(0.0F, 255.0F);
    std::vector<float> image(static_cast<std::size_t>(width * height));
    for (float& v : image) {
        v = dist(rng);
    }
    return image;
}

TEST(CudaSiftDeviceTest, ScaleSpaceKernelsMatchTheHost) {
    SKIP_WITHOUT_CUDA_DEVICE();
    const int width = 37;
    const int height = 29;
    const std::size_t n = static_cast<std::size_t>(width * height);
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131) % 251);
    }
    cs::CudaDeviceBuffer d_bytes = upload(bytes);
    cs::CudaDeviceBuffer gray("gray");
    gray.ensure(4 * n);
    cs::grayU8ToF32(d_bytes.as<std::uint8_t>(), gray.as<float>(), width, height, width);
    const std::vector<float> image = download<float>(gray, n);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(image[i], static_cast<float>(bytes[i]));
    }

    // Blur: weights as the host builds them.
    cs::CudaDeviceBuffer blurred("blurred");
    cs::CudaDeviceBuffer temp("temp");
    cs::CudaDeviceBuffer weights("weights");
    blurred.ensure(4 * n);
    temp.ensure(4 * n);
    weights.ensure(512);
    cs::cuda_blur_to_device(gray.as<float>(), blurred.as<float>(), temp.as<float>(), weights.as<float>(), width,
                            height, 1.5198685F);
    const std::vector<float> kernel = kestrivan::algorithms::keypoints_detector::siftGaussianBlurWeights(1.5198685F);
    const int radius = static_cast<int>(kernel.size() / 2);
    std::vector<float> host_temp(n);
    std::vector<float> host_blur(n);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            host_temp[static_cast<std::size_t>(y * width + x)] =
                sm::blurHorizontalAt(image.data(), width, kernel.data(), radius, width, x, y);
        }
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            host_blur[static_cast<std::size_t>(y * width + x)] =
                sm::blurVerticalAt(host_temp.data(), width, kernel.data(), radius, height, x, y);
        }
    }
    EXPECT_EQ(download<float>(blurred, n), host_blur);  // fused multiply-adds on both sides

    // DoG of (gray, blurred) and flags of three such levels.
    cs::CudaDeviceBuffer dog("dog");
    dog.ensure(4 * n);
    cs::buildDog(gray.as<float>(), blurred.as<float>(), dog.as<float>(), width, height, 4 * width);
    const std::vector<float> d = download<float>(dog, n);
    cs::CudaDeviceBuffer flags("flags");
    flags.ensure(n);
    cs::detectExtremaFlags(gray.as<float>(), dog.as<float>(), blurred.as<float>(), flags.as<std::uint8_t>(), 0.0F,
                           width, height, 4 * width);
    cs::sync_device();
    const std::vector<std::uint8_t> f = download<std::uint8_t>(flags, n);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * width + x);
            ASSERT_EQ(d[i], host_blur[i] - image[i]);
            ASSERT_EQ(f[i], sm::extremumFlagAt(image.data(), d.data(), host_blur.data(), width, 0.0F, width, height,
                                               x, y));
        }
    }
}

TEST(CudaSiftDeviceTest, CompactionAndRefinementMatchTheHost) {
    SKIP_WITHOUT_CUDA_DEVICE();
    const int width = 40;
    const int height = 30;
    const std::size_t n = static_cast<std::size_t>(width * height);
    std::vector<std::uint8_t> flags(n, 0);
    std::vector<kc::PackedCandidate> expected_candidates;
    for (std::size_t i = 0; i < n; ++i) {
        if ((i * 7919) % 13 == 0) {
            flags[i] = 1;
            expected_candidates.push_back({static_cast<std::int32_t>(i % width), static_cast<std::int32_t>(i / width), 1U});
        }
    }
    const auto kept = static_cast<std::int32_t>(expected_candidates.size());
    cs::CudaDeviceBuffer d_flags = upload(flags);
    std::vector<std::int32_t> host_counts(8);
    std::vector<std::int32_t> host_offsets(8);
    cs::CudaDeviceBuffer tile_counts("stable_tile_counts");
    cs::CudaDeviceBuffer tile_offsets("stable_tile_offsets");
    cs::CudaDeviceBuffer candidates("candidates");
    cs::CudaDeviceBuffer refined_float("refined_float");
    cs::CudaDeviceBuffer refined_compact("refined_compact");
    tile_counts.ensure(32);
    tile_offsets.ensure(32);
    candidates.ensure(12 * n);
    refined_float.ensure(24 * n);
    refined_compact.ensure(24 * n);
    const cs::CudaStableScatterWorkspace workspace{host_counts, host_offsets, &tile_counts, &tile_offsets,
                                                   &candidates, &refined_float, &refined_compact, 4 * n,
                                                   &prefixOffsets};
    cs::stableScatter(workspace, &d_flags, {static_cast<std::int32_t>(n), width, height, kc::Input::Flags}, kept);
    const std::vector<kc::PackedCandidate> got = download<kc::PackedCandidate>(candidates, expected_candidates.size());
    ASSERT_EQ(std::memcmp(got.data(), expected_candidates.data(), got.size() * sizeof(kc::PackedCandidate)), 0);
    // A wrong expected total fails in the offset builder.
    EXPECT_THROW(cs::stableScatter(workspace, &d_flags,
                                   {static_cast<std::int32_t>(n), width, height, kc::Input::Flags}, kept - 1),
                 std::runtime_error);

    // Refinement of every candidate on random Gaussian levels.
    std::vector<cs::CudaDeviceBuffer> levels;
    std::vector<std::vector<float>> host_levels;
    for (unsigned l = 0; l < 5; ++l) {
        host_levels.push_back(randomImage(width, height, 100 + l));
        levels.push_back(upload(host_levels.back()));
    }
    cs::refineKeypoints(levels[0].as<float>(), levels[1].as<float>(), levels[2].as<float>(), levels[3].as<float>(),
                        levels[4].as<float>(), candidates.as<kc::PackedCandidate>(),
                        refined_float.as<kc::RefinedKeypointRecord>(), width, height, kept, 1, 2.0F, 2.0158737F,
                        20.0F, 0.0F);
    cs::sync_device();
    const std::vector<kc::RefinedKeypointRecord> records = download<kc::RefinedKeypointRecord>(refined_float, got.size());
    const sm::GaussianOctaveLevels host{{host_levels[0].data(), host_levels[1].data(), host_levels[2].data(),
                                         host_levels[3].data(), host_levels[4].data()}};
    std::int32_t valid = 0;
    std::vector<kc::RefinedKeypointRecord> kept_records;
    // The device may contract multiply-adds and rounds exp2 its own way: a
    // candidate right at a threshold may fall the other way, but not more.
    int decision_mismatches = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const kc::RefinedKeypointRecord r =
            sm::refineCandidate(host, width, height, got[i].x, got[i].y, 1, 2.0F, 2.0158737F, 20.0F, 0.0F);
        decision_mismatches += records[i].valid != r.valid ? 1 : 0;
        if (r.valid == 1.0F && records[i].valid == 1.0F) {
            EXPECT_NEAR(records[i].x, r.x, 1e-3);
            EXPECT_NEAR(records[i].y, r.y, 1e-3);
            EXPECT_NEAR(records[i].sigma, r.sigma, 1e-3);
            EXPECT_NEAR(records[i].response, r.response, 1e-2);
        }
        if (records[i].valid >= 0.5F && sm::truncToInt(records[i].y) < 2 * height) {
            kept_records.push_back(records[i]);
            ++valid;
        }
    }
    EXPECT_LE(decision_mismatches, 2);
    // Refined compaction by rows of the (twice as large) input image.
    cs::stableScatter(workspace, nullptr, {kept, width, 2 * height, kc::Input::Refined}, valid);
    const std::vector<kc::RefinedKeypointRecord> compact =
        download<kc::RefinedKeypointRecord>(refined_compact, kept_records.size());
    EXPECT_EQ(std::memcmp(compact.data(), kept_records.data(), compact.size() * sizeof(kc::RefinedKeypointRecord)), 0);
}

TEST(CudaSiftDeviceTest, OrientationAndDescriptorSchedulesMatchTheHost) {
    SKIP_WITHOUT_CUDA_DEVICE();
    const int width = 48;
    const int height = 40;
    const std::size_t n = static_cast<std::size_t>(width * height);
    const std::vector<float> image = randomImage(width, height, 5);
    cs::CudaDeviceBuffer d_image = upload(image);
    cs::CudaDeviceBuffer mag("grad_mag");
    cs::CudaDeviceBuffer ang("grad_angle");
    mag.ensure(4 * n);
    ang.ensure(4 * n);
    cs::computeGradients(d_image.as<float>(), mag.as<float>(), ang.as<float>(), width, height);
    cs::sync_device();
    const std::vector<float> h_mag = download<float>(mag, n);
    const std::vector<float> h_ang = download<float>(ang, n);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const sm::Gradient g = sm::gradientAt(image.data(), width, height, x, y);
            ASSERT_NEAR(h_mag[static_cast<std::size_t>(y * width + x)], g.magnitude, 1e-3);
        }
    }

    const std::vector<float> kp = {20.3F, 18.7F, 1.6F, 0.05F, 5.0F, 6.0F, 2.2F, -0.1F, -3.0F, 4.0F, 1.0F, 0.2F};
    const int count = 3;
    cs::CudaDeviceBuffer d_kp = upload(kp);
    cs::CudaDeviceBuffer counts("orient_counts");
    cs::CudaDeviceBuffer values("orient_values");
    counts.ensure(4 * count);
    values.ensure(16 * count);
    std::vector<std::vector<float>> by_schedule;
    for (int schedule : {1, 2, 2, 0}) {
        cs::assignOrientations(d_kp.as<float>(), mag.as<float>(), ang.as<float>(), counts.as<std::uint32_t>(),
                               values.as<float>(), width, height, count, 1.0F, schedule);
        cs::sync_device();
        by_schedule.push_back(download<float>(values, 4 * count));
        const std::vector<std::uint32_t> c = download<std::uint32_t>(counts, count);
        EXPECT_EQ(c[2], 0U);  // outside the image
    }
    EXPECT_EQ(by_schedule[1], by_schedule[2]);  // the fixed order repeats bit for bit
    for (std::size_t i = 0; i < by_schedule[0].size(); ++i) {
        EXPECT_NEAR(by_schedule[0][i], by_schedule[1][i], 1e-3);
        EXPECT_NEAR(by_schedule[3][i], by_schedule[1][i], 1e-3);
    }

    // Descriptors of two jobs under every schedule, then fp16 packing.
    const std::vector<float> jx = {20.3F, 30.1F};
    const std::vector<float> jy = {18.7F, 12.2F};
    const std::vector<float> js = {1.6F, 2.4F};
    const std::vector<float> ja = {0.3F, 4.0F};
    cs::CudaDeviceBuffer dx = upload(jx);
    cs::CudaDeviceBuffer dy = upload(jy);
    cs::CudaDeviceBuffer dsig = upload(js);
    cs::CudaDeviceBuffer dang = upload(ja);
    cs::CudaDeviceBuffer descriptors("descriptors");
    cs::CudaDeviceBuffer halves("half_descriptors");
    descriptors.ensure(512 * 2);
    halves.ensure(256 * 2);
    std::vector<std::vector<float>> results;
    for (int schedule : {1, 2, 2, 0}) {
        cs::buildDescriptorsRootsift(dx.as<float>(), dy.as<float>(), dsig.as<float>(), dang.as<float>(),
                                     mag.as<float>(), ang.as<float>(), descriptors.as<float>(), 2, width, height, true,
                                     schedule);
        cs::sync_device();
        results.push_back(download<float>(descriptors, 256));
    }
    EXPECT_EQ(results[1], results[2]);
    for (std::size_t i = 0; i < 256; ++i) {
        EXPECT_NEAR(results[0][i], results[1][i], 1e-4);
        EXPECT_NEAR(results[3][i], results[1][i], 1e-4);
    }
    cs::packDescriptorsFp16(descriptors.as<float>(), halves.as<std::uint16_t>(), 2, 128);
    cs::sync_device();
    const std::vector<std::uint16_t> packed = download<std::uint16_t>(halves, 256);
    for (std::size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(packed[i], sm::descriptorValueToHalf(results[3][i]));
    }
}

}  // namespace

#endif  // KESTRIVAN_HAVE_CUDA
