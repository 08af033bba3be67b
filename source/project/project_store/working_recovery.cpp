#include "project/project_store/working_recovery.h"

namespace kestrivan::store {

std::vector<WorkingRecoveryOffer> discoverRecoverableWorkingSessions(const std::vector<std::filesystem::path>& roots)
{
    // A session can only be offered once its "session.xml", "recovery_state.xml"
    // and working root have been read and its assets checked. This store does not
    // read those documents yet, so no session under any root qualifies.
    (void)roots;
    return {};
}

} // namespace kestrivan::store
