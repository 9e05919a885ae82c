/*
 * Gives each registry test its own database file in a new temporary folder and stops tests that
 * hang. SetUp makes the folder and points the registry at it, the helpers create keys and set
 * values through the public calls, and TearDown closes the keys, drops the connection and deletes
 * the folder. Watchdog runs apart from this, with a thread that waits for its destructor.
 */
#include "reg_fixture.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

struct Watchdog::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread t;
};

Watchdog::Watchdog(int seconds) : state_(new State) {
  state_->t = std::thread([s = state_, seconds] {
    std::unique_lock<std::mutex> lock(s->m);
    // The predicate covers spurious wake-ups and a destructor that sets done before the wait
    // begins.
    if (!s->cv.wait_for(lock, std::chrono::seconds(seconds), [s] { return s->done; })) {
      std::fputs("watchdog: the test hung\n", stderr);
      std::abort();
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->done = true;
  }
  state_->cv.notify_all();
  // The thread uses the state until it ends, so the join must come before the delete.
  state_->t.join();
  delete state_;
}

std::filesystem::path MakeTempFolder(const char* tag) {
  const char* base = std::getenv("FENRO_TEST_TMP");
  if (!base || !*base) base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  std::filesystem::create_directories(base);
  std::string templ = std::string(base) + "/" + tag + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  // mkdtemp rewrites the Xs in place and needs a writable, terminated buffer.
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return std::filesystem::path(buf.data());
}

void RegistryTest::SetUp() {
  dir_ = MakeTempFolder("reg");
  ASSERT_FALSE(dir_.empty());
  db_ = (dir_ / "registry.sqlite").string();
  platform::SetRegistryPath(db_.c_str());
}

void RegistryTest::TearDown() {
  for (HKEY k : opened_) RegCloseKey(k);
  // Closes the connection before its files are removed.
  platform::SetRegistryPath(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

HKEY RegistryTest::Create(HKEY root, const char* path) {
  HKEY k = nullptr;
  // EXPECT, because ASSERT can only be used in functions returning void.
  EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS)
      << path;
  if (k) opened_.push_back(k);
  return k;
}

void RegistryTest::SetBytes(HKEY key, const char* name, DWORD type, const std::vector<BYTE>& data) {
  ASSERT_EQ(RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
}

void RegistryTest::SetString(HKEY key, const char* name, const std::string& text) {
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
}

void RegistryTest::SetDword(HKEY key, const char* name, DWORD value) {
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
}
