// Sessions against the simulated scanner: the state table of the session methods, two objects
// on one device, failed first opens that leave nothing behind, the device-less session, two
// processes contending for one scanner, and the log of a short run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <sstream>

#include "device_control/device_ids.h"
#include "simulator/test_device.h"
#include "scanner_interface/tests/scanif_fixture.h"

namespace {

using scaniftest::Env;
using scaniftest::HelperProcess;
using scaniftest::kDevice0;
using scaniftest::LogLines;
using scaniftest::Scanner;
using scaniftest::WatchedThread;
using scaniftest::WideName;

// A method's return value together with the error code it wrote, so that one comparison checks
// both.
struct Outcome {
  HRESULT hr;
  DWORD code;
  // Both parts must match: E_FAIL with another error code counts as a different outcome.
  bool operator==(const Outcome& o) const { return hr == o.hr && code == o.code; }
};
// Lets a failed comparison print readable values: a refused lock shows as {0x80004005, 5}. The
// stream is put back to decimal for the code and whatever follows.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{0x" << std::hex << static_cast<DWORD>(o.hr) << ", " << std::dec << o.code << "}";
}

Outcome Open(CScanner* s, const std::string& name, DWORD* h) {
  WideName n(name);
  // A method that forgets to write the error code leaves 0xABCD behind, which matches none of the
  // expected outcomes. The other wrappers start the same way.
  DWORD err = 0xABCD;
  const HRESULT hr = s->OpenScannerSession(n.get(), 1, h, &err);
  return {hr, err};
}
Outcome Close(CScanner* s, DWORD h) {
  DWORD err = 0xABCD;
  const HRESULT hr = s->CloseScannerSession(h, &err);
  return {hr, err};
}
// With the default time-out of 0 a lock that is taken is refused at once instead of being waited
// for.
Outcome Lock(CScanner* s, DWORD h, WORD type, DWORD timeout = 0) {
  DWORD err = 0xABCD;
  const HRESULT hr = s->LockScanner(h, type, timeout, &err);
  return {hr, err};
}
Outcome Unlock(CScanner* s, DWORD h) {
  DWORD err = 0xABCD;
  const HRESULT hr = s->UnlockScanner(h, &err);
  return {hr, err};
}
// A method that needs the lock, as every later one does.
Outcome Locked(CScanner* s, DWORD h) {
  DWORD err = 0xABCD;
  // Runs the common frame with no work in it, so the outcome comes from the frame's own checks of
  // session and lock.
  CMethodFrame frame(s, "scanif::Probe", h, &err);
  const HRESULT hr = frame.Run({}, FrameWork::kLocked, [] {});
  return {hr, err};
}

// The outcomes the tests expect. Success requires an error code of 0 as well as S_OK.
constexpr Outcome kOk{S_OK, 0};
constexpr Outcome kNoSession{E_FAIL, SERR_INVALID_SESSION};
constexpr Outcome kNotLocked{E_FAIL, SERR_SCANNER_NOT_LOCKED};
constexpr Outcome kLockFailed{E_FAIL, SERR_SCANNER_LOCK_FAILED};
constexpr Outcome kNotFound{E_FAIL, SERR_SCANNER_NOT_FOUND};
constexpr Outcome kBadParameter{E_FAIL, SERR_INVALID_PARAMETER};

// Whether a holder of its own could take the scanner lock of that device now.
bool ScannerLockNameFree(const char* device) {
  // Opens the lock's semaphore by name, or creates it with one free place if nobody has it; the
  // counts given here are ignored when it exists already.
  HANDLE h = CreateSemaphoreA(nullptr, 1, 1, ScannerLockName(device).c_str());
  if (h == nullptr) return false;
  // A zero wait takes the place if it is free and never blocks. A semaphore belongs to no thread,
  // so a lock held by this very thread also reads as taken.
  const bool free = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  // Gives back what the probe took; otherwise the probe itself would keep the scanner locked for
  // others that have the semaphore open.
  if (free) ReleaseSemaphore(h, 1, nullptr);
  CloseHandle(h);
  return free;
}

// Waits (real time, bounded) until the simulator has seen every connection go.
bool NoConnectionLeft(fenro::sim::TestDevice& dev) {
  // At most 500 looks with 2 ms between them, so a connection that stays makes this fail after
  // about a second.
  for (int i = 0; i < 500; ++i) {
    if (dev.server().ConnectionCount() == 0) return true;
    ::usleep(2000);
  }
  return false;
}
// As above for any number of connections. It is also used after an open, since the simulator may
// count a new connection a little later than the open returns.
bool ConnectionsBecome(fenro::sim::TestDevice& dev, size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (dev.server().ConnectionCount() == n) return true;
    ::usleep(2000);
  }
  return false;
}

// The helper process: a scanner object driven line by line ("open NAME", "lock TYPE TIMEOUT",
// "unlock", "close", "exit"); each answer is "HR CODE" in hex.
TEST(SessionHelper, DISABLED_Serve) {
  // The name keeps this out of ordinary runs, and a run that includes disabled tests still skips
  // it unless the process was started as a helper.
  if (!scaniftest::IsHelper()) GTEST_SKIP();
  Scanner scanner;
  // Kept from one command to the next: lock, unlock and close use the handle of the last open, so
  // the helper works with one session at a time.
  DWORD h = 0;
  for (;;) {
    std::istringstream in(scaniftest::HelperReceive());
    std::string cmd;
    in >> cmd;
    Outcome o{E_FAIL, 0xFFFF};
    if (cmd == "open") {
      std::string name;
      in >> name;
      // A dash means the empty name, because an empty word cannot be read from the line.
      o = Open(scanner.get(), name == "-" ? "" : name, &h);
    } else if (cmd == "lock") {
      // The type is read as decimal and the time-out as hex, so "lock 1 10" would wait 16 ms.
      unsigned type = 0, timeout = 0;
      in >> type >> std::hex >> timeout;
      o = Lock(scanner.get(), h, static_cast<WORD>(type), timeout);
    } else if (cmd == "unlock") {
      o = Unlock(scanner.get(), h);
    } else if (cmd == "close") {
      o = Close(scanner.get(), h);
    } else {
      // Any other word, "exit" among them, ends the loop without an answer, and with it the test
      // and the process.
      break;
    }
    std::ostringstream out;
    // Both numbers go out in hex without a prefix: success is "0 0" and a refused lock is
    // "80004005 5".
    out << std::hex << static_cast<DWORD>(o.hr) << " " << o.code;
    scaniftest::HelperSend(out.str());
  }
}

