#include "algorithms/sfm/calibration_groups.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iomanip>
#include <map>
#include <sstream>
#include <tuple>
#include <unordered_set>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

std::optional<double> positiveFinite(const std::optional<double>& value) {
    if (value && std::isfinite(*value) && *value > 0.0) {
        return value;
    }
    return std::nullopt;
}

// Absent before present; present values numerically.
int compareOptional(const std::optional<double>& left, const std::optional<double>& right) {
    if (!left || !right) {
        return static_cast<int>(left.has_value()) - static_cast<int>(right.has_value());
    }
    if (*left < *right) {
        return -1;
    }
    return *right < *left ? 1 : 0;
}

void appendNumber(std::ostringstream& text, const char* name, const std::optional<double>& value) {
    text << '|' << name << '=';
    if (value) {
        text << std::setprecision(17) << *value;
    } else {
        text << "unknown";
    }
}

void appendText(std::ostringstream& text, const char* name, const std::string& value) {
    text << '|' << name << '#' << value.size() << ':' << value;
}

}  // namespace

bool operator<(const CalibrationGroupKey& left, const CalibrationGroupKey& right) {
    if (left.width != right.width) {
        return left.width < right.width;
    }
    if (left.height != right.height) {
        return left.height < right.height;
    }
    if (const int focal = compareOptional(left.focal_mm, right.focal_mm); focal != 0) {
        return focal < 0;
    }
    if (const int zoom = compareOptional(left.digital_zoom, right.digital_zoom); zoom != 0) {
        return zoom < 0;
    }
    // std::string compares through char_traits<char>, that is as unsigned bytes.
    const auto texts = [](const CalibrationGroupKey& key) {
        return std::tie(key.camera_make, key.camera_model, key.lens_make, key.lens_model, key.physical_hint);
    };
    return texts(left) < texts(right);
}

std::string normalizeCalibrationText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool afterSeparator = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isspace(byte)) {
            if (!afterSeparator) {
                out.push_back(' ');
                afterSeparator = true;
            }
            continue;
        }
        out.push_back(static_cast<char>(std::tolower(byte)));
        afterSeparator = false;
    }
    if (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// Keys go through an ordered map, so group ids follow key order whatever
// the input order; an image id is remembered once, so a later image
// with the same id only counts as a duplicate.
CalibrationGroupingResult buildCalibrationGroups(const std::vector<CalibrationGroupImage>& images) {
    CalibrationGroupingResult result;
    std::unordered_set<std::int32_t> accepted;
    std::int32_t largestId = -1;
    std::map<CalibrationGroupKey, std::vector<std::int32_t>> imagesByKey;
    for (const CalibrationGroupImage& image : images) {
        if (static_cast<std::uint32_t>(image.image_id) > static_cast<std::uint32_t>(kMaximumCalibrationGroupImageId) ||
            image.width < 1 || image.height < 1) {
            ++result.invalid_image_count;
            continue;
        }
        if (!accepted.insert(image.image_id).second) {
            ++result.duplicate_image_count;
            continue;
        }
        largestId = std::max(largestId, image.image_id);

        CalibrationGroupKey key;
        key.width = image.width;
        key.height = image.height;
        key.physical_hint = normalizeCalibrationText(image.physical_hint);
        if (!image.physical_hint_authoritative || key.physical_hint.empty()) {
            key.focal_mm = positiveFinite(image.focal_mm);
            key.digital_zoom = positiveFinite(image.digital_zoom);
            key.camera_make = normalizeCalibrationText(image.camera_make);
            key.camera_model = normalizeCalibrationText(image.camera_model);
            key.lens_make = normalizeCalibrationText(image.lens_make);
            key.lens_model = normalizeCalibrationText(image.lens_model);
        }
        imagesByKey[std::move(key)].push_back(image.image_id);
    }

    result.group_id_by_image.assign(static_cast<std::size_t>(largestId + 1), -1);
    result.groups.reserve(imagesByKey.size());
    std::int32_t groupId = 0;
    for (auto& [key, ids] : imagesByKey) {
        std::sort(ids.begin(), ids.end());
        for (const std::int32_t image_id : ids) {
            RASSERT_SITE(7312013181007260087ULL,
                         image_id >= 0 && static_cast<std::size_t>(image_id) < result.group_id_by_image.size(),
                         image_id, result.group_id_by_image.size(), groupId);
            result.group_id_by_image[static_cast<std::size_t>(image_id)] = groupId;
        }
        result.groups.push_back(CalibrationGroupEntry{groupId, key, std::move(ids)});
        ++groupId;
    }
    return result;
}

std::string calibrationGroupKeyText(const CalibrationGroupKey& key) {
    std::ostringstream text;
    text << "calibration-group-key-v2" << "|w=" << key.width << "|h=" << key.height;
    appendNumber(text, "focal_mm", key.focal_mm);
    appendNumber(text, "digital_zoom", key.digital_zoom);
    appendText(text, "camera_make", key.camera_make);
    appendText(text, "camera_model", key.camera_model);
    appendText(text, "lens_make", key.lens_make);
    appendText(text, "lens_model", key.lens_model);
    appendText(text, "physical_hint", key.physical_hint);
    return text.str();
}

}  // namespace kestrivan::algorithms::sfm
