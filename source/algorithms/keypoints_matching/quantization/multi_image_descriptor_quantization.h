#pragma once

// Quantisation of a whole in-memory set of images with one shared model:
// one training sample is planned over all images, the model is trained once
// from it and then applied to every image. Two log lines report the run with
// its timings and an order-sensitive hash of all codes, which makes runs
// comparable line by line.

#include <vector>

#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization_training.h"

namespace kestrivan::algorithms {

// One result per input image, in input order; an image without descriptors
// gets an empty set. A corpus without any descriptor is not trained on: every
// image gets emptyQuantizedDescriptorSet(config.bit_count).
std::vector<QuantizedDescriptorSet> quantizeMultiImageDescriptors(
    const std::vector<std::vector<Fp16DescriptorRow>>& per_image_fp16_descriptors,
    const DescriptorQuantizationConfig& config);

// identityHash64 over the results in order: per result primary_bits
// (sign-extended), the primary code count, additional_bits and the
// additional code count as 8 little-endian bytes each, then every primary
// code byte, then every additional code byte.
std::uint64_t orderedQuantizedDescriptorHash(const std::vector<QuantizedDescriptorSet>& results);

}  // namespace kestrivan::algorithms