// This side of the helper process: starts it and exchanges one line for one line with it.
class Helper {
 public:
  // The child is pointed at the registry file in this test's own directory.
  explicit Helper(const Env& env)
      : m_process("SessionHelper.DISABLED_Serve", {{"FENRO_REGISTRY", env.Dir() + "/registry.sqlite"}}) {}
  // Waits for the answer before returning, so once this returns the other process has finished the
  // command and its lock state is settled.
  std::string Ask(const std::string& line) {
    m_process.Send(line);
    return m_process.Receive();
  }
  // For tests that have to kill the process or wait for its exit code.
  HelperProcess& process() { return m_process; }

 private:
  HelperProcess m_process;
};

// ---- the state table -------------------------------------------------------------------

enum class State { kNoSession, kOpen, kLockedThread, kLockedProcess, kOtherThread, kOtherProcess, kClosed };
// In the order of the columns of the table. The trace prints the number, so method 0 is the locked
// probe and 4 the close.
enum class Method { kLocked, kLockThread, kLockProcess, kUnlock, kClose };

const char* Name(State s) {
  switch (s) {
    case State::kNoSession: return "no session";
    case State::kOpen: return "open";
    case State::kLockedThread: return "thread lock of this thread";
    case State::kLockedProcess: return "process lock of this process";
    case State::kOtherThread: return "thread lock of another thread";
    case State::kOtherProcess: return "lock of another process";
    case State::kClosed: return "closed";
  }
  return "";
}

// For one state, the expected outcome of each method when it is the first call made in that state.
struct Row {
  State state;
  Outcome locked, lockThread, lockProcess, unlock, close;
};

// Thread and process locks nest with their own kind but do not mix: a thread lock refuses a
// process lock and the other way round. A close needs no lock, so it succeeds even while somebody
// else holds one.
const Row kTable[] = {
    {State::kNoSession, kNoSession, kNoSession, kNoSession, kNoSession, kNoSession},
    {State::kOpen, kNotLocked, kOk, kOk, kNotLocked, kOk},
    {State::kLockedThread, kOk, kOk, kLockFailed, kOk, kOk},
    {State::kLockedProcess, kOk, kLockFailed, kOk, kOk, kOk},
    {State::kOtherThread, kNotLocked, kLockFailed, kLockFailed, kNotLocked, kOk},
    {State::kOtherProcess, kNotLocked, kLockFailed, kLockFailed, kNotLocked, kOk},
    {State::kClosed, kNoSession, kNoSession, kNoSession, kNoSession, kNoSession},
};

// Holds a thread lock on another thread until told to give it back.
class OtherThread {
 public:
  // Returns when the other thread has made its lock call, so the caller can rely on the lock being
  // held from here on.
  OtherThread(CScanner* s, DWORD h)
      : m_thread([this, s, h] {
          EXPECT_EQ(Lock(s, h, SCANNER_LOCK_THREAD), kOk);
          // Given even if the lock was refused; otherwise the constructor would wait for ever
          // instead of the test failing.
          Signal(m_locked);
          WaitFor(m_release);
          // A thread lock belongs to the thread that took it, so it has to be given back here and
          // not by the destructor's thread.
          Unlock(s, h);
        }) {
    WaitFor(m_locked);
  }
  // The thread is told to unlock and then joined, so the lock is free when the destructor is done.
  // The session must still be open at that point for the unlock to reach it.
  ~OtherThread() {
    Signal(m_release);
    m_thread.Join();
  }

 private:
  void Signal(bool& flag) {
    std::lock_guard<std::mutex> g(m_mu);
    flag = true;
    m_cv.notify_all();
  }
  // The wait looks at the flag as well as the signal, so a signal given before the wait began is
  // not lost.
  void WaitFor(bool& flag) {
    std::unique_lock<std::mutex> g(m_mu);
    m_cv.wait(g, [&] { return flag; });
  }
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_locked = false, m_release = false;
  // Declared last on purpose: the thread starts as soon as it is constructed and uses the mutex,
  // the condition and the flags at once, so they must exist before it.
  WatchedThread m_thread;
};

