#include "base/gpu/libgpu/vulkan/engine/program_registry.h"

#include <algorithm>
#include <utility>

#include "base/rassert/rassert.h"

namespace avk2 {

namespace {

// Registrations run only during static initialisation, on one thread,
// before main, so neither needs a lock. The counter is zero-initialised
// before any dynamic initialiser runs.
std::uint32_t next_program_id;

// Built on first use so that it exists before the first program registers,
// and therefore outlives every program (statics die in reverse order).
std::vector<const ProgramBinaries*>& registry() {
    static std::vector<const ProgramBinaries*> programs;
    return programs;
}

}  // namespace

ProgramBinaries::ProgramBinaries(std::vector<const ProgramBinary*> binaries, std::string name)
    : id_(0), binaries_(std::move(binaries)), name_(std::move(name)) {
    std::vector<const ProgramBinaries*>& programs = registry();
    programs.reserve(programs.size() + 1);
    id_ = next_program_id++;
    programs.push_back(this);
}

ProgramBinaries::~ProgramBinaries() {
    std::vector<const ProgramBinaries*>& programs = registry();
    programs.erase(std::remove(programs.begin(), programs.end(), this), programs.end());
}

const ProgramBinary& ProgramBinaries::getBinary() const {
    RASSERT(binaries_.size() > 0);
    return *binaries_[0];
}

bool ProgramBinaries::isProgramNameEndsWith(std::string_view suffix) const {
    return std::string_view(name_).ends_with(suffix);
}

std::vector<const ProgramBinaries*> registeredPrograms() {
    return registry();
}

const ProgramBinaries* findProgram(std::string_view name) {
    for (const ProgramBinaries* program : registry()) {
        if (program->name() == name) {
            return program;
        }
    }
    return nullptr;
}

}  // namespace avk2
