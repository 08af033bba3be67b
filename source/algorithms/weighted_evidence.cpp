#include "algorithms/weighted_evidence.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

// The scaled weight is formed in extended precision (a 64-bit significand on
// x86-64): 1/3 as a double times 2520 then lies about 5e-14 from 840, far
// inside the tolerance, and 2^64 - 1 units are exactly representable.
constexpr long double kUnitTolerance = 1.0e-9L;

long double scaledWeight(double weight) noexcept {
    return static_cast<long double>(weight) * static_cast<long double>(kCorrespondenceWeightUnitScale);
}

bool isWholeUnitCount(double weight) noexcept {
    const long double scaled = scaledWeight(weight);
    return std::fabs(scaled - std::roundl(scaled)) <= kUnitTolerance;
}

std::uint64_t splitMix64(std::uint64_t& state) noexcept {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
}

std::size_t countDistinct(std::vector<std::uint64_t>& groups) {
    std::sort(groups.begin(), groups.end());
    return static_cast<std::size_t>(std::unique(groups.begin(), groups.end()) - groups.begin());
}

}  // namespace

bool validCorrespondenceEvidence(const CorrespondenceEvidence& item) noexcept {
    if (!std::isfinite(item.weight) || !(item.weight > 0.0)) {
        return false;
    }
    switch (item.source) {
        case CorrespondenceEvidenceSource::NaturalMatch:
            return item.weight == 1.0 && item.semantic_group == kNoSemanticEvidenceGroup;
        case CorrespondenceEvidenceSource::FiducialGeometry:
            return item.weight <= kMaximumFiducialEvidenceWeight &&
                   item.semantic_group != kNoSemanticEvidenceGroup && isWholeUnitCount(item.weight);
    }
    return false;
}

bool hasNonUnitEvidenceWeight(std::span<const CorrespondenceEvidence> evidence) noexcept {
    return std::any_of(evidence.begin(), evidence.end(), [](const CorrespondenceEvidence& item) {
        return item.source != CorrespondenceEvidenceSource::NaturalMatch || !(item.weight == 1.0);
    });
}

std::uint64_t correspondenceWeightUnits(double weight) {
    const long double scaled = scaledWeight(weight);
    const long double rounded = std::roundl(scaled);  // halves away from zero
    RASSERT(std::isfinite(weight) && weight > 0.0 && std::abs(scaled - rounded) <= 1.0e-9L &&
                rounded <= static_cast<long double>( std::numeric_limits<std::uint64_t>::max()),
            weight, static_cast<double>(scaled), kCorrespondenceWeightUnitScale);
    return static_cast<std::uint64_t>(rounded);
}

std::uint64_t addCorrespondenceWeightUnits(std::uint64_t currentUnits, double weight) {
    const std::uint64_t added = correspondenceWeightUnits(weight);
    RASSERT(currentUnits <= std::numeric_limits<std::uint64_t>::max() - added, currentUnits, added, weight);
    return currentUnits + added;
}

std::size_t materializeCorrespondenceSupport(std::uint64_t units) {
    // The second clause guards platforms whose size is narrower than 64 bits.
    RASSERT(units % kCorrespondenceWeightUnitScale == 0U &&
                units / kCorrespondenceWeightUnitScale <= std::numeric_limits<std::size_t>::max(),
            units, kCorrespondenceWeightUnitScale);
    return static_cast<std::size_t>(units / kCorrespondenceWeightUnitScale);
}

double totalEvidenceWeight(std::span<const CorrespondenceEvidence> evidence) {
    double result = 0.0;
    for (const CorrespondenceEvidence& item : evidence) {
        RASSERT(validCorrespondenceEvidence(item), static_cast<int>(item.source), item.weight,
                item.semantic_group);
        result += item.weight;
        RASSERT(std::isfinite(result), result, evidence.size());
    }
    return result;
}

double inlierEvidenceWeight(std::span<const CorrespondenceEvidence> evidence,
                            std::span<const std::uint8_t> inliers) {
    RASSERT(evidence.size() == inliers.size(), evidence.size(), inliers.size());
    double result = 0.0;
    for (std::size_t index = 0; index < evidence.size(); ++index) {
        RASSERT(index < inliers.size(), index, inliers.size());
        const CorrespondenceEvidence& item = evidence[index];
        RASSERT(validCorrespondenceEvidence(item), index, static_cast<int>(item.source), item.weight,
                item.semantic_group);
        if (inliers[index] != 0U) {
            result += item.weight;
        }
        RASSERT(std::isfinite(result), index, result);
    }
    return result;
}

