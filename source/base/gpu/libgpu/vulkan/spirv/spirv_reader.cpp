#include "base/gpu/libgpu/vulkan/spirv/spirv_reader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace avk2 {

namespace {

// The few SPIR-V numbers this reader needs.
constexpr std::uint32_t kMagic = 0x07230203u;

namespace op {
constexpr std::uint32_t Name = 5;
constexpr std::uint32_t MemberName = 6;
constexpr std::uint32_t EntryPoint = 15;
constexpr std::uint32_t ExecutionMode = 16;
constexpr std::uint32_t TypeBool = 20;
constexpr std::uint32_t TypeInt = 21;
constexpr std::uint32_t TypeFloat = 22;
constexpr std::uint32_t TypeVector = 23;
constexpr std::uint32_t TypeMatrix = 24;
constexpr std::uint32_t TypeImage = 25;
constexpr std::uint32_t TypeSampler = 26;
constexpr std::uint32_t TypeSampledImage = 27;
constexpr std::uint32_t TypeArray = 28;
constexpr std::uint32_t TypeRuntimeArray = 29;
constexpr std::uint32_t TypeStruct = 30;
constexpr std::uint32_t TypePointer = 32;
constexpr std::uint32_t Constant = 43;
constexpr std::uint32_t ConstantComposite = 44;
constexpr std::uint32_t SpecConstant = 50;
constexpr std::uint32_t SpecConstantComposite = 51;
constexpr std::uint32_t Function = 54;
constexpr std::uint32_t FunctionEnd = 56;
constexpr std::uint32_t FunctionCall = 57;
constexpr std::uint32_t Variable = 59;
constexpr std::uint32_t ImageTexelPointer = 60;
constexpr std::uint32_t Load = 61;
constexpr std::uint32_t Store = 62;
constexpr std::uint32_t CopyMemory = 63;
constexpr std::uint32_t CopyMemorySized = 64;
constexpr std::uint32_t AccessChain = 65;
constexpr std::uint32_t InBoundsAccessChain = 66;
constexpr std::uint32_t PtrAccessChain = 67;
constexpr std::uint32_t ArrayLength = 68;
constexpr std::uint32_t Decorate = 71;
constexpr std::uint32_t MemberDecorate = 72;
constexpr std::uint32_t CopyObject = 83;
constexpr std::uint32_t InBoundsPtrAccessChain = 70;
constexpr std::uint32_t AtomicLoad = 227;
constexpr std::uint32_t AtomicStore = 228;
constexpr std::uint32_t AtomicXor = 242;
constexpr std::uint32_t AtomicFlagTestAndSet = 318;
constexpr std::uint32_t AtomicFlagClear = 319;
constexpr std::uint32_t ExecutionModeId = 331;
constexpr std::uint32_t TypeAccelerationStructure = 5341;
constexpr std::uint32_t AtomicFMinEXT = 5614;
constexpr std::uint32_t AtomicFMaxEXT = 5615;
constexpr std::uint32_t AtomicFAddEXT = 6035;
}  // namespace op

namespace decoration {
constexpr std::uint32_t Block = 2;
constexpr std::uint32_t BufferBlock = 3;
constexpr std::uint32_t RowMajor = 4;
constexpr std::uint32_t ArrayStride = 6;
constexpr std::uint32_t MatrixStride = 7;
constexpr std::uint32_t BuiltIn = 11;
constexpr std::uint32_t NonWritable = 24;
constexpr std::uint32_t NonReadable = 25;
constexpr std::uint32_t Binding = 33;
constexpr std::uint32_t DescriptorSet = 34;
constexpr std::uint32_t Offset = 35;
}  // namespace decoration

constexpr std::uint32_t kBuiltInWorkgroupSize = 25;
constexpr std::uint32_t kModeLocalSize = 17;
constexpr std::uint32_t kModeLocalSizeId = 38;

constexpr std::uint32_t kStorageUniformConstant = 0;
constexpr std::uint32_t kStorageUniform = 2;
constexpr std::uint32_t kStoragePushConstant = 9;
constexpr std::uint32_t kStorageStorageBuffer = 12;

constexpr std::uint32_t kDimBuffer = 5;
constexpr std::uint32_t kDimSubpassData = 6;

struct ParseError {};

struct Instruction {
    std::uint32_t opcode = 0;
    const std::uint32_t* words = nullptr;  // words[0] is the opcode word
    std::uint32_t count = 0;