TEST(SessionStates, WhatEachMethodAnswersInEachState) {
  Env env;
  for (const Row& row : kTable) {
    const std::pair<Method, Outcome> cells[] = {{Method::kLocked, row.locked},
                                                {Method::kLockThread, row.lockThread},
                                                {Method::kLockProcess, row.lockProcess},
                                                {Method::kUnlock, row.unlock},
                                                {Method::kClose, row.close}};
    // Each cell starts from a new scanner object and builds its state afresh, because the method
    // under test changes that state.
    for (const auto& [method, expected] : cells) {
      SCOPED_TRACE(std::string(Name(row.state)) + ", method " + std::to_string(static_cast<int>(method)));
      Scanner scanner;
      CScanner* s = scanner.get();
      // A handle no open has given out; it is what the methods get in the state without a session.
      DWORD h = 0x5EED;
      if (row.state != State::kNoSession) {
        // The empty name opens the session without a device, so this table needs no simulated
        // scanner.
        ASSERT_EQ(Open(s, "", &h), kOk);
      }
      std::unique_ptr<OtherThread> other;
      std::unique_ptr<Helper> helper;
      switch (row.state) {
        case State::kLockedThread: ASSERT_EQ(Lock(s, h, SCANNER_LOCK_THREAD), kOk); break;
        case State::kLockedProcess: ASSERT_EQ(Lock(s, h, SCANNER_LOCK_PROCESS), kOk); break;
        case State::kOtherThread: other = std::make_unique<OtherThread>(s, h); break;
        case State::kOtherProcess:
          helper = std::make_unique<Helper>(env);
          // The other process opens the same name and takes the lock. Nothing in this process has
          // to know of it for the calls here to be refused.
          ASSERT_EQ(helper->Ask("open -"), "0 0");
          ASSERT_EQ(helper->Ask("lock 1 0"), "0 0");
          break;
        case State::kClosed: ASSERT_EQ(Close(s, h), kOk); break;
        default: break;
      }
      Outcome got{};
      switch (method) {
        case Method::kLocked: got = Locked(s, h); break;
        case Method::kLockThread: got = Lock(s, h, SCANNER_LOCK_THREAD); break;
        case Method::kLockProcess: got = Lock(s, h, SCANNER_LOCK_PROCESS); break;
        case Method::kUnlock: got = Unlock(s, h); break;
        case Method::kClose: got = Close(s, h); break;
      }
      EXPECT_EQ(got, expected);
      // Back to nothing: every open closed, every hold given back.
      other.reset();
      // After a close, or where no session was open, there is nothing left to undo. In the
      // remaining cells the open still counts.
      if (method != Method::kClose && row.state != State::kNoSession && row.state != State::kClosed) {
        // Unlocks until refused, since the method may have nested the lock. A second thread lock
        // on a held one makes the count 2, so two unlocks succeed and the third ends the loop.
        while (Unlock(s, h) == kOk) {
        }
        EXPECT_EQ(Close(s, h), kOk);
      }
      helper.reset();
      // A session left over would be found again by name in the next cell and change its outcome,
      // so the count is checked each time.
      EXPECT_EQ(SessionCount(), 0u);
    }
  }
}

// ---- sessions on the simulated device --------------------------------------------------

class DeviceSessions : public ::testing::Test {
 protected:
  // Comes before the device, so it is set up first and torn down last.
  Env env;
  fenro::sim::TestDevice dev;
};

TEST_F(DeviceSessions, TwoObjectsShareOneConnectionAndOneLockInEitherCloseOrder) {
  for (const bool connectorClosesFirst : {true, false}) {
    SCOPED_TRACE(connectorClosesFirst ? "connecting object closes first" : "other object closes first");
    Scanner a, b;
    DWORD ha = 0, hb = 0;
    ASSERT_EQ(Open(a.get(), kDevice0, &ha), kOk);
    ASSERT_EQ(Open(b.get(), kDevice0, &hb), kOk);
    // The same name gives the second object the same record: one handle, an open count of 2 and
    // one connection. Either object can use either handle.
    EXPECT_EQ(ha, hb);
    EXPECT_EQ(FindSession(ha)->m_dwOpenCount, 2u);
    EXPECT_EQ(dev.server().ConnectionCount(), 1u);
    // The object whose open made the connection owns the device control; the second open leaves
    // its own uninitialized.
    EXPECT_TRUE(a->ScanCtrl().IsInitialized());
    EXPECT_FALSE(b->ScanCtrl().IsInitialized());
    // One lock: a's process lock admits b's calls and refuses b's thread lock.
    ASSERT_EQ(Lock(a.get(), ha, SCANNER_LOCK_PROCESS), kOk);
    EXPECT_EQ(Locked(b.get(), hb), kOk);
    EXPECT_EQ(Lock(b.get(), hb, SCANNER_LOCK_THREAD), kLockFailed);
    // A process lock belongs to the process and not to the object, so b can give back what a took.
    EXPECT_EQ(Unlock(b.get(), hb), kOk);
    // Only the connecting object reaches the device.
    EXPECT_TRUE(a->Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0));
    EXPECT_FALSE(b->Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0));
    EXPECT_EQ(b->ImgStatus().dwLastErr, static_cast<DWORD>(QDRE_NO_DEVICE));

    CScanner* first = connectorClosesFirst ? a.get() : b.get();
    CScanner* last = connectorClosesFirst ? b.get() : a.get();
    EXPECT_EQ(Close(first, ha), kOk);
    // After one of two closes the count is 1, so the connection has to stay even when the object
    // that made it was the one to close.
    EXPECT_EQ(dev.server().ConnectionCount(), 1u);
    EXPECT_EQ(Locked(last, ha), kNotLocked);  // still a session
    EXPECT_EQ(Close(last, ha), kOk);
    EXPECT_TRUE(NoConnectionLeft(dev));
    EXPECT_EQ(SessionCount(), 0u);
    // The connecting object's device control was terminated, whoever closed last.
    EXPECT_FALSE(a->ScanCtrl().IsInitialized());
    EXPECT_EQ(a->ScanCtrl().DeviceHandle(), nullptr);
    EXPECT_EQ(Locked(a.get(), ha), kNoSession);

    // Either object connects again.
    for (CScanner* s : {a.get(), b.get()}) {
      DWORD h = 0;
      ASSERT_EQ(Open(s, kDevice0, &h), kOk);
      EXPECT_TRUE(ConnectionsBecome(dev, 1));
      EXPECT_TRUE(s->ScanCtrl().IsInitialized());
      EXPECT_EQ(Close(s, h), kOk);
      EXPECT_TRUE(NoConnectionLeft(dev));
    }
  }
}

