/*
 * Provides events, semaphores, waits and critical sections in the Windows style. Events and
 * unnamed semaphores keep plain fields guarded by one process-wide WaitLock; a setter changes them
 * under that lock and then calls NotifyWaiters, and a waiter tries its objects again after each
 * wake-up. Named semaphores are passed on to their own functions, and objects that change outside
 * the process are polled. Critical sections stand apart from all this and use a recursive pthread
 * mutex each.
 */
#include "platform/sync.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "internal.h"
#include "platform/error.h"
#include "platform/time.h"

namespace {

using Steady = std::chrono::steady_clock;

// Real time between two looks at objects that change outside the process.
constexpr auto kPollInterval = std::chrono::milliseconds(2);

// TryAcquire consumes the signal of an auto-reset event, so one SetEvent lets one wait through. A
// manual-reset event stays signalled, and Undo then has nothing to give back. The methods take no
// lock themselves and rely on the caller holding WaitLock.
class EventObject : public platform::Waitable {
 public:
  EventObject(bool manual, bool signalled) : manual_(manual), signalled_(signalled) {}
  bool TryAcquire() override {
    if (!signalled_) return false;
    if (!manual_) signalled_ = false;
    return true;
  }
  void Undo() override {
    if (!manual_) signalled_ = true;
  }
  void Set(bool on) { signalled_ = on; }

 private:
  bool manual_;
  bool signalled_;
};

class LocalSemaphore : public platform::Waitable {
 public:
  LocalSemaphore(LONG count, LONG max) : count_(count), max_(max) {}
  bool TryAcquire() override {
    if (count_ <= 0) return false;
    --count_;
    return true;
  }
  void Undo() override { ++count_; }
  // With WaitLock held.
  bool Release(LONG n, LONG* previous) {
    // The sum is made in 64 bits so that a large n cannot overflow. With count 2 and max 3,
    // releasing 2 gives 4 and is refused, leaving both the count and *previous untouched.
    if (n <= 0 || static_cast<int64_t>(count_) + n > max_) return false;
    if (previous) *previous = count_;
    count_ += n;
    return true;
  }

 private:
  LONG count_;
  LONG max_;
};

std::shared_ptr<EventObject> LookupEvent(HANDLE h) {
  auto ev = platform::LookupHandleAs<EventObject>(h);
  if (!ev) SetLastError(ERROR_INVALID_HANDLE);
  return ev;
}

}  // namespace

namespace platform::detail {

// Turns handles into shared pointers, which keep the objects alive during a wait even if a handle
// is closed meanwhile. A count of zero is accepted and gives an empty list. After a failure out
// may hold the objects found so far.
bool CollectWaitables(DWORD count, const HANDLE* handles, bool all,
                      std::vector<std::shared_ptr<Waitable>>& out) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  out.clear();
  for (DWORD i = 0; i < count; ++i) {
    auto w = LookupHandleAs<Waitable>(handles[i]);
    if (!w) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    // A wait-all on the same auto-reset event twice could not finish: the first TryAcquire takes
    // the signal that the second one needs. A wait for any one object may repeat a handle.
    if (all && std::find(out.begin(), out.end(), w) != out.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);  // the same object twice in a wait-all
      return false;
    }
    out.push_back(std::move(w));
  }
  return true;
}

// The caller must hold WaitLock through lock; the condition variable gives it up while sleeping
// and takes it back before the next try. If extra alone ends the wait, the result is WAIT_OBJECT_0
// + n, one past the last object. With allAndExtra it must hold together with all the objects
// instead.
DWORD WaitLocked(std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<Waitable>>& objects,
                 bool all, DWORD ms, const std::function<bool()>& extra, bool allAndExtra) {
  const bool infinite = ms == INFINITE;
  const auto deadline = Steady::now() + std::chrono::nanoseconds(infinite ? 0 : ScaledNanoseconds(ms));
  const size_t n = objects.size();
  bool polled = false;
  for (const auto& o : objects) polled = polled || o->NeedsPolling();
  for (;;) {
    if (all && n > 0) {
      // Objects are taken in order and given back in reverse if one is not ready: when the third
      // of three fails, k is 2 and the second and first are undone. The lock is held throughout,
      // so no other holder of it sees the partial state.
      size_t k = 0;
      while (k < n && objects[k]->TryAcquire()) ++k;
      if (k == n && !allAndExtra) return WAIT_OBJECT_0;
      if (k == n && extra && extra()) return WAIT_OBJECT_0;
      while (k > 0) objects[--k]->Undo();
    } else {
      // The lowest ready index wins, and objects after it keep their signals.
      for (size_t i = 0; i < n; ++i)
        if (objects[i]->TryAcquire()) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
    }
    if (!allAndExtra && extra && extra()) return WAIT_OBJECT_0 + static_cast<DWORD>(n);
    // Both timeout checks come after a try, so a zero timeout still takes an object that is ready,
    // and so does a signal that arrives right at the deadline.
    if (ms == 0) return WAIT_TIMEOUT;
    auto now = Steady::now();
    if (!infinite && now >= deadline) return WAIT_TIMEOUT;
    // A change outside the process does not wake this condition variable, so one such object makes
    // the whole wait look again at each poll interval, cut short by the deadline.
    if (polled) {
      auto until = now + kPollInterval;
      if (!infinite) until = std::min(until, deadline);
      WaitCondition().wait_until(lock, until);
    } else if (infinite) {
      WaitCondition().wait(lock);
    } else {
      WaitCondition().wait_until(lock, deadline);
    }
  }
}

}  // namespace platform::detail

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HANDLE h = platform::MakeHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
  // Clears an older code, so a caller who tests for ERROR_ALREADY_EXISTS after success is not
  // misled.
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL SetEvent(HANDLE event) {
  auto ev = LookupEvent(event);
  if (!ev) return FALSE;
  {
    std::lock_guard<std::mutex> lock(platform::WaitLock());
    ev->Set(true);
  }
  // Waiters need WaitLock to try again, so it is released before they are woken.
  platform::NotifyWaiters();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto ev = LookupEvent(event);
  if (!ev) return FALSE;
  // Clearing a signal cannot complete a wait, so nobody is notified.
  std::lock_guard<std::mutex> lock(platform::WaitLock());
  ev->Set(false);
  return TRUE;
}