    std::uint32_t operand(std::uint32_t i) const {
        if (i >= count) {
            throw ParseError{};
        }
        return words[i];
    }
};

struct Decorations {
    std::uint32_t flags = 0;  // SpvReflectDecorationFlagBits
    bool has_set = false;
    std::uint32_t set = 0;
    bool has_binding = false;
    std::uint32_t binding = 0;
    std::uint32_t offset = 0;
    std::uint32_t array_stride = 0;
    std::uint32_t matrix_stride = 0;
    bool row_major = false;
    bool workgroup_size = false;
};

struct Type {
    std::uint32_t opcode = 0;
    std::vector<std::uint32_t> operands;  // the words after the result id
};

std::string readString(const Instruction& inst, std::uint32_t first_word, std::uint32_t* next_word) {
    std::string text;
    std::uint32_t i = first_word;
    for (; i < inst.count; ++i) {
        const std::uint32_t word = inst.words[i];
        for (int b = 0; b < 4; ++b) {
            const char c = static_cast<char>((word >> (8 * b)) & 0xFFu);
            if (c == '\0') {
                if (next_word != nullptr) {
                    *next_word = i + 1;
                }
                return text;
            }
            text.push_back(c);
        }
    }
    throw ParseError{};
}

class Parser {
public:
    Parser(const std::uint32_t* words, std::size_t count) : words_(words), count_(count) {}

    SpvReflectShaderModule parse() {
        if (count_ < 5 || words_[0] != kMagic) {
            throw ParseError{};
        }
        std::vector<Instruction> instructions;
        for (std::size_t at = 5; at < count_;) {
            const std::uint32_t word_count = words_[at] >> 16;
            if (word_count == 0 || at + word_count > count_) {
                throw ParseError{};
            }
            instructions.push_back({words_[at] & 0xFFFFu, words_ + at, word_count});
            at += word_count;
        }
        for (const Instruction& inst : instructions) {
            collect(inst);
        }
        collectFunctions(instructions);

        SpvReflectShaderModule module;
        buildEntryPoints(module);
        buildVariables(module);
        return module;
    }

private:
    void collect(const Instruction& inst) {
        switch (inst.opcode) {
        case op::Name:
            names_[inst.operand(1)] = readString(inst, 2, nullptr);
            break;
        case op::MemberName:
            member_names_[inst.operand(1)][inst.operand(2)] = readString(inst, 3, nullptr);
            break;
        case op::EntryPoint: {
            SpvReflectEntryPoint entry;
            entry.execution_model = inst.operand(1);
            entry.id = inst.operand(2);
            std::uint32_t next = 0;
            entry.name = readString(inst, 3, &next);
            entry_points_.push_back(entry);
            break;
        }
        case op::ExecutionMode:
        case op::ExecutionModeId:
            if (inst.operand(2) == kModeLocalSize || inst.operand(2) == kModeLocalSizeId) {
                modes_.push_back({inst.operand(1), inst.operand(2), inst.operand(3), inst.operand(4), inst.operand(5)});
            }
            break;
        case op::Decorate:
            decorate(decorations_[inst.operand(1)], inst, 2);
            break;
        case op::MemberDecorate:
            decorate(member_decorations_[inst.operand(1)][inst.operand(2)], inst, 3);
            break;
        case op::Constant:
        case op::SpecConstant:
            // Only 32-bit integer values matter here (array lengths, sizes).
            constants_[inst.operand(2)] = inst.operand(3);
            break;
        case op::ConstantComposite:
        case op::SpecConstantComposite: {
            std::vector<std::uint32_t>& parts = composites_[inst.operand(2)];
            for (std::uint32_t i = 3; i < inst.count; ++i) {
                parts.push_back(inst.words[i]);
            }
            break;
        }
        case op::Variable:
            if (!in_function_) {
                variables_.push_back({inst.operand(1), inst.operand(2), inst.operand(3)});
            }
            break;
        case op::Function:
            in_function_ = true;
            break;
        case op::FunctionEnd:
            in_function_ = false;
            break;
        default:
            if (inst.opcode >= op::TypeBool && inst.opcode <= op::TypePointer && inst.opcode != 31) {
                addType(inst);
            } else if (inst.opcode == op::TypeAccelerationStructure) {
                addType(inst);
            } else if (inst.opcode == 19) {  // void
                addType(inst);
            }
            break;
        }
    }