TEST_F(DeviceSessions, AnOpenWhoseRecordIsClosedWhileItWaitsConnectsNothing) {
  // Another holder keeps the scanner lock, so the first open waits for it.
  HANDLE holder = CreateSemaphoreA(nullptr, 1, 1, ScannerLockName(kDevice0).c_str());
  ASSERT_NE(holder, nullptr);
  // The one place is taken here without going through any session, so the record table does not
  // know about this holder.
  ASSERT_EQ(WaitForSingleObject(holder, 0), WAIT_OBJECT_0);
  Scanner a, b;
  DWORD ha = 0xABCD;
  Outcome first{};
  // On a thread of its own, because it blocks until the holder lets go.
  WatchedThread opener([&] { first = Open(a.get(), kDevice0, &ha); });
  // Polls for up to about two seconds until the record appears. It is entered before the wait for
  // the lock, and that is the gap this test uses.
  for (int i = 0; i < 2000 && FindSessionByName(kDevice0) == nullptr; ++i) ::usleep(1000);
  ASSERT_NE(FindSessionByName(kDevice0), nullptr);
  // Meanwhile another caller opens the name once and closes it twice.
  DWORD hb = 0;
  // The record is there already, so this open just raises the count to 2 and returns without
  // waiting for the lock.
  ASSERT_EQ(Open(b.get(), kDevice0, &hb), kOk);
  EXPECT_EQ(Close(b.get(), hb), kOk);
  // The second close takes away the count that belongs to the waiting open, and the record leaves
  // the table while that open still holds on to it.
  EXPECT_EQ(Close(b.get(), hb), kOk);
  EXPECT_EQ(SessionCount(), 0u);
  // Let go only now, after the record is gone, so the waiting open wakes to find its session
  // closed.
  ReleaseSemaphore(holder, 1, nullptr);
  // The opener writes first and ha, so they may be read after it has ended and not earlier.
  opener.Join();
  CloseHandle(holder);

  // The waiting open fails as a failed first open does: no handle, no file, no connection.
  EXPECT_EQ(first, (Outcome{E_FAIL, SERR_INVALID_SESSION}));
  EXPECT_EQ(ha, 0u);
  EXPECT_EQ(SessionCount(), 0u);
  EXPECT_FALSE(a->ScanCtrl().IsInitialized());
  EXPECT_TRUE(NoConnectionLeft(dev));
  // The waiting open did get the lock in the end and must have given it back on its way out.
  EXPECT_TRUE(ScannerLockNameFree(kDevice0));
  // And the object opens the device again.
  ASSERT_EQ(Open(a.get(), kDevice0, &ha), kOk);
  EXPECT_TRUE(a->ScanCtrl().IsInitialized());
  EXPECT_EQ(Lock(a.get(), ha, SCANNER_LOCK_THREAD), kOk);
  EXPECT_TRUE(a->Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0));
  EXPECT_EQ(Close(a.get(), ha), kOk);
  EXPECT_TRUE(NoConnectionLeft(dev));
}

TEST_F(DeviceSessions, ConnectingObjectGoneBeforeTheLastClose) {
  Scanner b;
  DWORD h = 0;
  {
    // The block ends this object's life while the session it connected is still open through b.
    Scanner a;
    ASSERT_EQ(Open(a.get(), kDevice0, &h), kOk);
    DWORD hb = 0;
    ASSERT_EQ(Open(b.get(), kDevice0, &hb), kOk);
    // Lowers the count from 2 to 1, so the record and its connection outlive the object.
    EXPECT_EQ(Close(a.get(), h), kOk);
  }
  // The file still belongs to the session; the last close closes it and terminates nothing.
  EXPECT_EQ(dev.server().ConnectionCount(), 1u);
  EXPECT_EQ(Close(b.get(), h), kOk);
  EXPECT_TRUE(NoConnectionLeft(dev));
  EXPECT_EQ(SessionCount(), 0u);
  DWORD h2 = 0;
  ASSERT_EQ(Open(b.get(), kDevice0, &h2), kOk);
  // With the old session gone, b is the one to connect now and its own device control comes up.
  EXPECT_TRUE(b->ScanCtrl().IsInitialized());
  EXPECT_EQ(Close(b.get(), h2), kOk);
}

TEST_F(DeviceSessions, LastCloseWaitsForTheConnectingObjectsWork) {
  Scanner a, b;
  DWORD h = 0, hb = 0;
  ASSERT_EQ(Open(a.get(), kDevice0, &h), kOk);
  ASSERT_EQ(Open(b.get(), kDevice0, &hb), kOk);
  // Drops a's open so that b's close is the last one. The handle stays valid for a as long as b
  // holds the session open.
  EXPECT_EQ(Close(a.get(), h), kOk);
  // A process lock and not a thread lock, because the work below runs on another thread and must
  // pass the lock check.
  ASSERT_EQ(Lock(a.get(), h, SCANNER_LOCK_PROCESS), kOk);
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  BOOL afterClose = FALSE;
  WatchedThread work([&] {
    DWORD err = 0;
    CMethodFrame frame(a.get(), "scanif::Probe", h, &err);
    // The frame counts as work in progress on a until this function returns, and the last close
    // has to wait for that.
    frame.Run({}, FrameWork::kLocked, [&] {
      std::unique_lock<std::mutex> g(mu);
      inside = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
      // The close has begun on the other thread; the device is still there for this work.
      afterClose = a->Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0);
    });
  });
  {
    std::unique_lock<std::mutex> g(mu);
    // The close must not start before the work is inside the frame, or there would be nothing for
    // it to wait for.
    cv.wait(g, [&] { return inside; });
  }
  Outcome closed{};
  WatchedThread closer([&] { closed = Close(b.get(), h); });
  // Still running after 50 ms means the close is waiting. A close that went ahead would take the
  // device away and the request in the work would fail.
  EXPECT_FALSE(closer.EndsWithin(50));
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
    cv.notify_all();
  }
  // Both threads use locals of this test, so they are joined before the results are read.
  work.Join();
  closer.Join();
  EXPECT_TRUE(afterClose);
  EXPECT_EQ(closed, kOk);
  EXPECT_TRUE(NoConnectionLeft(dev));
  EXPECT_FALSE(a->ScanCtrl().IsInitialized());
}

