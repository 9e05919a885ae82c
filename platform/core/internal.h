// Shared pieces of the core's sources.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <vector>

#include "platform/handle.h"

namespace platform::detail {

std::condition_variable& WaitCondition();

// Waits, with WaitLock held through `lock`, until the objects satisfy the wait (any or
// all) or `extra` (checked with the lock held; may be empty) is true. Returns
// WAIT_OBJECT_0 + index, WAIT_OBJECT_0 + objects.size() for `extra`, or WAIT_TIMEOUT.
// With allAndExtra, a wait-all is satisfied only when `extra` holds as well (then
// WAIT_OBJECT_0).
DWORD WaitLocked(std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<Waitable>>& objects,
                 bool all, DWORD ms, const std::function<bool()>& extra, bool allAndExtra = false);

// Resolves handles for a wait: WAIT_FAILED (and the last error) when one is not a
// waitable object, or the count is out of range.
bool CollectWaitables(DWORD count, const HANDLE* handles, bool all,
                      std::vector<std::shared_ptr<Waitable>>& out);

// Removes the calling thread's message queue (at thread end).
void DropThreadQueue();

}  // namespace platform::detail
