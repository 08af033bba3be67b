#pragma once

// Code words of circular coded targets and the reading of a code ring.
//
// The ring holds n equal angular cells (n = 12, 14, 16 or 20), each in the
// colour of the central dot (bit 1) or of the surround (bit 0). Cell 0 is
// the most significant bit and cells follow the direction of increasing
// parametric angle. A valid word is the smallest of its n cyclic rotations,
// so a ring can be read from any starting cell; a target's id is the 1-based
// position of its word in the ascending table of its cell count.

#include <cstdint>
#include <optional>

#include <opencv2/core.hpp>

#include "algorithms/markers/marker_detection/ellipse.h"

namespace marker_detection {

struct EllipseDetectionOptions;

struct RingCodeReading {
    std::int32_t id = -1;
    double codeAngle = 0.0;  // parametric angle where cell 0 of the canonical word begins
    bool ok = false;
};

// use_code_tables selects the fixed tables (every word that is its smallest
// rotation, with an even number of 1 bits between 4 and n - 2 and no cyclic
// run of n/2 zeros); false selects the older generated tables, which exist
// for 12 and 14 cells only.
std::int32_t codeToId(std::uint32_t code, int cell_count, bool use_code_tables);  // -1 when absent
std::optional<std::uint32_t> idToCode(std::int32_t id, int cell_count, bool use_code_tables);
std::uint32_t codeCount(int cell_count, bool use_code_tables);

// Bilinear gray value of an 8-bit one-channel image; defined only inside
// [0, cols - 1) x [0, rows - 1).
std::optional<float> sampleBilinear(const cv::Mat& image, float px, float py);

// Reads the ring at relative radius radius_factor with
// options.samplesPerBit samples per cell. Tolerant mode classifies by
// threshold and the dot's brightness; strict mode (a dark dot) normalises
// by the low and high levels and settles undecided samples from their
// neighbours, failing rather than guessing.
RingCodeReading readRingCode(const cv::Mat& image, const Ellipse& ellipse, const EllipseDetectionOptions& options,
                             bool dot_bright, bool strict, float threshold, double radius_factor, float low,
                             float high);

// Ring samples brighter than 170 (bright) or darker than 96 on the scale
// where low maps to 0 and high to 255; 0 when any sample leaves the image.
std::uint32_t countRingSamples(const cv::Mat& image, const Ellipse& ellipse, int samples_per_cell, int cell_count,
                               bool bright, double radius_factor, float low, float high);

}  // namespace marker_detection