TEST_F(DeviceSessions, AFailedTerminateIsReportedAndTheRecordStillGoes) {
  Scanner scanner;
  DWORD h = 0;
  ASSERT_EQ(Open(scanner.get(), kDevice0, &h), kOk);
  ASSERT_EQ(Lock(scanner.get(), h, SCANNER_LOCK_THREAD), kOk);
  // Answers requests in the device's place: the terminate request fails with QDRE_DEVICE and any
  // other one succeeds.
  scanner->SetRequestHookForTest([](QDR_VndCmd* cmd, void*, void*, QDR_ImgStatus* st) {
    st->dwLastErr = cmd->byDTC == QDRC_TERMINATE_DRIVER ? static_cast<DWORD>(QDRE_DEVICE) : 0;
    return st->dwLastErr == 0 ? TRUE : FALSE;
  });
  // The failure is reported, yet the close goes through to the end: record, connection and lock
  // are gone, and a second close finds no session.
  EXPECT_EQ(Close(scanner.get(), h), kNotFound);
  scanner->SetRequestHookForTest(nullptr);
  EXPECT_EQ(SessionCount(), 0u);
  EXPECT_TRUE(NoConnectionLeft(dev));
  EXPECT_TRUE(ScannerLockNameFree(kDevice0));
  EXPECT_EQ(Close(scanner.get(), h), kNoSession);
}

TEST_F(DeviceSessions, FailedFirstOpensLeaveNothingBehind) {
  // One way a first open can fail. arrange spoils the simulated device beforehand, and a null name
  // asks for one of 260 characters.
  struct Case {
    const char* what;
    std::function<void(fenro::sim::TestDevice&)> arrange;
    const char* name;
    Outcome expected;
  };
  const Case cases[] = {
      {"no such device", [](fenro::sim::TestDevice&) {}, "\\\\.\\usbscan9", kNotFound},
      {"a name that is no device", [](fenro::sim::TestDevice&) {}, "scanner", kNotFound},
      {"foreign product",
       [](fenro::sim::TestDevice& d) {
         auto desc = d.device().GetDescriptor();
         // Another product on the same device file: the file opens, but the open must still fail
         // and close it again. The cast keeps the sum in 16 bits.
         desc.productId = static_cast<uint16_t>(desc.productId + 0x100);
         d.device().SetDescriptor(desc);
       },
       kDevice0, kNotFound},
      {"descriptor read fails",
       [](fenro::sim::TestDevice& d) {
         fenro::sim::Fault f{fenro::sim::FaultKind::kDescriptorError, 31, 0, std::nullopt, std::nullopt};
         d.device().AddFault(f);
       },
       kDevice0, kNotFound},
      {"name of 260 characters", [](fenro::sim::TestDevice&) {}, nullptr, kBadParameter},
  };
  // Saved before any case changes it, so each round can put it back.
  const fenro::sim::Descriptor good = dev.device().GetDescriptor();
  Scanner scanner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(dev);
    // 260 characters are one more than a session record takes, so this fails as a bad parameter
    // and not as a missing device.
    const std::string name = c.name ? c.name : std::string(260, 'n');
    // The second attempt has to fail in the same way, which it would not if the first had left a
    // record or a connection for it to find.
    for (int attempt = 0; attempt < 2; ++attempt) {
      DWORD h = 0xABCD;
      EXPECT_EQ(Open(scanner.get(), name, &h), c.expected);
      // A failed open overwrites the caller's handle with 0, so an old value cannot be mistaken
      // for a session.
      EXPECT_EQ(h, 0u);
      EXPECT_EQ(SessionCount(), 0u);
      EXPECT_EQ(FindSessionByName(name), nullptr);
      EXPECT_TRUE(NoConnectionLeft(dev));
      EXPECT_FALSE(scanner->ScanCtrl().IsInitialized());
    }
    // Descriptor and faults are restored first, so the open that follows tests the object and the
    // scanner lock and not the spoilt device.
    dev.device().SetDescriptor(good);
    dev.device().ClearFaults();
    // Nothing was left that keeps the object or the scanner from a good open.
    DWORD h = 0;
    ASSERT_EQ(Open(scanner.get(), kDevice0, &h), kOk);
    EXPECT_EQ(Close(scanner.get(), h), kOk);
    EXPECT_TRUE(ScannerLockNameFree(kDevice0));
  }
}

