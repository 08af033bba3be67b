// The three storage roots of the service and the idle test that guards
// their change: working sessions, recovery data and caches of an open
// project live under them, so they may move only when nothing is held.

#include "project/project_service/project_service.h"

namespace kestrivan::service {

bool ProjectService::isIdle() const noexcept
{
    return access_mode_ == kAccessClosed && !working_session_ && !root_store_ && !recovery_store_root_ &&
           !project_lock_;
}

bool ProjectService::setProcessingTempRoot(std::filesystem::path root)
{
    if (!isIdle()) {
        return false;
    }
    processing_temp_root_ = std::move(root);
    return true;
}

bool ProjectService::setRecoveryRegistryRoot(std::filesystem::path root)
{
    if (!isIdle()) {
        return false;
    }
    recovery_registry_root_ = std::move(root);
    return true;
}

bool ProjectService::setCacheRoot(std::filesystem::path root)
{
    if (!isIdle()) {
        return false;
    }
    cache_root_ = std::move(root);
    return true;
}

} // namespace kestrivan::service
