#pragma once

namespace kestrivan::gui {

// Raises Qt's process-wide image reader allocation limit to 512 MB, so large
// photographs decode while a corrupt header still cannot claim unbounded
// memory.
void applyImageReaderAllocationLimit();

} // namespace kestrivan::gui
