// Kernel objects and the handle table.
//
// Every HANDLE the layer gives out names a platform::KernelObject in one process-wide
// table. A handle value that was never issued, or was closed, is simply not found:
// LookupHandle returns null and the caller reports ERROR_INVALID_HANDLE. NULL and
// INVALID_HANDLE_VALUE are never issued.
//
// Other areas of the layer add their own kinds by deriving from KernelObject (or
// Waitable, or FileObject in platform/file.h) and calling MakeHandle:
//
//   auto obj = std::make_shared<MyDeviceFile>(...);
//   HANDLE h = platform::MakeHandle(obj);          // CloseHandle(h) drops it
//   auto same = platform::LookupHandleAs<MyDeviceFile>(h);  // null if h is not one
//
// An object lives as long as its handle or any shared_ptr to it (a wait in progress
// keeps its objects alive even when another thread closes the handle).
#pragma once

#include <memory>
#include <mutex>

#include "platform/types.h"

namespace platform {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Called by CloseHandle when the handle is removed from the table.
  virtual void OnHandleClosed() {}
};

// An object that WaitForSingleObject and friends can wait on.
//
// All waits of the process share one lock (WaitLock) and one condition. The wait
// functions call TryAcquire/Undo with that lock held. An object whose state changes
// (an event set, a thread ended, an I/O completed) must change it with WaitLock held
// and then call NotifyWaiters. An object whose state can change without this process
// knowing (a lock held by another process) returns true from NeedsPolling; waits on it
// re-check every few real milliseconds. TryAcquire and Undo run under WaitLock, so they
// must not call any wait or event function themselves.
class Waitable : public KernelObject {
 public:
  // True when the wait on this object is satisfied now; performs the side effect of a
  // satisfied wait (an auto-reset event is reset, a semaphore unit taken).
  virtual bool TryAcquire() = 0;
  // Reverses a TryAcquire that succeeded, for a wait-all that could not be completed.
  virtual void Undo() = 0;
  virtual bool NeedsPolling() const { return false; }
};

std::mutex& WaitLock();
// Wakes every wait so it re-checks its objects. May be called with or without WaitLock.
void NotifyWaiters();

// Issues a new handle for obj (never NULL or INVALID_HANDLE_VALUE); NULL only when obj
// is null.
HANDLE MakeHandle(std::shared_ptr<KernelObject> obj);
// The object behind h, or null (no error code is set).
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupHandle(h));
}

// Number of live handles (tests use it to see leaks).
size_t HandleCount();

}  // namespace platform

// Closes any kernel-object handle. FALSE with ERROR_INVALID_HANDLE for a handle that is
// not open.
BOOL CloseHandle(HANDLE h);
