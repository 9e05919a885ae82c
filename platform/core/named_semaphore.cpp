#include "internal.h"
#include "platform/error.h"
#include "platform/sync.h"

namespace platform::detail {

HANDLE CreateNamedSemaphore(LONG, LONG, const char*, bool) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}

bool ReleaseNamedSemaphore(const std::shared_ptr<KernelObject>&, LONG, LONG*, bool* handled) {
  *handled = false;
  return false;
}

}  // namespace platform::detail
