// The CSV dump of PnP attempts of the next-camera registration: one file per
// attempt with the exact 2D-3D correspondences, their track ids and which of
// them the PnP kept as inliers.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

#include "algorithms/sfm/incremental_camera_registration.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

std::atomic<std::uint64_t> g_dump_sequence{0};

// Zero-padded to `width` digits; wider numbers in full.
std::string padded(long long value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*lld", width, value);
    return text;
}

std::string quotedPath(const std::string& path) {
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

bool allDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool hasControlCharacter(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20U || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// Writes all of `text`, retrying short writes.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

PnpCandidateDumpRequest pnpCandidateDumpRequestFromEnvironment() {
    PnpCandidateDumpRequest request;
    const char* selection = std::getenv("KESTRIVAN_DEBUG_PNP_CANDIDATE_DUMP");
    if (selection == nullptr) {
        return request;
    }
    const std::string_view value(selection);
    if (value.empty() || value == "0") {
        return request;
    }
    if (value != "1" && value != "all") {
        // An image id as written plainly ("7") or zero-padded to four digits
        // ("0007"); any other spelling selects nothing.
        const bool plain = allDigits(value) && (value.size() == 1 || value.front() != '0');
        const bool four_digit = allDigits(value) && value.size() == 4;
        if (!(plain || four_digit) || value.size() > 10) {
            return request;
        }
        const long long id = std::stoll(std::string(value));
        if (id > std::numeric_limits<std::int32_t>::max()) {
            return request;
        }
        request.image_id = static_cast<std::int32_t>(id);
    }
    const char* folder = std::getenv("KESTRIVAN_DEBUG_PNP_CANDIDATE_DUMP_DIR");
    if (folder != nullptr && hasControlCharacter(folder)) {
        SfmLogLine(std::cerr) << "[registration-pnp-dump] refused_dir reason=control_character\n";
        return PnpCandidateDumpRequest{};
    }
    request.folder = (folder != nullptr && folder[0] != '\0') ? std::filesystem::path(folder).lexically_normal()
                                                               : std::filesystem::current_path();
    request.enabled = true;
    return request;
}

void dumpPnpCandidateIfRequested(const PnpCandidateDumpRequest& request,
                                 std::int32_t image_id,
                                 std::int32_t attempt,
                                 std::span<const std::int32_t> track_ids,
                                 std::span<const geometry::Point3> points_3d,
                                 std::span<const geometry::Point2> points_2d,
                                 const geometry::PnpSolverResult& result) {
    if (!request.enabled || (request.image_id.has_value() && *request.image_id != image_id)) {
        return;
    }
    RASSERT(track_ids.size() == points_3d.size(), track_ids.size(), points_3d.size());
    RASSERT(points_2d.size() == points_3d.size(), points_2d.size(), points_3d.size());

    const std::size_t rows = points_3d.size();
    std::vector<std::uint8_t> inlier(rows, 0U);
    for (const std::int32_t index : result.inliers) {
        if (index >= 0 && static_cast<std::size_t>(index) < rows) {
            inlier[static_cast<std::size_t>(index)] = 1U;
        }
    }
    const std::uint64_t sequence = g_dump_sequence.fetch_add(1U) + 1U;

    const std::filesystem::path folder = request.folder.empty() ? std::filesystem::current_path() : request.folder;
    std::filesystem::create_directories(folder);
    const std::string name = "pnp_candidate_seq_" + padded(static_cast<long long>(sequence), 5) + "_img_" +
                             padded(image_id, 4) + "_attempt_" + padded(attempt, 4) + ".csv";
    const std::string path = (folder / name).string();

    // Never through a symbolic link planted at the name: the folder may be
    // shared, and the dump must not overwrite another file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        SfmLogLine(std::cerr) << "[registration-pnp-dump] failed_open path=" << quotedPath(path) << "\n";
        return;
    }
    std::ostringstream csv;
    csv << std::setprecision(17);
    csv << "image_id,attempt,row,track_id,inlier,x,y,z,u,v\n";
    for (std::size_t row = 0; row < rows; ++row) {
        csv << image_id << ',' << attempt << ',' << row << ',' << track_ids[row] << ','
            << static_cast<int>(inlier[row]) << ',' << points_3d[row][0] << ',' << points_3d[row][1] << ','
            << points_3d[row][2] << ',' << points_2d[row][0] << ',' << points_2d[row][1] << '\n';
    }
    const bool written = writeAll(fd, csv.str());
    SfmLogLine(std::cerr) << "[registration-pnp-dump] path=" << quotedPath(path) << " image=" << image_id
                          << " attempt=" << attempt << " corr=" << rows << " inliers=" << result.inlier_count
                          << " solver=" << geometry::toString(result.solver) << " iterations=" << result.iterations
                          << " hypotheses=" << result.hypotheses << " failure=" << result.error_code << "\n";
    if (!written) {
        SfmLogLine(std::cerr) << "[registration-pnp-dump] failed_write path=" << quotedPath(path) << "\n";
    }
    ::close(fd);
}

}  // namespace kestrivan::algorithms::sfm
