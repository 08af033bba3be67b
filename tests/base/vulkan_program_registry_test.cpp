#include "base/gpu/libgpu/vulkan/engine/program_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"
#include "kestrivan_base_tests_vk_programs.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;

constexpr std::uint32_t kSpirvMagic = 0x07230203U;

std::uint32_t firstWord(const avk2::ProgramBinary& binary) {
    std::uint32_t word = 0;
    std::memcpy(&word, binary.data(), sizeof(word));
    return word;
}

// The programs built into this executable by kestrivan_add_vulkan_programs;
// each must survive linking and be registered under its generated name.
TEST(VulkanProgramRegistryTest, EmbeddedProgramsAreRegisteredWithSpirv) {
    struct Expected {
        const avk2::ProgramBinaries* symbol;
        const char* name;
    };
    const Expected expected[] = {
        {&avk2::programs::program_010_test_fill_comp, "010_test_fill_comp"},
        {&avk2::programs::program_010_test_fill_WITH_INDEX_1_comp, "010_test_fill_WITH_INDEX_1_comp"},
    };
    for (const Expected& program : expected) {
        SCOPED_TRACE(program.name);
        const avk2::ProgramBinaries* found = avk2::findProgram(program.name);
        ASSERT_EQ(found, program.symbol);
        EXPECT_EQ(found->name(), program.name);
        EXPECT_TRUE(found->isProgramNameEndsWith("_comp"));
        const avk2::ProgramBinary& binary = found->getBinary();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(binary.data()) % 4, 0U);
        EXPECT_EQ(binary.size() % 4, 0U);
        // Header of five words plus at least an entry point.
        EXPECT_GT(binary.size(), 20U);
        EXPECT_EQ(firstWord(binary), kSpirvMagic);
    }
    // The switch changes the code, not only the name.
    const avk2::ProgramBinary& plain = expected[0].symbol->getBinary();
    const avk2::ProgramBinary& variant = expected[1].symbol->getBinary();
    EXPECT_FALSE(plain.size() == variant.size() && std::memcmp(plain.data(), variant.data(), plain.size()) == 0);
}

TEST(VulkanProgramRegistryTest, IdsFollowRegistrationOrderFromZero) {
    const std::vector<const avk2::ProgramBinaries*> programs = avk2::registeredPrograms();
    ASSERT_GE(programs.size(), 2U);
    std::set<std::string> names;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        EXPECT_EQ(programs[i]->id(), i) << programs[i]->name();
        EXPECT_TRUE(names.insert(programs[i]->name()).second) << "duplicate " << programs[i]->name();
    }

    // A later registration takes the next id and leaves the registry with
    // its record.
    static const std::uint32_t kWords[] = {kSpirvMagic};
    static const avk2::ProgramBinary kBinary(kWords, sizeof(kWords));
    {
        const avk2::ProgramBinaries late({&kBinary}, "999_late_comp");
        EXPECT_EQ(late.id(), programs.back()->id() + 1);
        EXPECT_EQ(avk2::findProgram("999_late_comp"), &late);
        EXPECT_EQ(&late.getBinary(), &kBinary);
        EXPECT_EQ(avk2::registeredPrograms().size(), programs.size() + 1);
    }
    EXPECT_EQ(avk2::findProgram("999_late_comp"), nullptr);
    EXPECT_EQ(avk2::registeredPrograms(), programs);
    EXPECT_EQ(avk2::findProgram("no_such_program_comp"), nullptr);
}

TEST(VulkanProgramRegistryTest, ProgramWithoutBlobFailsGetBinary) {
    const avk2::ProgramBinaries empty({}, "000_empty_comp");
    try {
        (void)empty.getBinary();
        FAIL() << "getBinary returned for a program without a blob";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "binaries_.size() > 0");
        EXPECT_EQ(error.function(), "getBinary");
        EXPECT_EQ(error.file().rfind("source/base/gpu/libgpu/vulkan/engine", 0), 0U) << error.file();
    }
}

TEST(VulkanProgramRegistryTest, ProgramNameSuffix) {
    struct Case {
        const char* name;
        const char* suffix;
        bool expected;
    };
    const Case cases[] = {
        {"010_initialize_comp", "_comp", true},
        {"010_initialize_comp", "", true},
        {"", "", true},
        {"abcd", "_comp", false},
        {"_comp", "_comp", true},
        {"010_draw_vert", "_comp", false},
        {"010_initialize_comp", "_Comp", false},
        {"060_build_dog_comp", "dog_comp", true},
        {"x_comp", "xx_comp", false},
    };
    for (const Case& c : cases) {
        const avk2::ProgramBinaries program({}, c.name);
        EXPECT_EQ(program.isProgramNameEndsWith(c.suffix), c.expected)
            << "name \"" << c.name << "\" suffix \"" << c.suffix << "\"";
    }
}

}  // namespace