    void addType(const Instruction& inst) {
        Type type;
        type.opcode = inst.opcode;
        for (std::uint32_t i = 2; i < inst.count; ++i) {
            type.operands.push_back(inst.words[i]);
        }
        types_[inst.operand(1)] = std::move(type);
    }

    static void decorate(Decorations& d, const Instruction& inst, std::uint32_t at) {
        const std::uint32_t kind = inst.operand(at);
        switch (kind) {
        case decoration::Block: d.flags |= SPV_REFLECT_DECORATION_BLOCK; break;
        case decoration::BufferBlock: d.flags |= SPV_REFLECT_DECORATION_BUFFER_BLOCK; break;
        case decoration::NonWritable: d.flags |= SPV_REFLECT_DECORATION_NON_WRITABLE; break;
        case decoration::NonReadable: d.flags |= SPV_REFLECT_DECORATION_NON_READABLE; break;
        case decoration::RowMajor: d.row_major = true; break;
        case decoration::DescriptorSet: d.has_set = true; d.set = inst.operand(at + 1); break;
        case decoration::Binding: d.has_binding = true; d.binding = inst.operand(at + 1); break;
        case decoration::Offset: d.offset = inst.operand(at + 1); break;
        case decoration::ArrayStride: d.array_stride = inst.operand(at + 1); break;
        case decoration::MatrixStride: d.matrix_stride = inst.operand(at + 1); break;
        case decoration::BuiltIn: d.workgroup_size = inst.operand(at + 1) == kBuiltInWorkgroupSize; break;
        default: break;
        }
    }

    // Records, per function, the ids it uses as memory operands and the
    // functions it calls; enough to tell which global variables an entry
    // point reaches.
    void collectFunctions(const std::vector<Instruction>& instructions) {
        std::uint32_t current = 0;
        for (const Instruction& inst : instructions) {
            if (inst.opcode == op::Function) {
                current = inst.operand(2);
                functions_[current];
                continue;
            }
            if (inst.opcode == op::FunctionEnd) {
                current = 0;
                continue;
            }
            if (current == 0) {
                continue;
            }
            FunctionUse& use = functions_[current];
            switch (inst.opcode) {
            case op::FunctionCall:
                use.calls.push_back(inst.operand(3));
                for (std::uint32_t i = 4; i < inst.count; ++i) {
                    use.ids.insert(inst.words[i]);
                }
                break;
            case op::Load:
            case op::AccessChain:
            case op::InBoundsAccessChain:
            case op::PtrAccessChain:
            case op::InBoundsPtrAccessChain:
            case op::ArrayLength:
            case op::ImageTexelPointer:
            case op::CopyObject:
            case op::AtomicFlagTestAndSet:
            case op::AtomicFMinEXT:
            case op::AtomicFMaxEXT:
            case op::AtomicFAddEXT:
                use.ids.insert(inst.operand(3));
                break;
            case op::Store:
            case op::AtomicStore:
            case op::AtomicFlagClear:
                use.ids.insert(inst.operand(1));
                break;
            case op::CopyMemory:
            case op::CopyMemorySized:
                use.ids.insert(inst.operand(1));
                use.ids.insert(inst.operand(2));
                break;
            default:
                if (inst.opcode >= op::AtomicLoad && inst.opcode <= op::AtomicXor) {
                    use.ids.insert(inst.operand(3));
                }
                break;
            }
        }
    }

    std::uint32_t constantValue(std::uint32_t id) const {
        const auto it = constants_.find(id);
        if (it == constants_.end()) {
            throw ParseError{};
        }
        return it->second;
    }