std::size_t distinctFiducialEvidenceGroups(std::span<const CorrespondenceEvidence> evidence,
                                           std::span<const std::uint8_t> selected) {
    RASSERT(evidence.size() == selected.size(), evidence.size(), selected.size());
    std::vector<std::uint64_t> groups;
    for (std::size_t index = 0; index < evidence.size(); ++index) {
        RASSERT(index < selected.size(), index, selected.size());
        const CorrespondenceEvidence& item = evidence[index];
        RASSERT(validCorrespondenceEvidence(item), index, static_cast<int>(item.source), item.weight,
                item.semantic_group);
        if (item.source == CorrespondenceEvidenceSource::FiducialGeometry && selected[index] != 0U) {
            groups.push_back(item.semantic_group);
        }
    }
    return countDistinct(groups);
}

std::size_t distinctFiducialEvidenceGroupsInSample(std::span<const CorrespondenceEvidence> evidence,
                                                   std::span<const std::size_t> sample) {
    std::vector<std::uint64_t> groups;
    groups.reserve(sample.size());
    for (const std::size_t index : sample) {
        RASSERT(index < evidence.size(), index, evidence.size(), sample.size());
        const CorrespondenceEvidence& item = evidence[index];
        RASSERT(validCorrespondenceEvidence(item), index, static_cast<int>(item.source), item.weight,
                item.semantic_group);
        if (item.source == CorrespondenceEvidenceSource::FiducialGeometry) {
            groups.push_back(item.semantic_group);
        }
    }
    return countDistinct(groups);
}

std::vector<std::size_t> sampleCorrespondenceEvidenceWithoutReplacement(
    std::span<const CorrespondenceEvidence> evidence, std::size_t sample_size, std::uint64_t* state) {
    RASSERT(state != nullptr && sample_size <= evidence.size(), state == nullptr, sample_size,
            evidence.size());
    if (sample_size == 0U) {
        return {};
    }
    // All whole weights (the common case of natural matches and integer
    // fiducial weights) are drawn in plain counts; one fractional weight
    // moves every item to the exact 2520-unit scale.
    const bool whole = std::all_of(evidence.begin(), evidence.end(), [](const CorrespondenceEvidence& item) {
        return std::floor(item.weight) == item.weight;
    });
    const std::uint64_t scale = whole ? 1U : kCorrespondenceWeightUnitScale;
    // Called only for validated items, whose weights lie in (0, 40].
    const auto unitsOf = [whole](const CorrespondenceEvidence& item) {
        return whole ? static_cast<std::uint64_t>(item.weight) : correspondenceWeightUnits(item.weight);
    };

    std::vector<std::uint8_t> drawn(evidence.size(), 0U);
    std::vector<std::size_t> output;
    output.reserve(sample_size);
    while (output.size() < sample_size) {
        std::uint64_t total = 0;
        for (std::size_t index = 0; index < evidence.size(); ++index) {
            if (drawn[index] != 0U) {
                continue;
            }
            const CorrespondenceEvidence& item = evidence[index];
            RASSERT(validCorrespondenceEvidence(item), index, static_cast<int>(item.source), item.weight,
                    item.semantic_group);
            const std::uint64_t weight = unitsOf(item);
            RASSERT(total <= std::numeric_limits<std::uint64_t>::max() - weight, index, item.weight, total,
                    weight, scale);
            total += weight;
        }
        RASSERT(total > 0U, output.size(), sample_size, evidence.size());

        // Plain modulo reduction: its bias is below total / 2^64.
        std::uint64_t target = splitMix64(*state) % total;
        std::size_t chosen = 0;
        for (; chosen < evidence.size(); ++chosen) {
            if (drawn[chosen] != 0U) {
                continue;
            }
            const std::uint64_t units = unitsOf(evidence[chosen]);
            if (target < units) {
                break;
            }
            target -= units;
        }
        RASSERT(chosen < evidence.size(), chosen, evidence.size(), output.size(), total, target);
        drawn[chosen] = 1U;
        output.push_back(chosen);
    }
    return output;
}

}  // namespace kestrivan::algorithms