TEST_F(DeviceSessions, AFailedOpenOfASecondDeviceKeepsTheFirstConnected) {
  // A second scanner with a server of its own, in the same directory under another device name.
  fenro::sim::ScannerDevice second;
  fenro::sim::Server server(second);
  std::string error;
  ASSERT_TRUE(server.Start("usbscan1", dev.dir(), &error)) << error;
  Scanner scanner;
  DWORD h0 = 0, h1 = 0;
  ASSERT_EQ(Open(scanner.get(), kDevice0, &h0), kOk);
  // Device control holds one device: the second is refused and closed again.
  EXPECT_EQ(Open(scanner.get(), "\\\\.\\usbscan1", &h1), kNotFound);
  // Looks at the second server directly, since the helper above watches the fixture's device. The
  // refused connection may take a moment to go.
  for (int i = 0; i < 500 && server.ConnectionCount() != 0; ++i) ::usleep(2000);
  EXPECT_EQ(server.ConnectionCount(), 0u);
  EXPECT_TRUE(scanner->ScanCtrl().IsInitialized());
  ASSERT_EQ(Lock(scanner.get(), h0, SCANNER_LOCK_THREAD), kOk);
  // A real request on the first device, as proof that the refused open neither closed nor replaced
  // its connection.
  EXPECT_TRUE(scanner->Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0));
  EXPECT_EQ(Unlock(scanner.get(), h0), kOk);
  EXPECT_EQ(Close(scanner.get(), h0), kOk);
  server.Stop();
}

TEST_F(DeviceSessions, DeviceLessSession) {
  Scanner scanner;
  DWORD h = 0, h2 = 0;
  ASSERT_EQ(Open(scanner.get(), "", &h), kOk);
  ASSERT_EQ(Open(scanner.get(), "", &h2), kOk);
  EXPECT_EQ(h, h2);
  // A plain pointer is enough here because the open session keeps the record alive. It must not be
  // used after the last close.
  ScannerSession* rec = FindSessionByName("Q520RX").get();
  ASSERT_NE(rec, nullptr);
  // The empty name is filed under "Q520RX", and the lock's name is built from that key, so other
  // processes opening the empty name meet at the same lock.
  EXPECT_EQ(rec->m_hSession, h);
  EXPECT_EQ(rec->m_objLock.GetName(), "Global\\Q520RX");
  EXPECT_EQ(rec->m_sState.hDevice, nullptr);
  EXPECT_EQ(dev.server().ConnectionCount(), 0u);
  // Neither a connection nor a single exchange: opening without a device leaves the simulator
  // untouched.
  EXPECT_TRUE(dev.device().Exchanges().empty());
  ASSERT_EQ(Lock(scanner.get(), h, SCANNER_LOCK_THREAD), kOk);
  // Holding the lock does not help: with no device behind the object the request fails as
  // QDRE_NO_DEVICE.
  EXPECT_FALSE(scanner->Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0));
  EXPECT_EQ(scanner->ImgStatus().dwLastErr, static_cast<DWORD>(QDRE_NO_DEVICE));
  // Two opens of the one record need two closes; the session count reaches zero with the second.
  EXPECT_EQ(Close(scanner.get(), h), kOk);
  EXPECT_EQ(Close(scanner.get(), h), kOk);
  EXPECT_EQ(SessionCount(), 0u);
  // Its close terminates no device control: a connection of the same object stays.
  DWORD hd = 0, hn = 0;
  ASSERT_EQ(Open(scanner.get(), kDevice0, &hd), kOk);
  ASSERT_EQ(Open(scanner.get(), "", &hn), kOk);
  EXPECT_EQ(Close(scanner.get(), hn), kOk);
  EXPECT_TRUE(scanner->ScanCtrl().IsInitialized());
  EXPECT_EQ(Close(scanner.get(), hd), kOk);
}

TEST_F(DeviceSessions, NamesAreKeysByteForByte) {
  DWORD n1 = 0, n2 = 0, n3 = 0;
  // Works on the record table alone and connects nothing. The number written back is the open
  // count after the call: 1 for a new name, 2 when the name is taken a second time.
  SessionPtr lower = AcquireSession("\\\\.\\usbscan5", &n1);
  SessionPtr upper = AcquireSession("\\\\.\\USBSCAN5", &n2);
  SessionPtr again = AcquireSession("\\\\.\\usbscan5", &n3);
  // Names differing in case alone are two keys, each with its own record and handle.
  EXPECT_NE(lower, upper);
  EXPECT_EQ(lower, again);
  EXPECT_NE(lower->m_hSession, upper->m_hSession);
  EXPECT_EQ(n1, 1u);
  EXPECT_EQ(n2, 1u);
  EXPECT_EQ(n3, 2u);
  EXPECT_EQ(FindSession(upper->m_hSession), upper);
  // One release for each acquisition. The lower-case record is released twice, because again
  // points to the same record.
  for (const SessionPtr& p : {lower, upper, again}) EXPECT_TRUE(ReleaseSession(p, nullptr));
  EXPECT_EQ(SessionCount(), 0u);
  EXPECT_FALSE(ReleaseSession(nullptr, nullptr));
  // 259 characters fit the record; they are tried as a device file.
  Scanner scanner;
  DWORD hx = 0;
  // Not found instead of a bad parameter: the length was accepted and the attempt to open the file
  // is what failed.
  EXPECT_EQ(Open(scanner.get(), std::string(259, 'n'), &hx), kNotFound);
}

TEST_F(DeviceSessions, LastCloseReleasesANestedLockCompletely) {
  Scanner scanner;
  DWORD h = 0;
  ASSERT_EQ(Open(scanner.get(), kDevice0, &h), kOk);
  // Raises the lock count to 3, and no unlock follows.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Lock(scanner.get(), h, SCANNER_LOCK_THREAD), kOk);
  EXPECT_FALSE(ScannerLockNameFree(kDevice0));
  // A single close has to undo all three levels; if it released one, the semaphore would stay
  // taken with no session left to free it.
  EXPECT_EQ(Close(scanner.get(), h), kOk);
  EXPECT_TRUE(ScannerLockNameFree(kDevice0));
  EXPECT_EQ(Unlock(scanner.get(), h), kNoSession);
}

