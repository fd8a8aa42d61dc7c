/*
 * Hands callers ownership of one process-wide mutex, created on first use.
 */
#include "core/lock.hpp"

namespace corvane::core {

std::unique_lock<std::recursive_mutex> LockChanges() {
  static std::recursive_mutex mutex;
  return std::unique_lock(mutex);
}

}  // namespace corvane::core
