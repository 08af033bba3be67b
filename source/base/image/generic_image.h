#pragma once

// A host image of any element type: width x height pixels of `channels`
// elements each, interleaved, rows one after another without padding. It is
// what device images are uploaded from and downloaded into.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/core/data_type.h"
#include "base/rassert/rassert.h"

namespace kestrivan::base::image {

class GenericImage {
public:
    // An empty image: no pixels, no channels, no data type.
    GenericImage() = default;
    // Zero-filled.
    GenericImage(std::size_t width, std::size_t height, std::size_t channels, DataType data_type);
    // The width x height rectangle of `image` whose top-left pixel is
    // (offset_x, offset_y), with all channels.
    GenericImage(const GenericImage& image, std::size_t offset_x, std::size_t offset_y, std::size_t width,
                 std::size_t height);

    // Fresh zero-filled pixels; nothing of the old content is kept.
    void resize(std::size_t width, std::size_t height, std::size_t channels, DataType data_type);

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t channels() const { return channels_; }
    // channels x width.
    std::size_t elementsPerRow() const { return elements_per_row_; }
    DataType dataType() const { return data_type_; }
    // Bytes of one element; 0 for an empty image.
    std::size_t elementSize() const;
    std::size_t rowBytes() const { return elements_per_row_ * elementSize(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t sizeBytes() const { return bytes_.size(); }

    // The first of the channels of pixel (column, row) as elements of type T,
    // whose size must be the element size.
    template <typename T>
    T* pixel(std::size_t row, std::size_t column) {
        return reinterpret_cast<T*>(pixelBytes(row, column, sizeof(T)));
    }
    template <typename T>
    const T* pixel(std::size_t row, std::size_t column) const {
        return reinterpret_cast<const T*>(const_cast<GenericImage*>(this)->pixelBytes(row, column, sizeof(T)));
    }

private:
    std::uint8_t* pixelBytes(std::size_t row, std::size_t column, std::size_t element_size);

    std::size_t width_ = 0;
    std::size_t height_ = 0;
    std::size_t channels_ = 0;
    std::size_t elements_per_row_ = 0;
    DataType data_type_ = DataType::Undefined;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace kestrivan::base::image
