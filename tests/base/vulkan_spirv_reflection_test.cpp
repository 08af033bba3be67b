#include "base/gpu/libgpu/vulkan/engine/program_registry.h"
#include "base/gpu/libgpu/vulkan/spirv_reflect/shader_module_info.h"
#include "base/rassert/rassert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using avk2::DescriptorAccess;
using avk2::ShaderModuleInfo;
using kestrivan::base::rassert::RuntimeAssertError;
using vk::DescriptorType;

constexpr const char* kReflect = "020_test_reflect_comp";
constexpr const char* kKinds = "021_test_reflect_kinds_comp";
constexpr const char* kFill = "010_test_fill_comp";

std::vector<std::uint32_t> programWords(const char* name) {
    const avk2::ProgramBinaries* program = avk2::findProgram(name);
    if (program == nullptr) {
        ADD_FAILURE() << "program " << name << " is not registered";
        return {};
    }
    const avk2::ProgramBinary& binary = program->getBinary();
    std::vector<std::uint32_t> words(binary.size() / 4);
    std::memcpy(words.data(), binary.data(), words.size() * 4);
    return words;
}

ShaderModuleInfo fromWords(const std::vector<std::uint32_t>& words, const char* name) {
    return ShaderModuleInfo({reinterpret_cast<const unsigned char*>(words.data()), words.size() * 4}, name);
}

ShaderModuleInfo load(const char* name) {
    return fromWords(programWords(name), name);
}

// Runs the call and expects the runtime check with that condition (and,
// when given, that message).
void expectCheck(const std::function<void()>& call, const std::string& condition,
                 const std::optional<std::string>& message = std::nullopt) {
    try {
        call();
        ADD_FAILURE() << "no check fired, expected " << condition;
    } catch (const RuntimeAssertError& e) {
        EXPECT_EQ(e.condition(), condition);
        EXPECT_EQ(e.file(), "source/base/gpu/libgpu/vulkan/spirv_reflect/shader_module_info.cpp");
        if (message) {
            EXPECT_EQ(e.message(), *message);
        }
    }
}

// Index of the word after the opcode word of the instruction that decorates
// the variable at (set, binding) with its Binding number.
std::size_t bindingDecorationWord(const std::vector<std::uint32_t>& words, std::uint32_t set, std::uint32_t binding,
                                  std::uint32_t* variable_id) {
    constexpr std::uint32_t kDecorate = 71;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sets;  // id, set
    std::vector<std::pair<std::uint32_t, std::size_t>> bindings;  // id, word of binding value
    for (std::size_t at = 5; at < words.size(); at += words[at] >> 16) {
        if ((words[at] & 0xFFFFu) == kDecorate && (words[at] >> 16) == 4) {
            if (words[at + 2] == 34) {
                sets.emplace_back(words[at + 1], words[at + 3]);
            } else if (words[at + 2] == 33 && words[at + 3] == binding) {
                bindings.emplace_back(words[at + 1], at + 3);
            }
        }
    }
    for (const auto& [id, word] : bindings) {
        for (const auto& [set_id, set_value] : sets) {
            if (set_id == id && set_value == set) {
                *variable_id = id;
                return word;
            }
        }
    }
    ADD_FAILURE() << "no variable at set " << set << " binding " << binding;
    return 0;
}

std::size_t variableStorageWord(const std::vector<std::uint32_t>& words, std::uint32_t variable_id) {
    constexpr std::uint32_t kVariable = 59;
    for (std::size_t at = 5; at < words.size(); at += words[at] >> 16) {
        if ((words[at] & 0xFFFFu) == kVariable && words[at + 2] == variable_id) {
            return at + 3;
        }
    }
    ADD_FAILURE() << "no variable " << variable_id;
    return 0;
}

TEST(VulkanSpirvReflection, ComputeProgramInterface) {
    const ShaderModuleInfo info = load(kReflect);

    EXPECT_EQ(info.getDescriptorsSets(), (std::set<std::uint32_t>{0, 1}));
    // uint, float, vec4 at 16, uvec2 at 32.
    EXPECT_EQ(info.getPushConstantSize(), 40u);
    EXPECT_EQ(info.getGroupSize("main"), (std::vector<std::uint64_t>{8, 4, 1}));

    using T = std::optional<DescriptorType>;
    EXPECT_EQ(info.getDescriptorsTypes(0),
              (std::vector<T>{DescriptorType::eStorageBuffer, DescriptorType::eStorageBuffer,
                              DescriptorType::eStorageBuffer, DescriptorType::eStorageImage,
                              DescriptorType::eStorageBuffer}));
    EXPECT_EQ(info.getDescriptorsTypes(1),
              (std::vector<T>{DescriptorType::eStorageBuffer, DescriptorType::eStorageImage}));

    using A = std::optional<DescriptorAccess>;
    // readonly, writeonly and unqualified buffers; the qualifiers sit on the
    // block members in the compiled code, on the variable for the image.
    EXPECT_EQ(info.getDescriptorsAccesses(0),
              (std::vector<A>{DescriptorAccess::ReadOnly, DescriptorAccess::WriteOnly, DescriptorAccess::ReadWrite,
                              DescriptorAccess::ReadWrite, DescriptorAccess::ReadWrite}));
    EXPECT_EQ(info.getDescriptorsAccesses(1), (std::vector<A>{DescriptorAccess::ReadWrite, DescriptorAccess::ReadOnly}));
    EXPECT_TRUE(info.getDescriptorsTypes(7).empty());

    expectCheck([&] { info.getGroupSize("other"); }, "entry_point != nullptr");
}

