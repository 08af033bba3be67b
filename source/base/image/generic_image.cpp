#include "base/image/generic_image.h"

#include <cstring>

namespace kestrivan::base::image {

GenericImage::GenericImage(std::size_t width, std::size_t height, std::size_t channels, DataType data_type) {
    resize(width, height, channels, data_type);
}

GenericImage::GenericImage(const GenericImage& image, std::size_t offset_x, std::size_t offset_y, std::size_t width,
                           std::size_t height) {
    // A sum that wraps around would pass the bounds checks.
    RASSERT(offset_x + width >= offset_x && offset_y + height >= offset_y, offset_x, width, offset_y, height);
    RASSERT(offset_x + width <= image.width_, offset_x, width, image.width_);
    RASSERT(offset_y + height <= image.height_, offset_y, height, image.height_);
    resize(width, height, image.channels_, image.data_type_);
    const std::size_t row_bytes = rowBytes();
    const std::size_t pixel_bytes = image.channels_ * image.elementSize();
    for (std::size_t y = 0; y < height; ++y) {
        std::memcpy(bytes_.data() + y * row_bytes,
                    image.bytes_.data() + (offset_y + y) * image.rowBytes() + offset_x * pixel_bytes, row_bytes);
    }
}

void GenericImage::resize(std::size_t width, std::size_t height, std::size_t channels, DataType data_type) {
    RASSERT(channels >= 1, channels);
    RASSERT(data_type != kestrivan::base::DataType::Undefined);
    const std::size_t element_size = dataTypeSizeBytes(data_type);
    std::size_t elements_per_row = 0;
    std::size_t size = 0;
    const bool overflow = __builtin_mul_overflow(channels, width, &elements_per_row) ||
                          __builtin_mul_overflow(elements_per_row, height, &size) ||
                          __builtin_mul_overflow(size, element_size, &size);
    RASSERT(!overflow, "image size overflows", width, height, channels);
    bytes_.assign(size, 0);
    width_ = width;
    height_ = height;
    channels_ = channels;
    elements_per_row_ = elements_per_row;
    data_type_ = data_type;
}

std::size_t GenericImage::elementSize() const {
    return data_type_ == DataType::Undefined ? 0 : dataTypeSizeBytes(data_type_);
}

std::uint8_t* GenericImage::pixelBytes(std::size_t row, std::size_t column, std::size_t element_size) {
    RASSERT(row < height_, row, height_);
    RASSERT(column < width_, column, width_);
    RASSERT(element_size == elementSize(), element_size, elementSize());
    return bytes_.data() + row * rowBytes() + column * channels_ * element_size;
}

}  // namespace kestrivan::base::image
