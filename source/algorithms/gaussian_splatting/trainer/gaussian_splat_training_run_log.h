#pragma once

// The run's log lines and the names they print, shared by the set-up, the
// phases and the pretraining simplification. A line is built only when a
// log callback listens.

#include <cstdint>
#include <sstream>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_trainer.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

class GaussianSplatRunLog {
public:
    explicit GaussianSplatRunLog(const GaussianSplatTrainingCallbacks& callbacks) : callbacks_(callbacks) {}
    bool enabled() const { return static_cast<bool>(callbacks_.log); }
    void write(const std::ostringstream& line) const {
        if (enabled()) {
            callbacks_.log(line.str());
        }
    }

private:
    const GaussianSplatTrainingCallbacks& callbacks_;
};

// The score methods of a pretraining simplification.
inline const char* pretrainingScoreMethodName(std::uint32_t method) {
    switch (method) {
        case 0:
            return "activated_opacity";
        case 1:
            return "turbo_scalar";
        case 2:
            return "pup_spatial_fisher_xyz_log_scale";
        default:
            return "invalid";
    }
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