    void buildEntryPoints(SpvReflectShaderModule& module) {
        // A WorkgroupSize built-in overrides every local size of the module.
        const std::uint32_t* builtin_size = nullptr;
        std::array<std::uint32_t, 3> builtin_values{};
        for (const auto& [id, d] : decorations_) {
            if (d.workgroup_size) {
                const auto it = composites_.find(id);
                if (it == composites_.end() || it->second.size() != 3) {
                    throw ParseError{};
                }
                for (std::size_t i = 0; i < 3; ++i) {
                    builtin_values[i] = constantValue(it->second[i]);
                }
                builtin_size = builtin_values.data();
            }
        }
        for (SpvReflectEntryPoint entry : entry_points_) {
            for (const Mode& mode : modes_) {
                if (mode.target != entry.id) {
                    continue;
                }
                if (mode.mode == kModeLocalSize) {
                    entry.local_size = {mode.x, mode.y, mode.z};
                } else {
                    entry.local_size = {constantValue(mode.x), constantValue(mode.y), constantValue(mode.z)};
                }
            }
            if (builtin_size != nullptr) {
                entry.local_size = {builtin_size[0], builtin_size[1], builtin_size[2]};
            }
            module.entry_points.push_back(entry);
        }
    }

    std::unordered_set<std::uint32_t> reachableUses() const {
        std::unordered_set<std::uint32_t> ids;
        std::unordered_set<std::uint32_t> seen;
        std::vector<std::uint32_t> pending;
        for (const SpvReflectEntryPoint& entry : entry_points_) {
            pending.push_back(entry.id);
        }
        while (!pending.empty()) {
            const std::uint32_t f = pending.back();
            pending.pop_back();
            if (!seen.insert(f).second) {
                continue;
            }
            const auto it = functions_.find(f);
            if (it == functions_.end()) {
                continue;
            }
            ids.insert(it->second.ids.begin(), it->second.ids.end());
            pending.insert(pending.end(), it->second.calls.begin(), it->second.calls.end());
        }
        return ids;
    }

    const Type& type(std::uint32_t id) const {
        const auto it = types_.find(id);
        if (it == types_.end()) {
            throw ParseError{};
        }
        return it->second;
    }

    const Decorations* decorationsOf(std::uint32_t id) const {
        const auto it = decorations_.find(id);
        return it == decorations_.end() ? nullptr : &it->second;
    }

    const Decorations* memberDecorationsOf(std::uint32_t struct_id, std::uint32_t member) const {
        const auto it = member_decorations_.find(struct_id);
        if (it == member_decorations_.end()) {
            return nullptr;
        }
        const auto m = it->second.find(member);
        return m == it->second.end() ? nullptr : &m->second;
    }

    // The innermost element type of (nested) arrays, or the type itself.
    std::uint32_t elementType(std::uint32_t id) const {
        for (int depth = 0; type(id).opcode == op::TypeArray || type(id).opcode == op::TypeRuntimeArray; ++depth) {
            if (depth > 64) {
                throw ParseError{};  // an array type that contains itself
            }
            id = type(id).operands.at(0);
        }
        return id;
    }

    std::string nameOf(std::uint32_t id) const {
        const auto it = names_.find(id);
        return it == names_.end() ? std::string() : it->second;
    }

    // Bytes the type occupies given the strides of its own decorations (or,
    // for matrices, those of the member that holds it).
    std::uint32_t typeSize(std::uint32_t id, const Decorations* member, int depth) const {
        if (depth > 64) {
            throw ParseError{};
        }
        const Type& t = type(id);
        switch (t.opcode) {
        case op::TypeBool:
            return 4;
        case op::TypeInt:
        case op::TypeFloat:
            return t.operands.at(0) / 8;
        case op::TypeVector:
            return typeSize(t.operands.at(0), nullptr, depth + 1) * t.operands.at(1);
        case op::TypeMatrix: {
            const std::uint32_t columns = t.operands.at(1);
            const Type& column = type(t.operands.at(0));
            const std::uint32_t rows = column.operands.at(1);
            if (member != nullptr && member->matrix_stride != 0) {
                return member->matrix_stride * (member->row_major ? rows : columns);
            }
            return typeSize(t.operands.at(0), nullptr, depth + 1) * columns;
        }
        case op::TypeArray: {
            const Decorations* d = decorationsOf(id);
            const std::uint32_t length = constantValue(t.operands.at(1));
            const std::uint32_t stride =
                d != nullptr && d->array_stride != 0 ? d->array_stride : typeSize(t.operands.at(0), member, depth + 1);
            return length * stride;
        }
        case op::TypeRuntimeArray:
            return 0;
        case op::TypeStruct:
            return describeStruct(id, depth + 1).size;
        default:
            return 0;
        }
    }

