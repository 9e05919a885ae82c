// The outside log sink: created by its identifiers when the destination asks for it, handed
// each committed message once; a sink that cannot be created leaves the other destinations.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "logging/chresult.h"
#include "logging/log.h"
#include "logging/tests/log_test_env.h"
#include "logging/tests/sink/test_log_sink.h"
#include "platform/com.h"
#include "platform/thread.h"

#ifndef FENRO_TEST_SINK_PATH
#error "the build names the test sink library"
#endif

namespace {

// One message as the test sink kept it. The byte count includes the terminator, so it is one more
// than the length of the text.
struct SinkRecord {
  DWORD pid;
  DWORD tid;
  DWORD cb;
  std::string text;
};

// The sink library as the COM layer loaded it.
class SinkLibrary {
 public:
  // RTLD_NOLOAD gives a handle only if the library is already in the process. Loaded() therefore
  // proves that creating the sink brought it in, and this object has to be made after a settings
  // owner has done so.
  SinkLibrary() : m_h(dlopen(FENRO_TEST_SINK_PATH, RTLD_NOW | RTLD_NOLOAD)) {}
  ~SinkLibrary() {
    if (m_h) dlclose(m_h);
  }
  bool Loaded() const { return m_h != nullptr; }
  // Copies the records out through the library's exported functions, each text through a buffer of
  // 65536 bytes. The tests check Loaded() first, since the lookups need a valid handle.
  std::vector<SinkRecord> Records() const {
    auto count = reinterpret_cast<TestLogSinkCountFn>(dlsym(m_h, kTestLogSinkCount));
    auto record = reinterpret_cast<TestLogSinkRecordFn>(dlsym(m_h, kTestLogSinkRecord));
    std::vector<SinkRecord> out;
    for (DWORD i = 0; i < count(); ++i) {
      SinkRecord r{};
      std::vector<char> buf(1 << 16);
      record(i, &r.pid, &r.tid, &r.cb, buf.data(), static_cast<DWORD>(buf.size()));
      r.text = buf.data();
      out.push_back(r);
    }
    return out;
  }
  void Clear() const { reinterpret_cast<TestLogSinkClearFn>(dlsym(m_h, kTestLogSinkClear))(); }
  LONG Live() const { return reinterpret_cast<TestLogSinkLiveFn>(dlsym(m_h, kTestLogSinkLive))(); }

 private:
  void* m_h;
};

class LogSink : public ::testing::Test {
 protected:
  // The test thread joins the multithreaded apartment before a test creates the settings, which
  // create the sink, and leaves it in TearDown once the test's own owner is gone.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }
  logtest::Sandbox sb;
};

// Five records are expected: "one", the entry line of the scope, "two 2" indented by five spaces
// inside it, its exit line, and "three". The first and the last are compared only at their end,
// because a banner comes before the text when the writing thread changes.
TEST_F(LogSink, EachMessageReachesTheSinkOnce) {
  sb.RegisterSink(FENRO_TEST_SINK_PATH);
  sb.WriteSettings(1, 0xFFFFFFFF, LOGDEST_FILE | LOGDEST_SINK);
  {
    logtest::SettingsOwner owner;
    SinkLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    // The library may still hold records from an earlier test in the same process.
    lib.Clear();
    g_Log.LogString("one");
    {
      CHRESULT scope("scope", 0, nullptr);
      g_Log.LogFormat(LOGATTR_ERROR, "two %d", 2);
    }
    logtest::RunOnThread([] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      g_Log.LogString("three");
      CoUninitialize();
    });
    const std::vector<SinkRecord> records = lib.Records();
    ASSERT_EQ(records.size(), 5u);
    const DWORD pid = GetCurrentProcessId();
    std::string joined;
    for (const SinkRecord& r : records) {
      EXPECT_EQ(r.pid, pid);
      EXPECT_EQ(r.cb, r.text.size() + 1);
      joined += r.text;
    }
    EXPECT_EQ(records[0].text.substr(records[0].text.size() - 4), "one\n");
    EXPECT_EQ(records[1].text.substr(0, 9), "+++scope ");
    EXPECT_EQ(records[2].text, "     two 2\n");
    EXPECT_EQ(records[3].text.substr(0, 9), "---scope ");
    EXPECT_EQ(records[4].text.substr(records[4].text.size() - 6), "three\n");
    // The file holds the same messages, each line break as carriage return and line feed.
    std::string crlf;
    for (char ch : joined) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    EXPECT_EQ(logtest::ReadWholeFile(sb.DefaultLogPath()), crlf);
  }
}

