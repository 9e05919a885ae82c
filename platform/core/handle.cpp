/*
 * Maps handle values to shared kernel objects and holds the process-wide lock and condition
 * variable used for waiting. A handle owns one reference; LookupHandle hands out another, so an
 * object outlives CloseHandle while someone still uses it.
 */
#include <unordered_map>

#include "internal.h"
#include "platform/error.h"
#include "platform/handle.h"

namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<platform::KernelObject>> objects;
  uintptr_t next = 0x100;
};

HandleTable& Table() {
  static auto* table = new HandleTable;  // outlives every static destructor
  return *table;
}

}  // namespace

namespace platform {

std::mutex& WaitLock() {
  static auto* m = new std::mutex;
  return *m;
}

namespace detail {
std::condition_variable& WaitCondition() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
}  // namespace detail

void NotifyWaiters() { detail::WaitCondition().notify_all(); }

// Values run 0x100, 0x104, 0x108 and so on. They are not reused after a close, so a stale handle
// does not come to name a newer object.
HANDLE MakeHandle(std::shared_ptr<KernelObject> obj) {
  if (!obj) return nullptr;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(obj));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  return it == t.objects.end() ? nullptr : it->second;
}

size_t HandleCount() {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.objects.size();
}

}  // namespace platform

BOOL CloseHandle(HANDLE h) {
  std::shared_ptr<platform::KernelObject> obj;
  {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it != t.objects.end()) {
      obj = std::move(it->second);
      t.objects.erase(it);
    }
  }
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Runs after the table lock is released, as does the destructor, so either may use the handle
  // table without deadlock.
  obj->OnHandleClosed();
  obj.reset();
  return TRUE;
}