    SpvReflectBlockVariable describeStruct(std::uint32_t id, int depth) const {
        if (depth > 64) {
            throw ParseError{};
        }
        const Type& t = type(id);
        SpvReflectBlockVariable block;
        if (const Decorations* d = decorationsOf(id)) {
            block.decoration_flags = d->flags;
        }
        std::uint32_t end = 0;
        std::uint32_t non_writable = 0;
        std::uint32_t non_readable = 0;
        for (std::uint32_t i = 0; i < t.operands.size(); ++i) {
            const Decorations* md = memberDecorationsOf(id, i);
            SpvReflectBlockVariable member;
            const auto names = member_names_.find(id);
            if (names != member_names_.end()) {
                const auto n = names->second.find(i);
                if (n != names->second.end()) {
                    member.name = n->second;
                }
            }
            member.offset = md != nullptr ? md->offset : 0;
            member.decoration_flags = md != nullptr ? md->flags : 0;
            const std::uint32_t member_type = t.operands[i];
            member.size = typeSize(member_type, md, depth + 1);
            const std::uint32_t inner = elementType(member_type);
            if (type(inner).opcode == op::TypeStruct) {
                member.members = describeStruct(inner, depth + 1).members;
            }
            end = std::max(end, member.offset + member.size);
            non_writable += (member.decoration_flags & SPV_REFLECT_DECORATION_NON_WRITABLE) != 0 ? 1 : 0;
            non_readable += (member.decoration_flags & SPV_REFLECT_DECORATION_NON_READABLE) != 0 ? 1 : 0;
            block.members.push_back(std::move(member));
        }
        // Compilers put the access qualifiers of a buffer on its members; the
        // block as a whole has an access only when every member has it.
        if (!block.members.empty() && non_writable == block.members.size()) {
            block.decoration_flags |= SPV_REFLECT_DECORATION_NON_WRITABLE;
        }
        if (!block.members.empty() && non_readable == block.members.size()) {
            block.decoration_flags |= SPV_REFLECT_DECORATION_NON_READABLE;
        }
        block.size = end;
        return block;
    }

