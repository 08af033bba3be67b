#include "gui/temporal_image_grid.h"

namespace kestrivan::gui {

TemporalImageGridDiscovery discoverTemporalImageGrid(const QStringList& paths, std::stop_token stopToken)
{
    TemporalImageGridDiscovery discovery;
    if (paths.isEmpty()) {
        discovery.declineReason = QStringLiteral("No temporal folders were provided.");
        return discovery;
    }
    if (stopToken.stop_requested()) {
        discovery.declineReason = QStringLiteral("Temporal image discovery canceled.");
        return discovery;
    }
    discovery.declineReason = QStringLiteral("Temporal image grid discovery is not available in this build.");
    return discovery;
}

}  // namespace kestrivan::gui
