#pragma once

// SPIR-V programs embedded in the executable at build time. Each program is
// a static ProgramBinaries object defined in generated code (see
// cmake/KestrivanShaders.cmake); constructing it gives it the next id and
// lists it in the process-wide registry, so programs can be found by name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace avk2 {

// Non-owning view of one embedded SPIR-V blob; the blob lives in the
// executable's read-only data for the whole run.
class ProgramBinary {
public:
    constexpr ProgramBinary(const void* data, std::uint64_t size) : data_(data), size_(size) {}

    const void* data() const { return data_; }
    std::uint64_t size() const { return size_; }

private:
    const void* data_;
    std::uint64_t size_;
};

// One registered program. Registered programs are static objects that are
// never copied; everyone refers to them by pointer or reference.
class ProgramBinaries {
public:
    ProgramBinaries(std::vector<const ProgramBinary*> binaries, std::string name);
    ~ProgramBinaries();

    ProgramBinaries(const ProgramBinaries&) = delete;
    ProgramBinaries& operator=(const ProgramBinaries&) = delete;

    std::uint32_t id() const { return id_; }
    const std::string& name() const { return name_; }

    // Every registration passes exactly one blob; only the first is used.
    const ProgramBinary& getBinary() const;

    bool isProgramNameEndsWith(std::string_view suffix) const;

private:
    std::uint32_t id_;
    std::vector<const ProgramBinary*> binaries_;
    std::string name_;
};

// All programs registered so far, in registration (id) order.
std::vector<const ProgramBinaries*> registeredPrograms();

// The registered program of that name, or null.
const ProgramBinaries* findProgram(std::string_view name);

}  // namespace avk2