    void buildVariables(SpvReflectShaderModule& module) const {
        const std::unordered_set<std::uint32_t> used = reachableUses();
        for (const GlobalVariable& var : variables_) {
            const Type& pointer = type(var.type);
            if (pointer.opcode != op::TypePointer) {
                throw ParseError{};
            }
            const std::uint32_t storage = var.storage;
            if (storage == kStoragePushConstant) {
                std::uint32_t pointee = pointer.operands.at(1);
                if (type(pointee).opcode != op::TypeStruct) {
                    throw ParseError{};
                }
                SpvReflectBlockVariable block = describeStruct(pointee, 0);
                block.name = nameOf(var.id);
                module.push_constant_blocks.push_back(std::move(block));
                continue;
            }
            if (storage != kStorageUniformConstant && storage != kStorageUniform &&
                storage != kStorageStorageBuffer) {
                continue;
            }
            const Decorations* d = decorationsOf(var.id);
            if (d == nullptr || !d->has_binding) {
                continue;
            }
            SpvReflectDescriptorBinding binding;
            binding.spirv_id = var.id;
            binding.name = nameOf(var.id);
            binding.binding = d->binding;
            binding.set = d->has_set ? d->set : 0;
            binding.accessed = used.count(var.id) != 0 ? 1 : 0;
            binding.decoration_flags = d->flags & (SPV_REFLECT_DECORATION_NON_WRITABLE | SPV_REFLECT_DECORATION_NON_READABLE);

            std::uint32_t inner = pointer.operands.at(1);
            for (int depth = 0; type(inner).opcode == op::TypeArray || type(inner).opcode == op::TypeRuntimeArray;
                 ++depth) {
                if (depth > 64) {
                    throw ParseError{};  // an array type that contains itself
                }
                const Type& array = type(inner);
                binding.count *= array.opcode == op::TypeArray ? constantValue(array.operands.at(1)) : 0;
                inner = array.operands.at(0);
            }
            const Type& t = type(inner);
            switch (t.opcode) {
            case op::TypeSampler:
                binding.descriptor_type = SPV_REFLECT_DESCRIPTOR_TYPE_SAMPLER;
                binding.resource_type = SPV_REFLECT_RESOURCE_FLAG_SAMPLER;
                break;
            case op::TypeSampledImage: {
                binding.descriptor_type = SPV_REFLECT_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
                binding.resource_type = SPV_REFLECT_RESOURCE_FLAG_SAMPLER | SPV_REFLECT_RESOURCE_FLAG_SRV;
                const Type& image = type(t.operands.at(0));
                if (image.opcode != op::TypeImage) {
                    throw ParseError{};
                }
                binding.image = imageTraits(image);
                break;
            }
            case op::TypeImage:
                binding.image = imageTraits(t);
                if (binding.image.dim == kDimBuffer) {
                    const bool sampled = binding.image.sampled == 1;
                    binding.descriptor_type = sampled ? SPV_REFLECT_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER
                                                      : SPV_REFLECT_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
                    binding.resource_type = sampled ? SPV_REFLECT_RESOURCE_FLAG_SRV : SPV_REFLECT_RESOURCE_FLAG_UAV;
                } else if (binding.image.dim == kDimSubpassData) {
                    binding.descriptor_type = SPV_REFLECT_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
                    binding.resource_type = SPV_REFLECT_RESOURCE_FLAG_SRV;
                } else if (binding.image.sampled == 2) {
                    binding.descriptor_type = SPV_REFLECT_DESCRIPTOR_TYPE_STORAGE_IMAGE;
                    binding.resource_type = SPV_REFLECT_RESOURCE_FLAG_UAV;
                } else {
                    binding.descriptor_type = SPV_REFLECT_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
                    binding.resource_type = SPV_REFLECT_RESOURCE_FLAG_SRV;
                }
                break;
            case op::TypeAccelerationStructure:
                binding.descriptor_type = SPV_REFLECT_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
                binding.resource_type = SPV_REFLECT_RESOURCE_FLAG_SRV;
                break;
            case op::TypeStruct: {
                binding.block = describeStruct(inner, 0);
                binding.block.name = binding.name;
                const std::uint32_t struct_flags = binding.block.decoration_flags;
                const bool storage_buffer = storage == kStorageStorageBuffer ||
                                            (struct_flags & SPV_REFLECT_DECORATION_BUFFER_BLOCK) != 0;
                binding.descriptor_type =
                    storage_buffer ? SPV_REFLECT_DESCRIPTOR_TYPE_STORAGE_BUFFER : SPV_REFLECT_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
                binding.resource_type = storage_buffer ? SPV_REFLECT_RESOURCE_FLAG_UAV : SPV_REFLECT_RESOURCE_FLAG_CBV;
                binding.decoration_flags |=
                    struct_flags & (SPV_REFLECT_DECORATION_NON_WRITABLE | SPV_REFLECT_DECORATION_NON_READABLE);
                break;
            }
            default:
                continue;  // not a descriptor
            }
            module.descriptor_bindings.push_back(std::move(binding));
        }
    }

    static SpvReflectImageTraits imageTraits(const Type& image) {
        if (image.operands.size() < 7) {
            throw ParseError{};
        }
        SpvReflectImageTraits traits;
        traits.dim = image.operands[1];
        traits.depth = image.operands[2];
        traits.arrayed = image.operands[3];
        traits.ms = image.operands[4];
        traits.sampled = image.operands[5];
        traits.image_format = image.operands[6];
        return traits;
    }

    struct Mode {
        std::uint32_t target;
        std::uint32_t mode;
        std::uint32_t x, y, z;
    };
    struct GlobalVariable {
        std::uint32_t type;
        std::uint32_t id;
        std::uint32_t storage;
    };
    struct FunctionUse {
        std::unordered_set<std::uint32_t> ids;
        std::vector<std::uint32_t> calls;
    };