TEST(VulkanSpirvReflection, StaticUseAndArrayedImages) {
    const ShaderModuleInfo info = load(kReflect);
    struct Case {
        std::uint32_t set;
        std::uint32_t binding;
        bool used;
    };
    const Case cases[] = {
        {0, 0, true},   {0, 1, true},  {0, 2, true},
        {0, 3, true},   // image array, indexed
        {0, 4, false},  // declared, never touched
        {1, 0, true},   // touched only in a called function
        {1, 1, false},  {0, 9, false}, {3, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(info.isDescriptorUsed(c.set, c.binding), c.used) << "set " << c.set << " binding " << c.binding;
    }

    EXPECT_TRUE(info.isImageArrayed(0, 3));
    EXPECT_FALSE(info.isImageArrayed(1, 1));
    EXPECT_FALSE(info.isImageArrayed(0, 0));
    expectCheck([&] { info.isImageArrayed(0, 9); }, "binding_found");
}

TEST(VulkanSpirvReflection, BindingStructLayout) {
    const ShaderModuleInfo info = load(kReflect);
    const avk2::SpvReflectBlockVariable input = info.getBindingStructInfo(0, 0);
    ASSERT_EQ(input.members.size(), 2u);
    EXPECT_EQ(input.members[0].name, "count_in");
    EXPECT_EQ(input.members[0].offset, 0u);
    EXPECT_EQ(input.members[0].size, 4u);
    EXPECT_EQ(input.members[1].name, "values_in");
    EXPECT_EQ(input.members[1].offset, 4u);
    EXPECT_EQ(input.members[1].size, 0u);  // runtime-sized
    EXPECT_TRUE(info.getBindingStructInfo(0, 3).members.empty());
    expectCheck([&] { info.getBindingStructInfo(2, 0); }, "result_code == SPV_REFLECT_RESULT_SUCCESS");
}

// A module may give its workgroup size as constant ids instead of literals.
// The compiler here emits literals plus a WorkgroupSize built-in, so the
// fixture is rewritten: the built-in is dropped and the execution mode names
// the built-in's constants with x and y swapped.
TEST(VulkanSpirvReflection, GroupSizeFromConstantIds) {
    constexpr std::uint32_t kExecutionMode = 16;
    constexpr std::uint32_t kExecutionModeId = 331;
    constexpr std::uint32_t kConstantComposite = 44;
    constexpr std::uint32_t kDecorate = 71;
    std::vector<std::uint32_t> words = programWords(kReflect);
    std::uint32_t builtin = 0;
    for (std::size_t at = 5; at < words.size(); at += words[at] >> 16) {
        if ((words[at] & 0xFFFFu) == kDecorate && words[at + 2] == 11 && words[at + 3] == 25) {
            builtin = words[at + 1];
            words[at + 3] = 24;  // NumWorkgroups: no longer a size
        }
    }
    ASSERT_NE(builtin, 0u);
    std::vector<std::uint32_t> ids;
    for (std::size_t at = 5; at < words.size(); at += words[at] >> 16) {
        if ((words[at] & 0xFFFFu) == kConstantComposite && words[at + 2] == builtin) {
            ids.assign(words.begin() + at + 3, words.begin() + at + (words[at] >> 16));
        }
    }
    ASSERT_EQ(ids.size(), 3u);
    bool patched = false;
    for (std::size_t at = 5; at < words.size(); at += words[at] >> 16) {
        if ((words[at] & 0xFFFFu) == kExecutionMode && words[at + 2] == 17) {
            words[at] = (words[at] & 0xFFFF0000u) | kExecutionModeId;
            words[at + 2] = 38;
            words[at + 3] = ids[1];
            words[at + 4] = ids[0];
            words[at + 5] = ids[2];
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    EXPECT_EQ(fromWords(words, kReflect).getGroupSize("main"), (std::vector<std::uint64_t>{4, 8, 1}));
}

TEST(VulkanSpirvReflection, UnsupportedKindsGapsAndSpecialisedGroupSize) {
    const ShaderModuleInfo info = load(kKinds);

    // local_size_x_id gives a specialisation constant whose default is 16.
    EXPECT_EQ(info.getGroupSize("main"), (std::vector<std::uint64_t>{16, 16, 1}));
    EXPECT_EQ(info.getPushConstantSize(), 4u);
    EXPECT_EQ(info.getDescriptorsSets(), (std::set<std::uint32_t>{0, 1, 2}));

    // The sampled image of set 0 and the uniform buffer of set 1 cannot be
    // bound; each is refused only when its own set is asked for.
    expectCheck([&] { info.getDescriptorsTypes(0); }, "false", "unsupported descriptor type 2");
    expectCheck([&] { info.getDescriptorsTypes(1); }, "false", "unsupported descriptor type 6");

    const auto types = info.getDescriptorsTypes(2);
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[0], DescriptorType::eStorageBuffer);
    EXPECT_FALSE(types[1].has_value());
    EXPECT_EQ(types[2], DescriptorType::eStorageBuffer);
    expectCheck([&] { avk2::ensureNoEmptyDescriptorTypes(types); }, "descriptor_types[i].has_value()");
    expectCheck([&] { avk2::ensureNoEmptyDescriptorAccesses(info.getDescriptorsAccesses(2)); },
                "descriptor_accesses[i].has_value()");
    EXPECT_TRUE(avk2::ensureNoEmptyDescriptorTypes(info.getDescriptorsTypes(5)).empty());
    EXPECT_TRUE(avk2::ensureNoEmptyDescriptorAccesses(info.getDescriptorsAccesses(5)).empty());

    // A combined image sampler is judged by its decorations (none here); a
    // sampled image is read-only whatever they say.
    EXPECT_EQ(avk2::ensureNoEmptyDescriptorAccesses(info.getDescriptorsAccesses(0)),
              (std::vector<DescriptorAccess>{DescriptorAccess::ReadWrite, DescriptorAccess::ReadOnly,
                                             DescriptorAccess::Unspecified}));
    EXPECT_FALSE(info.isImageArrayed(0, 0));
}

TEST(VulkanSpirvReflection, MergedAnswersOfSeveralModules) {
    const ShaderModuleInfo reflect = load(kReflect);
    const ShaderModuleInfo kinds = load(kKinds);
    const ShaderModuleInfo fill = load(kFill);

    EXPECT_EQ(avk2::getMergedPushConstantSize({fill, fill}), 8u);
    expectCheck([&] { avk2::getMergedPushConstantSize({fill, reflect}); }, "merged_size == size");
    EXPECT_EQ(avk2::getMergedDescriptorsSets({fill, reflect, kinds}), (std::set<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(avk2::getMergedDescriptorsTypes({fill, reflect}, 0).size(), 5u);
    EXPECT_EQ(avk2::getMergedDescriptorsAccesses({reflect, kinds}, 0),
              (std::vector<DescriptorAccess>{DescriptorAccess::ReadWrite, DescriptorAccess::ReadWrite,
                                             DescriptorAccess::Unspecified, DescriptorAccess::ReadWrite,
                                             DescriptorAccess::ReadWrite}));
    EXPECT_TRUE(avk2::isMergedDescriptorUsed({reflect, kinds}, 2, 0));
    EXPECT_FALSE(avk2::isMergedDescriptorUsed({reflect, kinds}, 0, 4));
    EXPECT_FALSE(avk2::isMergedDescriptorUsed({}, 0, 0));

    const std::vector<ShaderModuleInfo> none;
    expectCheck([&] { avk2::getMergedPushConstantSize(none); }, "shaders_module_info.size() >= 1");
    expectCheck([&] { avk2::getMergedDescriptorsSets(none); }, "shaders_module_info.size() >= 1");
    expectCheck([&] { avk2::getMergedDescriptorsTypes(none, 0); }, "shaders_module_info.size() >= 1");
    expectCheck([&] { avk2::getMergedDescriptorsAccesses(none, 0); }, "shaders_module_info.size() >= 1");
}

TEST(VulkanSpirvReflection, MergeRulesOfTables) {
    using A = std::optional<DescriptorAccess>;
    constexpr auto RO = DescriptorAccess::ReadOnly;
    constexpr auto WO = DescriptorAccess::WriteOnly;
    constexpr auto RW = DescriptorAccess::ReadWrite;
    constexpr auto UN = DescriptorAccess::Unspecified;
    struct Case {
        A first;
        A second;
        A merged;
    };
    const Case cases[] = {
        {RO, WO, RW}, {WO, RO, RW}, {RO, UN, UN}, {UN, RW, UN}, {RO, RW, RW},
        {RO, RO, RO}, {WO, std::nullopt, WO}, {std::nullopt, UN, UN}, {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto merged = avk2::mergeDescriptorsAccesses({{c.first}, {c.second}});
        ASSERT_EQ(merged.size(), 1u);
        EXPECT_EQ(merged[0], c.merged);
    }
    // The merged table is as long as the longest one.
    EXPECT_EQ(avk2::mergeDescriptorsAccesses({{RO}, {std::nullopt, WO}}), (std::vector<A>{RO, WO}));

    using T = std::optional<DescriptorType>;
    EXPECT_EQ(avk2::mergeDescriptorsTypes({{DescriptorType::eStorageBuffer}, {std::nullopt, DescriptorType::eStorageImage}}),
              (std::vector<T>{DescriptorType::eStorageBuffer, DescriptorType::eStorageImage}));
    expectCheck([] { avk2::mergeDescriptorsTypes({{DescriptorType::eStorageBuffer}, {DescriptorType::eStorageImage}}); },
                "*descriptor_types[binding] == *sets[k][binding]");
}

TEST(VulkanSpirvReflection, MalformedModulesAreRefused) {
    const std::string create =
        "spvReflectCreateShaderModule(program_data.size(), (const uint32_t*) program_data.data(), &shader_module) == "
        "SPV_REFLECT_RESULT_SUCCESS";
    const std::vector<std::uint32_t> good = programWords(kReflect);
    ASSERT_GT(good.size(), 20u);

    std::vector<std::uint32_t> bad_magic = good;
    bad_magic[0] = 0x12345678u;
    std::vector<std::uint32_t> truncated(good.begin(), good.end() - 3);
    std::vector<std::uint32_t> zero_length = good;
    zero_length[5] = 0;  // first instruction claims no words
    std::vector<std::uint32_t> missing_type = good;
    std::uint32_t helper = 0;
    bindingDecorationWord(good, 1, 0, &helper);
    missing_type[variableStorageWord(good, helper) - 2] = 0x3FFFFFu;  // variable of an undeclared type

    std::vector<std::uint32_t> self_array = good;
    for (std::size_t at = 5; at < self_array.size(); at += self_array[at] >> 16) {
        if ((self_array[at] & 0xFFFFu) == 28) {  // the image array type
            self_array[at + 2] = self_array[at + 1];  // now an array of itself
        }
    }

    const std::vector<std::pair<const char*, std::vector<std::uint32_t>>> cases = {
        {"empty", {}},
        {"header only", std::vector<std::uint32_t>(good.begin(), good.begin() + 3)},
        {"bad magic", bad_magic},
        {"truncated", truncated},
        {"zero-length instruction", zero_length},
        {"undeclared type", missing_type},
        {"array of itself", self_array},
    };
    for (const auto& [what, words] : cases) {
        SCOPED_TRACE(what);
        expectCheck([&] { fromWords(words, kReflect); }, create);
    }
    // A byte count that is not whole words.
    expectCheck([&] { ShaderModuleInfo({reinterpret_cast<const unsigned char*>(good.data()), 4 * good.size() - 1}, kReflect); },
                create);
}

TEST(VulkanSpirvReflection, DuplicateBindingsAndPushConstantBlocks) {
    std::vector<std::uint32_t> words = programWords(kReflect);
    std::uint32_t image = 0;
    const std::size_t word = bindingDecorationWord(words, 1, 1, &image);
    ASSERT_NE(word, 0u);
    words[word] = 0;  // the image now shares set 1 binding 0 with the helper buffer
    const ShaderModuleInfo duplicate = fromWords(words, kReflect);

    const std::string condition =
        "descriptor_bindings[i]->binding != descriptor_bindings[j]->binding || descriptor_bindings[i]->set != "
        "descriptor_bindings[j]->set";
    // Set 0 is clean, yet the clash in set 1 is reported.
    expectCheck([&] { duplicate.getDescriptorsTypes(0); }, condition,
                "Two descriptors with the same binding=0 and set=1 found, kernel=020_test_reflect_comp");
    expectCheck([&] { duplicate.isDescriptorUsed(1, 0); }, "!binding_found");
    expectCheck([&] { duplicate.isImageArrayed(1, 0); }, "!binding_found");
    // The module stays usable after a failed query.
    EXPECT_EQ(duplicate.getDescriptorsAccesses(0).size(), 5u);

    std::vector<std::uint32_t> two_blocks = programWords(kReflect);
    std::uint32_t helper = 0;
    bindingDecorationWord(two_blocks, 1, 0, &helper);
    two_blocks[variableStorageWord(two_blocks, helper)] = 9;  // a second push-constant variable
    const ShaderModuleInfo pushes = fromWords(two_blocks, kReflect);
    expectCheck([&] { pushes.getPushConstantSize(); }, "push_constants_count <= 1");
}

}  // namespace
