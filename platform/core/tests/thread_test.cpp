/*
 * Exercises threads, their waitable handles and their message queues through the Windows-style
 * calls. Helper threads are held on events, so the tests can look at a thread while it is surely
 * running and again after it has ended. The fixtures shrink nominal time-outs a thousandfold and
 * arm a watchdog, so a lost wake-up ends the process instead of blocking it. Tests that use their
 * own thread's queue share it with later tests on that thread, so they must leave it empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "test_support/fenro_test.h"

namespace {

// At scale 0.001 a nominal second lasts one real millisecond. The scale is shared state, so
// TearDown puts it back to 1.0 for the tests that follow. The watchdog's 20 seconds are real time,
// as it waits on a standard condition variable.
class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetTimeScale(0.001); }
  void TearDown() override { platform::SetTimeScale(1.0); }
  fenro_test::Watchdog watchdog_{std::chrono::seconds(20)};
};

// Shared between a test and WaitThenReturn. It lives on the test's stack, so the test must wait
// for the thread to end before it returns.
struct Gate {
  HANDLE go;
  DWORD seenTid;
};

// Records its own id and then stays alive until the event is set. It makes no message queue, which
// the posting test relies on.
DWORD WaitThenReturn(LPVOID p) {
  auto* g = static_cast<Gate*>(p);
  g->seenTid = GetCurrentThreadId();
  WaitForSingleObject(g->go, INFINITE);
  return 1234;
}

// Checks the handle before and after the end of the thread. The thread cannot finish before
// SetEvent, so STILL_ACTIVE and the time-out are certain and not a matter of timing.
TEST_F(ThreadTest, HandleIsSignalledWhenTheThreadEnds) {
  Gate g{CreateEventA(nullptr, TRUE, FALSE, nullptr), 0};
  DWORD tid = 0;
  HANDLE th = CreateThread(nullptr, 4096, WaitThenReturn, &g, 0, &tid);
  ASSERT_NE(th, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_NE(tid, GetCurrentThreadId());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(th, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(th, 0), WAIT_TIMEOUT);
  SetEvent(g.go);
  EXPECT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
  // A second wait succeeds because waiting does not use up a thread's ended state, unlike an
  // auto-reset event.
  EXPECT_EQ(WaitForSingleObject(th, 0), WAIT_OBJECT_0) << "stays signalled";
  EXPECT_TRUE(GetExitCodeThread(th, &code));
  EXPECT_EQ(code, 1234u);
  // Reading seenTid is free of a race here, as the wait above has seen the thread end.
  EXPECT_EQ(g.seenTid, tid);
  EXPECT_EQ(GetThreadId(th), tid);
  CloseHandle(th);
  CloseHandle(g.go);
}

// Returns its input plus one, so 41 gives the exit code 42 and proves that both the argument and
// the result got through.
unsigned CrtStyle(void* p) { return *static_cast<unsigned*>(p) + 1; }

TEST_F(ThreadTest, BeginThreadExGivesAWaitableHandle) {
  unsigned in = 41, tid = 0;
  auto h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, CrtStyle, &in, 0, &tid));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(h, &code);
  EXPECT_EQ(code, 42u);
  EXPECT_NE(tid, 0u);
  CloseHandle(h);
}

// Creates its queue, announces itself, then collects messages until WM_QUIT.
struct Pump {
  // Manual-reset, so it stays set once the queue exists.
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<MSG> got;
  // A value GetMessageA does not return, so an untouched field can be told from a real result.
  BOOL quitResult = -2;
  WPARAM quitCode = 0;
};

DWORD PumpThread(LPVOID p) {
  auto* pump = static_cast<Pump*>(p);
  MSG m;
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
  // Must come after the peek: a post that arrives before the queue exists is refused.
  SetEvent(pump->ready);
  BOOL r;
  while ((r = GetMessageA(&m, nullptr, 0, 0)) > 0) pump->got.push_back(m);
  pump->quitResult = r;
  // The message that ended the loop is still in m, so wParam is the code sent with WM_QUIT.
  pump->quitCode = m.wParam;
  return static_cast<DWORD>(m.wParam);
}

// Posts five numbered messages and a WM_QUIT through the same queue, then compares what the thread
// collected. The negative lParam values show that the sign survives.
TEST_F(ThreadTest, MessagesArriveInOrderAndQuitEndsGetMessage) {
  Pump pump;
  DWORD tid = 0;
  HANDLE th = CreateThread(nullptr, 0, PumpThread, &pump, 0, &tid);
  // Without this wait the first posts could reach a thread that has no queue yet.
  ASSERT_EQ(WaitForSingleObject(pump.ready, INFINITE), WAIT_OBJECT_0);
  for (UINT i = 0; i < 5; ++i) EXPECT_TRUE(PostThreadMessageA(tid, WM_USER + i, i, -static_cast<LPARAM>(i)));
  EXPECT_TRUE(PostThreadMessageA(tid, WM_QUIT, 77, 0));
  EXPECT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
  ASSERT_EQ(pump.got.size(), 5u);
  for (UINT i = 0; i < 5; ++i) {
    EXPECT_EQ(pump.got[i].message, WM_USER + i);
    EXPECT_EQ(pump.got[i].wParam, i);
    EXPECT_EQ(pump.got[i].lParam, -static_cast<LPARAM>(i));
  }
  EXPECT_EQ(pump.quitResult, FALSE);
  DWORD code = 0;
  GetExitCodeThread(th, &code);
  EXPECT_EQ(code, 77u);
  // The thread and its queue are gone.
  EXPECT_FALSE(PostThreadMessageA(tid, WM_USER, 0, 0));
  // The queue is dropped before the thread's handle is signalled, so after the wait above this
  // failure is certain.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  CloseHandle(th);
  CloseHandle(pump.ready);
}

// Posting does not create a queue for its target. A live thread without one, id 0 and an id with
// no registered queue all fail in the same way.
TEST_F(ThreadTest, PostingToAThreadWithoutAQueueFails) {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Gate g{go, 0};
  DWORD tid = 0;
  HANDLE th = CreateThread(nullptr, 0, WaitThenReturn, &g, 0, &tid);
  const DWORD targets[] = {tid, 0, 0xFFFFFFF0u};
  for (DWORD t : targets) {
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(t, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  }
  SetEvent(go);
  WaitForSingleObject(th, INFINITE);
  CloseHandle(th);
  CloseHandle(go);
}

TEST_F(ThreadTest, PeekRemoveAndNoRemoveAndFilter) {
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));  // makes the queue, empty
  DWORD me = GetCurrentThreadId();
  ASSERT_TRUE(PostThreadMessageA(me, WM_USER + 1, 1, 0));
  ASSERT_TRUE(PostThreadMessageA(me, WM_USER + 2, 2, 0));
  EXPECT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_USER + 1);
  // The filter reaches past the first message and takes the second, leaving the first in its place
  // for the next unfiltered peek.
  EXPECT_TRUE(PeekMessageA(&m, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 2);
  EXPECT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 1);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  // A quit is delivered after what was posted before it.
  ASSERT_TRUE(PostThreadMessageA(me, WM_USER + 3, 0, 0));
  // Sets a pending flag on the calling thread instead of queueing a message, so the message posted
  // above is returned first.
  PostQuitMessage(5);
  EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.message, WM_USER + 3);
  EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), FALSE);
  EXPECT_EQ(m.wParam, 5u);
}

// Doubles wParam, so 21 gives 42 and shows that the handler's result is passed back.
LRESULT CountingHandler(const MSG* m) { return static_cast<LRESULT>(m->wParam * 2); }

// Waits for one event or for input. The result WAIT_OBJECT_0 + 1, the index just past the single
// handle, means the queue woke the wait.
TEST_F(ThreadTest, MsgWaitReportsObjectOrQueueAndDispatchRunsHandler) {
  HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Also creates this thread's queue, which must exist before the poster thread sends to it.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &stop, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  platform::SetThreadMessageHandler(WM_APP + 9, CountingHandler);
  // The id is taken in the capture, on the test's thread. Inside the body it would be the poster's
  // own id.
  std::thread poster([me = GetCurrentThreadId()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PostThreadMessageA(me, WM_APP + 9, 21, 0);
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &stop, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  poster.join();
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(DispatchMessageA(&m), 42);
  platform::SetThreadMessageHandler(WM_APP + 9, nullptr);
  EXPECT_EQ(DispatchMessageA(&m), 0);
  SetEvent(stop);
  // The queue was emptied by the peek above, so only the event can end this wait.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &stop, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
  CloseHandle(stop);
}

}  // namespace

namespace {

// The same time scale and watchdog as above, for waits that need all objects at once.
class MsgWaitAllTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetTimeScale(0.001); }
  void TearDown() override { platform::SetTimeScale(1.0); }
  fenro_test::Watchdog watchdog_{std::chrono::seconds(20)};
};

// The event is signalled from the start, so the first wait can only be held up by the empty queue.
// The posted message then completes it.
TEST_F(MsgWaitAllTest, NeedsEveryObjectAndInput) {
  HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  MSG m;
  // Removes what earlier tests may have left, as any old message would count as input, and makes
  // the queue.
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, TRUE, 50, QS_ALLINPUT), WAIT_TIMEOUT) << "no input yet";
  std::thread poster([me = GetCurrentThreadId()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PostThreadMessageA(me, WM_USER, 0, 0);
  });
  // The nominal 1,000,000 ms are about one real second, well beyond the poster's delay of 10 real
  // milliseconds.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, TRUE, 1000000, QS_ALLINPUT), WAIT_OBJECT_0);
  poster.join();
  // Without the queue in the mask it is a plain wait-all.
  ResetEvent(ev);
  // The posted message is still queued, but with a mask of 0 only the event counts, and it has
  // just been reset.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, TRUE, 0, 0), WAIT_TIMEOUT);
  SetEvent(ev);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, TRUE, 0, 0), WAIT_OBJECT_0);
  // Leaves the queue empty for the next test on this thread.
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  CloseHandle(ev);
}

}  // namespace
