#include "project/project_fs/sha256.h"

#include "base/rassert/rassert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using kestrivan::base::rassert::RuntimeAssertError;
using kestrivan::fs::Sha256;
using Backend = kestrivan::fs::Sha256::Backend;

std::string hashWith(Backend backend, const std::string& bytes)
{
    Sha256 hasher(backend);
    hasher.update(bytes.data(), bytes.size());
    return hasher.finalizeHex();
}

// Each back end that this processor can run.
std::vector<Backend> runnableBackends()
{
    std::vector<Backend> backends{Backend::Portable};
    if (kestrivan::fs::cpuSupportsSha256Extensions()) {
        backends.push_back(Backend::X86ShaSsse3);
    }
    return backends;
}

class ExtensionsHidden {
public:
    ExtensionsHidden() { kestrivan::fs::detail::hideSha256ExtensionsForTesting(true); }
    ~ExtensionsHidden() { kestrivan::fs::detail::hideSha256ExtensionsForTesting(false); }
};

// FIPS 180-4 / NIST examples and the padding boundaries (55 bytes leave room
// for the length in the same block, 56 to 63 do not, 64 fills a block).
TEST(Sha256Test, KnownDigestsOnEveryBackend)
{
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(Sha256::hash(c.message.data(), c.message.size()), c.digest);
        for (const Backend backend : runnableBackends()) {
            SCOPED_TRACE(static_cast<int>(backend));
            EXPECT_EQ(hashWith(backend, c.message), c.digest);
        }
    }
}

// Random lengths, random chunkings (zero-length chunks and chunks across
// block edges included) and both back ends all agree with one update on
// the portable back end.
TEST(Sha256Test, ChunkingAndBackendsAgreeOnRandomInputs)
{
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 400; ++round) {
        const std::size_t length = round < 300 ? random() % 300 : random() % 70000;
        std::string bytes(length, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        SCOPED_TRACE(length);
        const std::string expected = hashWith(Backend::Portable, bytes);
        for (const Backend backend : runnableBackends()) {
            EXPECT_EQ(hashWith(backend, bytes), expected);
            Sha256 chunked(backend);
            std::size_t offset = 0;
            while (offset < length) {
                const std::size_t chunk = std::min<std::size_t>(random() % 150, length - offset);
                chunked.update(bytes.data() + offset, chunk);
                offset += chunk;
            }
            chunked.update(nullptr, 0);
            EXPECT_EQ(chunked.finalizeHex(), expected);
        }
    }
}

TEST(Sha256Test, DigestTextIsStableAndUpdateAfterFinalizeFails)
{
    Sha256 hasher;
    hasher.update("abc", 3);
    const std::string first = hasher.finalizeHex();
    EXPECT_EQ(hasher.finalizeHex(), first);
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    try {
        hasher.update("d", 1);
        ADD_FAILURE() << "update after finalizeHex was accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "blockPos_ < block_.size() && !finalized_");
        EXPECT_EQ(error.message(), "SHA-256 update requires an unfinished, bounded block");
    }
    EXPECT_EQ(hasher.finalizeHex(), first);
}

TEST(Sha256Test, BackendChoiceAndNames)
{
    EXPECT_STREQ(Sha256(Backend::Portable).backendName(), "portable");
    EXPECT_TRUE(Sha256::isBackendAvailable(Backend::Automatic));
    EXPECT_TRUE(Sha256::isBackendAvailable(Backend::Portable));
    EXPECT_EQ(Sha256::isBackendAvailable(Backend::X86ShaSsse3), kestrivan::fs::cpuSupportsSha256Extensions());
    EXPECT_FALSE(Sha256::isBackendAvailable(static_cast<Backend>(3)));
    const char* expectedAutomatic = kestrivan::fs::cpuSupportsSha256Extensions() ? "x86-sha-ssse3" : "portable";
    EXPECT_STREQ(Sha256().backendName(), expectedAutomatic);
    EXPECT_STREQ(Sha256(Backend::Automatic).backendName(), expectedAutomatic);
    if (kestrivan::fs::cpuSupportsSha256Extensions()) {
        EXPECT_STREQ(Sha256(Backend::X86ShaSsse3).backendName(), "x86-sha-ssse3");
    }
}

TEST(Sha256Test, UnavailableOrUnknownBackendIsRefused)
{
    const auto expectRefused = [](Backend backend) {
        try {
            Sha256 hasher(backend);
            ADD_FAILURE() << "backend " << static_cast<int>(backend) << " was accepted";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), "isBackendAvailable(backend)");
            EXPECT_EQ(error.message(), "SHA-256 requested backend is unsupported or invalid");
        }
    };
    expectRefused(static_cast<Backend>(3));
    expectRefused(static_cast<Backend>(-1));

    // A processor without the SHA extensions: the explicit request fails
    // rather than falling back, while Automatic takes the portable back end.
    const ExtensionsHidden hidden;
    EXPECT_FALSE(kestrivan::fs::cpuSupportsSha256Extensions());
    expectRefused(Backend::X86ShaSsse3);
    EXPECT_STREQ(Sha256().backendName(), "portable");
    EXPECT_EQ(Sha256::hash("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The processor test over made-up CPUID answers, one requirement missing at
// a time.
TEST(Sha256Test, ProcessorTestNeedsEveryFeatureBit)
{
    struct Case {
        const char* name;
        std::uint32_t maxLeaf;
        std::uint32_t leaf1Ecx;
        std::uint32_t leaf1Edx;
        std::uint32_t leaf7Ebx;
        bool expected;
    };
    constexpr std::uint32_t ssse3 = 1U << 9;
    constexpr std::uint32_t sse2 = 1U << 26;
    constexpr std::uint32_t sha = 1U << 29;
    const Case cases[] = {
        {"everything", 7, ssse3, sse2, sha, true},
        {"higher max leaf", 0x10, ssse3, sse2, sha, true},
        {"max leaf 0", 0, ssse3, sse2, sha, false},
        {"no ssse3", 7, 0, sse2, sha, false},
        {"no sse2", 7, ssse3, 0, sha, false},
        {"max leaf 6", 6, ssse3, sse2, sha, false},
        {"no sha", 7, ssse3, sse2, ~sha, false},
    };
    static const Case* current = nullptr;
    const auto fakeCpuid = [](std::uint32_t leaf, std::uint32_t) {
        kestrivan::fs::detail::CpuidRegisters r;
        if (leaf == 0) {
            r.eax = current->maxLeaf;
        } else if (leaf == 1) {
            r.ecx = current->leaf1Ecx;
            r.edx = current->leaf1Edx;
        } else if (leaf == 7 && current->maxLeaf >= 7) {
            r.ebx = current->leaf7Ebx;
        } else if (leaf == 7) {
            r.ebx = sha; // a leaf beyond the maximum must not be trusted
        }
        return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        EXPECT_EQ(kestrivan::fs::detail::sha256ExtensionsFromCpuid(+fakeCpuid), c.expected);
    }
    current = nullptr;
}

} // namespace
