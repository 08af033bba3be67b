#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/mvs/depth_maps/camera_grouping.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::depth_maps::test {

// What a failed runtime check reported.
struct CheckFailure {
    std::string condition;
    std::string function;
    std::string message;
};

inline std::optional<CheckFailure> failedCheck(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return CheckFailure{error.condition(), error.function(), error.message()};
    }
    return std::nullopt;
}

// Collects the log lines of a call.
struct LogLines {
    std::vector<std::string> lines;
    CameraGroupingLog sink() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    // The lines that begin with `prefix`.
    std::vector<std::string> starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const std::string& line : lines) {
            if (line.starts_with(prefix)) {
                out.push_back(line);
            }
        }
        return out;
    }
};

// Identifiers "c00", "c01", ... that sort in number order.
inline std::string cameraId(int i) {
    std::string id = std::to_string(i);
    return "c" + std::string(id.size() < 2 ? 2 - id.size() : 0, '0') + id;
}

// The value of "key=" in a log line, up to the next blank.
inline std::string field(const std::string& line, std::string_view key) {
    const std::string needle = " " + std::string(key) + "=";
    const auto at = line.find(needle);
    if (at == std::string::npos) {
        return "<missing>";
    }
    const auto begin = at + needle.size();
    return line.substr(begin, line.find(' ', begin) - begin);
}

}  // namespace kestrivan::algorithms::mvs::depth_maps::test