    const std::uint32_t* words_;
    std::size_t count_;
    bool in_function_ = false;
    std::unordered_map<std::uint32_t, std::string> names_;
    std::unordered_map<std::uint32_t, std::map<std::uint32_t, std::string>> member_names_;
    std::vector<SpvReflectEntryPoint> entry_points_;
    std::vector<Mode> modes_;
    std::map<std::uint32_t, Decorations> decorations_;
    std::unordered_map<std::uint32_t, std::map<std::uint32_t, Decorations>> member_decorations_;
    std::unordered_map<std::uint32_t, std::uint32_t> constants_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> composites_;
    std::unordered_map<std::uint32_t, Type> types_;
    std::vector<GlobalVariable> variables_;
    std::unordered_map<std::uint32_t, FunctionUse> functions_;
};

}  // namespace

SpvReflectResult spvReflectCreateShaderModule(std::size_t size, const std::uint32_t* code,
                                              SpvReflectShaderModule* module) {
    if (module == nullptr || code == nullptr) {
        return SPV_REFLECT_RESULT_ERROR_NULL_POINTER;
    }
    *module = SpvReflectShaderModule{};
    if (size == 0 || size % 4 != 0) {
        return SPV_REFLECT_RESULT_ERROR_PARSE_FAILED;
    }
    // The bytes may come from anywhere; copy them to aligned words.
    std::vector<std::uint32_t> words(size / 4);
    std::memcpy(words.data(), code, size);
    try {
        *module = Parser(words.data(), words.size()).parse();
    } catch (const ParseError&) {
        return SPV_REFLECT_RESULT_ERROR_PARSE_FAILED;
    } catch (const std::out_of_range&) {
        return SPV_REFLECT_RESULT_ERROR_PARSE_FAILED;
    }
    return SPV_REFLECT_RESULT_SUCCESS;
}

void spvReflectDestroyShaderModule(SpvReflectShaderModule* module) {
    if (module != nullptr) {
        *module = SpvReflectShaderModule{};
    }
}

namespace {

template <typename T>
SpvReflectResult enumerate(const std::vector<T>& items, std::uint32_t* count, const T** out) {
    if (count == nullptr) {
        return SPV_REFLECT_RESULT_ERROR_NULL_POINTER;
    }
    if (out == nullptr) {
        *count = static_cast<std::uint32_t>(items.size());
        return SPV_REFLECT_RESULT_SUCCESS;
    }
    if (*count != items.size()) {
        return SPV_REFLECT_RESULT_ERROR_COUNT_MISMATCH;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        out[i] = &items[i];
    }
    return SPV_REFLECT_RESULT_SUCCESS;
}

}  // namespace

SpvReflectResult spvReflectEnumerateDescriptorBindings(const SpvReflectShaderModule* module, std::uint32_t* count,
                                                       const SpvReflectDescriptorBinding** bindings) {
    if (module == nullptr) {
        return SPV_REFLECT_RESULT_ERROR_NULL_POINTER;
    }
    return enumerate(module->descriptor_bindings, count, bindings);
}

SpvReflectResult spvReflectEnumeratePushConstantBlocks(const SpvReflectShaderModule* module, std::uint32_t* count,
                                                       const SpvReflectBlockVariable** blocks) {
    if (module == nullptr) {
        return SPV_REFLECT_RESULT_ERROR_NULL_POINTER;
    }
    return enumerate(module->push_constant_blocks, count, blocks);
}

const SpvReflectEntryPoint* spvReflectGetEntryPoint(const SpvReflectShaderModule* module, const char* name) {
    if (module == nullptr || name == nullptr) {
        return nullptr;
    }
    for (const SpvReflectEntryPoint& entry : module->entry_points) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

const SpvReflectDescriptorBinding* spvReflectGetDescriptorBinding(const SpvReflectShaderModule* module,
                                                                  std::uint32_t binding, std::uint32_t set,
                                                                  SpvReflectResult* result) {
    const SpvReflectDescriptorBinding* found = nullptr;
    if (module != nullptr) {
        for (const SpvReflectDescriptorBinding& b : module->descriptor_bindings) {
            if (b.binding == binding && b.set == set) {
                found = &b;
                break;
            }
        }
    }
    if (result != nullptr) {
        *result = module == nullptr      ? SPV_REFLECT_RESULT_ERROR_NULL_POINTER
                  : found == nullptr     ? SPV_REFLECT_RESULT_ERROR_ELEMENT_NOT_FOUND
                                         : SPV_REFLECT_RESULT_SUCCESS;
    }
    return found;
}

}  // namespace avk2
