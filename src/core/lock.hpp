// The one lock held over every changing operation, from its first read to the end of its
// re-render, so concurrent changes never race for addresses, never create two default server
// records and never let an older rendering overwrite a newer one.
#pragma once

#include <mutex>

namespace corvane::core {

// Held while a change runs. The helpers a change calls while holding it take it as a
// parameter instead of locking again, so the mutex need not be recursive.
using ChangeLock = std::unique_lock<std::mutex>;

}  // namespace corvane::core
