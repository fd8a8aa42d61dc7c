// The one process-wide lock held over every changing operation, from its first read to the
// end of its re-render, so concurrent changes never race for addresses, never create two
// default server records and never let an older rendering overwrite a newer one.
#pragma once

#include <mutex>

namespace corvane::core {

// Recursive: a change calls helpers (ReadServer creating the default record, the re-render)
// that take it too.
std::unique_lock<std::recursive_mutex> LockChanges();

}  // namespace corvane::core
