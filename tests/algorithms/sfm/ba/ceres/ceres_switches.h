#pragma once

// The Ceres back end's environment switches, cleared for a test and put
// back afterwards, so that a test sees only the switches it sets itself.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrivan::algorithms::sfm::ba::testing {

inline const std::vector<std::string>& ceresSwitchNames() {
    static const std::vector<std::string> names{
        "KESTRIVAN_CERES_FRAME_LIGHTWEIGHT", "KESTRIVAN_CERES_FRAME_CONSISTENT_INVALID_JACOBIAN",
        "KESTRIVAN_CERES_FRAME_SIGNED_DEPTH_PROOF", "KESTRIVAN_CERES_POINT_EUCLIDEAN_CHART",
        "KESTRIVAN_CERES_TRIAL_DIAGNOSTICS"};
    return names;
}

class CeresSwitches {
public:
    CeresSwitches() {
        for (const std::string& name : ceresSwitchNames()) {
            const char* value = std::getenv(name.c_str());
            saved_.emplace_back(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
            ::unsetenv(name.c_str());
        }
    }
    ~CeresSwitches() {
        for (const auto& [name, value] : saved_) {
            if (value.has_value()) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    CeresSwitches(const CeresSwitches&) = delete;
    CeresSwitches& operator=(const CeresSwitches&) = delete;

    void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
    void clear(const std::string& name) { ::unsetenv(name.c_str()); }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kestrivan::algorithms::sfm::ba::testing
