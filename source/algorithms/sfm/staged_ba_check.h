#pragma once

// A runtime check of the staged adjustment reported under a fixed condition
// text: callers and logs key on these texts, which name the algorithm's
// quantities rather than whatever the local variables are called.

#include <cstdint>

#include "base/rassert/rassert.h"

#define STAGED_BA_CHECK(text, cond, ...)                                                                  \
    KESTRIVAN_RASSERT_CHECK_(::kestrivan::base::rassert::detail::compileTimeSiteCode(                     \
                                 __FILE__, static_cast<std::int32_t>(__LINE__), text),                    \
                             cond, text __VA_OPT__(, ) __VA_ARGS__)