TEST(SessionHandles, UniqueAndNeverZero) {
  struct Case {
    // An address whose low 32 bits are the first candidate for the handle.
    uintptr_t address;
    std::vector<DWORD> taken;
    DWORD expected;
  };
  // 0x7F0012345678 gives 0x12345678, and with two handles taken the search moves on to 0x1234567A.
  // Low bits of zero give 1. A taken 0xFFFFFFFF wraps past zero, which is no valid handle, to 1,
  // and to 3 when 1 and 2 are taken as well.
  const Case cases[] = {
      {0x7F0012345678u, {}, 0x12345678u},
      {0x7F0012345678u, {0x12345678u, 0x12345679u}, 0x1234567Au},
      {0x100000000u, {}, 1u},
      {0xFFFFFFFFu, {0xFFFFFFFFu}, 1u},
      {0xFFFFFFFFu, {0xFFFFFFFFu, 1u, 2u}, 3u},
  };
  for (const Case& c : cases) {
    // Takes the place of the session table, so collisions can be set up without real records.
    auto taken = [&](DWORD h) { return std::find(c.taken.begin(), c.taken.end(), h) != c.taken.end(); };
    EXPECT_EQ(DeriveSessionHandle(c.address, taken), c.expected) << std::hex << c.address;
  }
}

// ---- two processes ---------------------------------------------------------------------

TEST_F(DeviceSessions, ASecondProcessWaitsForTheLockAndGetsItAtUnlock) {
  Scanner scanner;
  DWORD h = 0;
  ASSERT_EQ(Open(scanner.get(), kDevice0, &h), kOk);
  Helper other(env);
  ASSERT_EQ(other.Ask(std::string("open ") + kDevice0), "0 0");
  // Sessions are shared within a process and not between two, so each process has a connection of
  // its own while the lock is common to both.
  EXPECT_TRUE(ConnectionsBecome(dev, 2));
  ASSERT_EQ(other.Ask("lock 1 0"), "0 0");
  // A short wait fails and leaves the holder's count alone.
  EXPECT_EQ(Lock(scanner.get(), h, SCANNER_LOCK_THREAD, 0), kLockFailed);
  EXPECT_EQ(Lock(scanner.get(), h, SCANNER_LOCK_PROCESS, 0), kLockFailed);
  Outcome got{};
  // Waits without a limit on its own thread, so the test can go on to make the other process
  // unlock.
  WatchedThread waiter([&] { got = Lock(scanner.get(), h, SCANNER_LOCK_THREAD, INFINITE); });
  // Still waiting after 100 ms, while the other process holds the lock; without this the later
  // success would not show that it waited.
  EXPECT_FALSE(waiter.EndsWithin(100));
  ASSERT_EQ(other.Ask("unlock"), "0 0");
  waiter.Join();
  EXPECT_EQ(got, kOk);
  // Now this process holds it: the other one waits out its time-out.
  EXPECT_EQ(other.Ask("lock 1 0"), "80004005 5");
  EXPECT_EQ(other.Ask("close"), "0 0");
  // The helper ends without answering, so the empty string means its output has closed.
  EXPECT_EQ(other.Ask("exit"), "");
  EXPECT_EQ(other.process().Wait(), 0);
  // The waiter thread ended holding its thread lock; the last close lets the record go and
  // the scanner with it.
  EXPECT_EQ(FindSession(h)->m_objLock.GetLockCount(), 1);
  EXPECT_EQ(Close(scanner.get(), h), kOk);
  EXPECT_TRUE(ScannerLockNameFree(kDevice0));
}

TEST_F(DeviceSessions, AKilledHolderGivesTheLockBack) {
  Scanner scanner;
  DWORD h = 0;
  ASSERT_EQ(Open(scanner.get(), kDevice0, &h), kOk);
  Helper other(env);
  ASSERT_EQ(other.Ask(std::string("open ") + kDevice0), "0 0");
  ASSERT_EQ(other.Ask("lock 0 0"), "0 0");
  Outcome got{};
  // A process lock this time, so the lock the waiter takes can be used and given back by the
  // test's own thread afterwards.
  WatchedThread waiter([&] { got = Lock(scanner.get(), h, SCANNER_LOCK_PROCESS, INFINITE); });
  EXPECT_FALSE(waiter.EndsWithin(100));
  // No unlock and no close runs in the killed process, yet the waiter has to get the lock.
  other.process().Kill();
  waiter.Join();
  EXPECT_EQ(got, kOk);
  // This thread did not take the lock itself, but a process lock admits every thread of the
  // process.
  EXPECT_EQ(Locked(scanner.get(), h), kOk);
  EXPECT_EQ(Unlock(scanner.get(), h), kOk);
  EXPECT_EQ(Close(scanner.get(), h), kOk);
}

TEST(SessionLockTimeout, FirstOpenFailsWhileAnotherProcessHoldsTheLock) {
  Env env(0.01);  // the open's 5 s are 50 ms
  Helper other(env);
  ASSERT_EQ(other.Ask("open -"), "0 0");
  ASSERT_EQ(other.Ask("lock 1 0"), "0 0");
  Scanner scanner;
  DWORD h = 0xABCD;
  // A first open takes the scanner lock itself for a while, so a holder elsewhere makes it fail
  // after its time-out with no handle and no record left.
  EXPECT_EQ(Open(scanner.get(), "", &h), kLockFailed);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(SessionCount(), 0u);
  ASSERT_EQ(other.Ask("unlock"), "0 0");
  // The same object opens normally as soon as the lock is free.
  ASSERT_EQ(Open(scanner.get(), "", &h), kOk);
  EXPECT_EQ(Close(scanner.get(), h), kOk);
}

