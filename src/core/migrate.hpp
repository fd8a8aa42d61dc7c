// Brings records stored in the two older forms to the current form, at every start.
#pragma once

#include "platform/result.hpp"

namespace corvane::core {

Error MigrateInitialStructChange();
Error MigratePresharedKey();

}  // namespace corvane::core