TEST_F(LogSink, ASinkThatCannotBeCreatedLeavesTheOtherDestinations) {
  struct Case {
    const char* what;
    std::string library;  // empty: not registered at all
  };
  const Case cases[] = {{"class not registered", ""}, {"library missing", sb.Dir() + "/no-such-sink.so"}};
  for (const Case& c : cases) {
    logtest::Sandbox box;
    if (!c.library.empty()) box.RegisterSink(c.library);
    box.WriteSettings(1, 0xFFFFFFFF, LOGDEST_FILE | LOGDEST_SINK);
    logtest::SettingsOwner owner;
    ASSERT_NE(owner.get(), nullptr) << c.what;
    EXPECT_EQ(owner.get()->GetSink(), nullptr) << c.what;
    g_Log.LogString("goes on");
    g_Log.LogString("and on");
    const std::string text = logtest::ReadWholeFile(box.DefaultLogPath());
    // The last 17 characters are 7 + 2 for the first message and 6 + 2 for the second, so both
    // reached the file in order although the sink is missing.
    EXPECT_EQ(text.substr(text.size() - 17), "goes on\r\nand on\r\n") << c.what;
  }
}

TEST_F(LogSink, TheSinkGoesBackWithTheSettings) {
  sb.RegisterSink(FENRO_TEST_SINK_PATH);
  sb.WriteSettings(1, 0xFFFFFFFF, LOGDEST_SINK);
  SinkLibrary* lib = nullptr;
  {
    logtest::SettingsOwner owner;
    ILogSink* sink = owner.get()->GetSink();
    ASSERT_NE(sink, nullptr);
    // GetSink hands the caller a reference of its own; without this release the live count could
    // not fall to 0 at the end.
    sink->Release();
    g_Log.LogString("held by the process log");
    CLog* log = new CLog();
    log->LogString("held by another log");
    delete log;
    // Made on the heap because it must be created while the sink is loaded and still be there
    // after the owner's block, when the live count is read again. Its handle also keeps the
    // library loaded until then.
    lib = new SinkLibrary();
    ASSERT_TRUE(lib->Loaded());
    EXPECT_EQ(lib->Live(), 1);
  }
  // The next message finds the settings gone and lets go of the sink.
  g_Log.LogString(LOGATTR_ERROR, "nowhere");
  EXPECT_EQ(lib->Live(), 0);
  delete lib;
}

// The settings, and with them the sink, are created on a single-threaded apartment, while the
// logging thread is in the multithreaded one. The call has to cross over, and the recorded thread
// number shows where it ran.
TEST_F(LogSink, OtherApartmentsReachTheSinkOnItsOwnThread) {
  sb.RegisterSink(FENRO_TEST_SINK_PATH);
  sb.WriteSettings(1, 0xFFFFFFFF, LOGDEST_SINK);
  std::atomic<bool> ready{false}, stop{false};
  std::atomic<DWORD> staThread{0};
  std::promise<void> ended;
  std::future<void> endedFuture = ended.get_future();
  std::thread sta([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
      logtest::SettingsOwner owner;
      MSG msg;
      PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before anyone posts
      // Stored before ready, so the main thread, once it has seen ready, reads a valid thread
      // number.
      staThread = GetCurrentThreadId();
      ready = true;
      // Calls from other apartments arrive as messages on this thread, so it must keep
      // dispatching; if it only slept, the logging thread would wait for its answer.
      while (!stop) {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    CoUninitialize();
    ended.set_value();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(ready.load());
  // Taken while the sink thread is running, and held so that the records can still be read after
  // that thread has left COM.
  SinkLibrary lib;
  ASSERT_TRUE(lib.Loaded());
  lib.Clear();
  {
    // The log goes out of scope before stop is set, so that it lets go of the sink while the other
    // thread still dispatches messages.
    CLog log;
    log.LogString("from another apartment");
  }
  stop = true;
  // The future can be waited for with a limit and the join cannot, so the join comes only after
  // the thread has reported its end.
  if (endedFuture.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();  // watchdog
  sta.join();
  const std::vector<SinkRecord> records = lib.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].tid, staThread.load());
  EXPECT_NE(records[0].tid, GetCurrentThreadId());
  EXPECT_EQ(records[0].text.substr(records[0].text.size() - 23), "from another apartment\n");
}

}  // namespace
