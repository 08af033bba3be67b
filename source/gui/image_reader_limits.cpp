#include "gui/image_reader_limits.h"

#include <QImageReader>

namespace kestrivan::gui {

namespace {
constexpr int kImageReaderAllocationLimitMb = 512;
} // namespace

void applyImageReaderAllocationLimit()
{
    QImageReader::setAllocationLimit(kImageReaderAllocationLimitMb);
}

} // namespace kestrivan::gui
