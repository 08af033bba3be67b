#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"

#include <utility>

#include "base/rassert/rassert.h"

namespace avk2 {

KernelSource::KernelSource(const ProgramBinaries& program) : shaders_programs_{&program}, entry_name_("main") {
    RASSERT(isCompute());
}

KernelSource::KernelSource(std::vector<const ProgramBinaries*> programs)
    : shaders_programs_(std::move(programs)), entry_name_("main") {}

const std::string& KernelSource::getProgramName() const {
    RASSERT(!shaders_programs_.empty());
    return shaders_programs_.front()->name();
}

std::vector<KernelArg> parseArg(const KernelArgs& args) {
    std::vector<KernelArg> present;
    for (const KernelArg& arg : args) {
        if (arg.is_null) {
            break;
        }
        if (arg.buffer == nullptr && arg.image == nullptr) {
            // A present argument must refer to something.
            RASSERT(arg.is_null && false);
        }
        present.push_back(arg);
    }
    return present;
}

}  // namespace avk2