// ---- the log of a short run ------------------------------------------------------------

TEST_F(DeviceSessions, LogOfOpenLockUnlockClose) {
  // Switched on before the scanner object exists, since its constructor writes the first expected
  // line.
  env.EnableFileLog();
  DWORD h = 0;
  {
    // The inner block destroys the object before the log is read, so the destructor's line is
    // there as the last one.
    Scanner scanner;
    ASSERT_EQ(Open(scanner.get(), kDevice0, &h), kOk);
    ASSERT_EQ(Lock(scanner.get(), h, SCANNER_LOCK_THREAD, 1000), kOk);
    ASSERT_EQ(Unlock(scanner.get(), h), kOk);
    ASSERT_EQ(Close(scanner.get(), h), kOk);
  }
  char sid[32];
  // The log writes the handle in lower-case hex without leading zeros, and the process and thread
  // numbers are formatted to match in the same way.
  std::snprintf(sid, sizeof sid, "%x", static_cast<unsigned>(h));
  const std::string pid = [] {
    char b[16];
    std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(GetCurrentProcessId()));
    return std::string(b);
  }();
  const std::string tid = [] {
    char b[16];
    std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(GetCurrentThreadId()));
    return std::string(b);
  }();
  // One level of indentation in the log. Lines of the lock's methods stand one level inside the
  // session method that calls them, and their details two levels.
  const std::string I = "     ";
  const std::string S = "SessionID=0x" + std::string(sid) + " : ";
  // The exact log in order, with TIME where a line carries a time. HANDLE and DESTROY are markers
  // that are replaced below, not lines of the log.
  const std::vector<std::string> expected = {
      "scanif::Constructor",
      "+++scanif::OpenScannerSession : TIME",
      I + "+++CScannerLock::Constructor : TIME",
      I + I + "Lock Semaphore name is Global\\usbscan0",
      I + "---CScannerLock::Constructor :  Returned 0x0: TIME",
      I + "Session ID is 0x" + sid,
      I + "+++CScannerLock::Lock : TIME",
      I + I + "Using Session locking:  Requested Lock type = THREAD, Current LockCount = 0",
      I + I + "Lock obtained, PID (" + pid + "), TID (" + tid + "), new lockcount = 1",
      I + "---CScannerLock::Lock :  Returned 0x0: TIME",
      I + "## QDR : ==> CmdInitializeDriver ",
      I + "## QDR : ==> SendScannerHandle ",
      "HANDLE",
      I + "+++CScannerLock::Unlock : TIME",
      I + I + "Unlock - Releasing Lock Semaphores",
      I + "---CScannerLock::Unlock :  Returned 0x0: TIME",
      "---scanif::OpenScannerSession :  Returned 0x0, FenroError=none (0): TIME",
      "+++scanif::LockScanner : " + S + "TIME",
      I + "+++CScannerLock::Lock : TIME",
      I + I + "Using Session locking:  Requested Lock type = THREAD, Current LockCount = 0",
      I + I + "Lock obtained, PID (" + pid + "), TID (" + tid + "), new lockcount = 1",
      I + "---CScannerLock::Lock :  Returned 0x0: TIME",
      "---scanif::LockScanner : " + S + " Returned 0x0, FenroError=none (0): TIME",
      "+++scanif::UnlockScanner : " + S + "TIME",
      I + "+++CScannerLock::Unlock : TIME",
      I + I + "Unlock - Releasing Lock Semaphores",
      I + "---CScannerLock::Unlock :  Returned 0x0: TIME",
      "---scanif::UnlockScanner : " + S + " Returned 0x0, FenroError=none (0): TIME",
      "+++scanif::CloseScannerSession : " + S + "TIME",
      I + "## QDR : ==> CmdTerminateDriver ",
      "DESTROY",
      "---scanif::CloseScannerSession : " + S + " Returned 0x0, FenroError=none (0): TIME",
      "scanif::Destructor",
  };
  std::vector<std::string> lines = LogLines(env.LogPath());
  // The record goes with the close's last reference: its lock's destructor unlocks once.
  std::vector<std::string> want;
  for (const std::string& e : expected) {
    // The handle's value is not known beforehand, so the log's own line is put in the expected
    // place. The comparison then checks its position, and its form is checked separately at the
    // end.
    if (e == "HANDLE") {
      for (const auto& l : lines)
        if (l.find("## QDR : hDevice = 0x") != std::string::npos) want.push_back(l);
    } else if (e == "DESTROY") {
      // The close has released the lock already, so the destructor's unlock finds a count of 0 and
      // says so, but still returns 0.
      want.push_back(I + "+++CScannerLock::Unlock : TIME");
      want.push_back(I + I + "Unlock called and LockCount is already 0");
      want.push_back(I + "---CScannerLock::Unlock :  Returned 0x0: TIME");
    } else {
      want.push_back(e);
    }
  }
  for (size_t i = 0; i < std::max(lines.size(), want.size()); ++i)
    EXPECT_EQ(i < lines.size() ? lines[i] : "<none>", i < want.size() ? want[i] : "<none>") << "line " << i;
  // The whole line must match, with eight upper-case hex digits and the space at the end. This
  // also fails when the log has no handle line, which the comparison alone would not notice.
  bool handleLine = false;
  for (const auto& l : lines)
    handleLine = handleLine || std::regex_match(l, std::regex(I + R"(## QDR : hDevice = 0x[0-9A-F]{8} )"));
  EXPECT_TRUE(handleLine);
}

}  // namespace
