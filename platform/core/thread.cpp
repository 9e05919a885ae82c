/*
 * Provides Windows-style threads, exit codes and per-thread message queues on top of pthreads. A
 * new thread hands its id back to its creator, runs the body, drops its queue and then marks its
 * ThreadObject as done, which is what waits on the handle see. Queues and thread results share the
 * one WaitLock and its condition, so a single wait can watch both objects and messages. State is
 * changed under that lock, and NotifyWaiters is called after it is released. Message handlers sit
 * in a separate table with its own mutex.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <unordered_map>

#include "internal.h"
#include "platform/error.h"
#include "platform/time.h"

namespace {

// The waitable state behind a thread handle. An acquire changes nothing, so any number of waits
// succeed once the thread has ended, and Undo has nothing to put back.
class ThreadObject : public platform::Waitable {
 public:
  bool TryAcquire() override { return done; }
  void Undo() override {}
  // Guarded by WaitLock.
  bool done = false;
  // Holds STILL_ACTIVE until the end, so a thread that returns this same value cannot be told from
  // a running one by its exit code alone.
  DWORD exitCode = STILL_ACTIVE;
  DWORD tid = 0;  // set before CreateThread returns
};

// Carries the start data to the new thread. The promise brings the thread's id back, since
// pthread_create does not supply the kernel id used here.
struct StartBlock {
  std::shared_ptr<ThreadObject> obj;
  std::function<DWORD()> body;
  std::promise<DWORD> started;
};

void* ThreadMain(void* arg) {
  // Takes ownership at once, so the block is freed on this thread.
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(arg));
  std::shared_ptr<ThreadObject> obj = block->obj;
  std::function<DWORD()> body = std::move(block->body);
  block->started.set_value(GetCurrentThreadId());
  // Everything needed has been moved or copied out, so the block does not stay in memory while the
  // body runs.
  block.reset();
  DWORD code = body();
  // Must come before done is set: whoever sees the thread as ended can then rely on posts to it
  // failing.
  platform::detail::DropThreadQueue();
  {
    std::lock_guard<std::mutex> lock(platform::WaitLock());
    // Both fields change under one lock, so a waiter that sees done also finds the final exit
    // code.
    obj->exitCode = code;
    obj->done = true;
  }
  platform::NotifyWaiters();
  return nullptr;
}

// Stacks are never smaller than this, whatever the caller asks for.
constexpr size_t kMinStack = 1 << 20;

// Creates the thread and returns its handle, or null with the last error set. It returns only
// after the new thread has reported its id, so the id is valid as soon as the caller has it.
HANDLE StartThread(SIZE_T stackSize, DWORD flags, std::function<DWORD()> body, DWORD* tidOut) {
  // Starting suspended is refused outright, because a caller expecting it would not be ready for a
  // thread that runs at once.
  if (flags & CREATE_SUSPENDED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto obj = std::make_shared<ThreadObject>();
  auto* block = new StartBlock{obj, std::move(body), {}};  // the new thread owns it
  // Taken before the thread starts, as the block may already be freed once pthread_create has
  // returned.
  std::future<DWORD> started = block->started.get_future();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins the pthread. Its end is announced through the ThreadObject instead.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Smaller requests, such as 4096, keep the default size of the attribute.
  if (stackSize > kMinStack) pthread_attr_setstacksize(&attr, stackSize);
  pthread_t th;
  int rc = pthread_create(&th, &attr, ThreadMain, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was started, so ownership of the block is still here.
    delete block;
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : platform::ErrorFromErrno(rc));
    return nullptr;
  }
  DWORD tid = started.get();
  // Written before the handle exists, which is why GetThreadId can read it without the lock.
  obj->tid = tid;
  if (tidOut) *tidOut = tid;
  return platform::MakeHandle(obj);
}

// Message queues, guarded by WaitLock.

struct MessageQueue {
  std::deque<MSG> messages;
  // A quit is a flag and not an entry in messages, so it can be held back until no queued message
  // matches.
  bool quitPending = false;
  WPARAM quitCode = 0;
};

// Maps thread ids to their queues. The map is never deleted, so thread-local destructors that run
// late at process exit can still use it.
std::unordered_map<DWORD, std::shared_ptr<MessageQueue>>& Queues() {
  static auto* queues = new std::unordered_map<DWORD, std::shared_ptr<MessageQueue>>;
  return *queues;
}

// Removes the queue of a thread that did not end through ThreadMain, such as a std::thread. After
// ThreadMain the pointer is already empty and the destructor does nothing.
struct QueueHolder {
  std::shared_ptr<MessageQueue> queue;
  ~QueueHolder() {
    if (queue) platform::detail::DropThreadQueue();
  }
};
thread_local QueueHolder t_queue;

// With WaitLock held.
MessageQueue& OwnQueueLocked() {
  // The queue is made at the thread's first call that needs one, and registered so that other
  // threads can post to it.
  if (!t_queue.queue) {
    t_queue.queue = std::make_shared<MessageQueue>();
    Queues()[GetCurrentThreadId()] = t_queue.queue;
  }
  return *t_queue.queue;
}

// Both limits 0 means no filter. Otherwise the range includes both ends.
bool InFilter(UINT msg, UINT lo, UINT hi) { return (lo == 0 && hi == 0) || (msg >= lo && msg <= hi); }

// With WaitLock held: takes (or peeks) the first message in the filter.
bool TakeLocked(MessageQueue& q, MSG* out, UINT lo, UINT hi, bool remove) {
  // Looks for the oldest match, not just the front, so messages outside the filter stay queued in
  // their order.
  for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
    if (!InFilter(it->message, lo, hi)) continue;
    *out = *it;
    if (remove) q.messages.erase(it);
    return true;
  }
  // Reached only when no queued message matches, so a quit comes after messages already waiting. A
  // filter that excludes WM_QUIT leaves it pending.
  if (q.quitPending && InFilter(WM_QUIT, lo, hi)) {
    *out = MSG{nullptr, WM_QUIT, q.quitCode, 0, GetTickCount(), {0, 0}};
    if (remove) q.quitPending = false;
    return true;
  }
  return false;
}

// Ignores filters: any queued message or a pending quit counts as input.
bool HasInputLocked(const MessageQueue& q) { return !q.messages.empty() || q.quitPending; }

// One table for all threads. Its own mutex keeps handler lookups apart from WaitLock.
struct HandlerTable {
  std::mutex mutex;
  std::unordered_map<UINT, platform::ThreadMessageHandler> handlers;
};
HandlerTable& Handlers() {
  static auto* t = new HandlerTable;
  return *t;
}

}  // namespace

namespace platform::detail {

void DropThreadQueue() {
  // Declared before the lock guard so that it is destroyed after it, which frees the queue and its
  // messages with the lock released. Callers must not hold WaitLock, as the mutex is not
  // recursive.
  std::shared_ptr<MessageQueue> q;
  std::lock_guard<std::mutex> lock(WaitLock());
  q = std::move(t_queue.queue);
  if (q) Queues().erase(GetCurrentThreadId());
}

}  // namespace platform::detail

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return StartThread(stackSize, flags, [start, param] { return start(param); }, threadId);
}

// The same start path as CreateThread, with the body's unsigned result used as the exit code.
// Failure is reported as 0, and threadId is written only on success.
uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned (*start)(void*), void* arg, unsigned flags,
                         unsigned* threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD tid = 0;
  HANDLE h = StartThread(stackSize, flags, [start, arg] { return static_cast<DWORD>(start(arg)); }, &tid);
  if (h != nullptr && threadId) *threadId = tid;
  return reinterpret_cast<uintptr_t>(h);
}

// Does not wait. A running thread gives STILL_ACTIVE, and the handle is checked before the output
// pointer.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto obj = platform::LookupHandleAs<ThreadObject>(thread);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(platform::WaitLock());
  *exitCode = obj->exitCode;
  return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
  auto obj = platform::LookupHandleAs<ThreadObject>(thread);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return obj->tid;
}

// Not cached: a forked child must see its own id.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// Adds the message to the target's queue, and fails if that thread has not made one yet or has
// already dropped it. Lookup and push share one lock, so the queue cannot be removed in between.
BOOL PostThreadMessageA(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  {
    std::lock_guard<std::mutex> lock(platform::WaitLock());
    auto it = Queues().find(threadId);
    if (it == Queues().end()) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    it->second->messages.push_back(MSG{nullptr, msg, wParam, lParam, GetTickCount(), {0, 0}});
  }
  platform::NotifyWaiters();
  return TRUE;
}

// Marks the calling thread's own queue and creates it if needed. A second call before the quit is
// taken replaces the first code.
void PostQuitMessage(INT exitCode) {
  {
    std::lock_guard<std::mutex> lock(platform::WaitLock());
    MessageQueue& q = OwnQueueLocked();
    q.quitPending = true;
    // Widened through a signed type, so -1 keeps its sign and can be cast back to the same value.
    q.quitCode = static_cast<WPARAM>(static_cast<intptr_t>(exitCode));
  }
  platform::NotifyWaiters();
}

// Blocks until a message passes the filter. Messages outside it stay queued and do not end the
// wait.
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (msg == nullptr || hwnd != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // This is neither TRUE nor FALSE, so a loop must test for a result greater than 0, or an error
    // would look like a message.
    return -1;
  }
  std::unique_lock<std::mutex> lock(platform::WaitLock());
  // The reference stays valid while the wait releases the lock, as only the owning thread drops
  // its queue.
  MessageQueue& q = OwnQueueLocked();
  while (!TakeLocked(q, msg, filterMin, filterMax, true)) platform::detail::WaitCondition().wait(lock);
  // A WM_QUIT posted as an ordinary message ends the loop just as PostQuitMessage does.
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

// The version that does not wait. It returns TRUE for WM_QUIT as well, so callers must look at the
// message itself.
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (msg == nullptr || hwnd != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(platform::WaitLock());
  MessageQueue& q = OwnQueueLocked();
  return TakeLocked(q, msg, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg) {
  if (msg == nullptr) return 0;
  platform::ThreadMessageHandler handler = nullptr;
  {
    HandlerTable& t = Handlers();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.handlers.find(msg->message);
    if (it != t.handlers.end()) handler = it->second;
  }
  // Called after the mutex is released, so a handler may itself set or remove handlers.
  return handler ? handler(msg) : 0;
}

// Waits on the objects and, if the mask includes posted messages, on the caller's queue. Input is
// only reported here; taking the message is left to GetMessageA or PeekMessageA.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD wakeMask) {
  std::vector<std::shared_ptr<platform::Waitable>> objects;
  if (!platform::detail::CollectWaitables(count, handles, waitAll != FALSE, objects)) return WAIT_FAILED;
  std::unique_lock<std::mutex> lock(platform::WaitLock());
  MessageQueue& q = OwnQueueLocked();
  const bool watchQueue = (wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0;
  if (waitAll && count > 0 && watchQueue)  // every object, and input as well
    return platform::detail::WaitLocked(lock, objects, true, ms, [&q] { return HasInputLocked(q); }, true);
  // Left empty when the queue is not watched. Otherwise input is an alternative to the objects,
  // reported in the tests as the index just past the last handle.
  std::function<bool()> extra;
  if (watchQueue) extra = [&q] { return HasInputLocked(q); };
  // With no handles, wait-all is dropped and the call becomes a plain wait for input or the
  // time-out.
  return platform::detail::WaitLocked(lock, objects, waitAll && count > 0, ms, extra);
}

namespace platform {

// Sets or replaces the handler for a message number on all threads. A null handler removes the
// entry, after which DispatchMessageA returns 0 for it.
void SetThreadMessageHandler(UINT message, ThreadMessageHandler handler) {
  HandlerTable& t = Handlers();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (handler)
    t.handlers[message] = handler;
  else
    t.handlers.erase(message);
}

}  // namespace platform