namespace platform::detail {
// Named semaphores (named_semaphore.cpp).
HANDLE CreateNamedSemaphore(LONG initialCount, LONG maximumCount, const char* name, bool openOnly);
bool ReleaseNamedSemaphore(const std::shared_ptr<KernelObject>& obj, LONG count, LONG* previous, bool* handled);
}  // namespace platform::detail

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // An empty name counts as no name and gives a semaphore local to the process.
  if (name != nullptr && name[0] != '\0')
    return platform::detail::CreateNamedSemaphore(initialCount, maximumCount, name, false);
  HANDLE h = platform::MakeHandle(std::make_shared<LocalSemaphore>(initialCount, maximumCount));
  SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform::detail::CreateNamedSemaphore(0, 0, name, true);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
  auto obj = platform::LookupHandle(semaphore);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto local = std::dynamic_pointer_cast<LocalSemaphore>(obj)) {
    bool ok;
    {
      std::lock_guard<std::mutex> lock(platform::WaitLock());
      ok = local->Release(releaseCount, previousCount);
    }
    if (!ok) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
    platform::NotifyWaiters();
    return TRUE;
  }
  bool handled = false;
  bool ok = platform::detail::ReleaseNamedSemaphore(obj, releaseCount, previousCount, &handled);
  // The object is neither kind of semaphore, for instance an event, so the handle is of the wrong
  // type.
  if (!handled) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return ok ? TRUE : FALSE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  // Declared before the lock, so the lock is released first on return and a last reference is
  // dropped outside it.
  std::vector<std::shared_ptr<platform::Waitable>> objects;
  if (count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (!platform::detail::CollectWaitables(count, handles, waitAll != FALSE, objects)) return WAIT_FAILED;
  std::unique_lock<std::mutex> lock(platform::WaitLock());
  return platform::detail::WaitLocked(lock, objects, waitAll != FALSE, ms, {});
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

// Critical sections.

namespace {

pthread_mutex_t* NewRecursiveMutex() {
  auto* m = new pthread_mutex_t;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return m;
}

// A zero-filled section is initialised on first use rather than crashing.
pthread_mutex_t* SectionMutex(LPCRITICAL_SECTION cs) {
  void* p = __atomic_load_n(&cs->impl, __ATOMIC_ACQUIRE);
  if (p != nullptr) return static_cast<pthread_mutex_t*>(p);
  pthread_mutex_t* fresh = NewRecursiveMutex();
  // Several threads may arrive here together. The exchange lets one of them store its mutex; for
  // the others it puts the winner's pointer into expected, and they discard their own copy.
  void* expected = nullptr;
  if (__atomic_compare_exchange_n(&cs->impl, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return fresh;
  pthread_mutex_destroy(fresh);
  delete fresh;
  return static_cast<pthread_mutex_t*>(expected);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  if (cs == nullptr) return;
  // A plain store that ignores the old value, so it must happen before other threads can use the
  // section.
  cs->impl = NewRecursiveMutex();
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (cs == nullptr) return;
  pthread_mutex_lock(SectionMutex(cs));
}

// The thread that already owns the section succeeds again, and each success needs its own
// LeaveCriticalSection.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (cs == nullptr) return FALSE;
  return pthread_mutex_trylock(SectionMutex(cs)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (cs == nullptr || cs->impl == nullptr) return;
  // A recursive mutex refuses (EPERM) an unlock by a thread that does not own it.
  pthread_mutex_unlock(static_cast<pthread_mutex_t*>(cs->impl));
}

// No thread may hold or be waiting for the section. With impl null again, a later Enter would
// build a new mutex.
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  if (cs == nullptr || cs->impl == nullptr) return;
  auto* m = static_cast<pthread_mutex_t*>(cs->impl);
  cs->impl = nullptr;
  pthread_mutex_destroy(m);
  delete m;
}
