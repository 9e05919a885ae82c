// Several processes on one database at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "reg_fixture.h"

namespace {

// Waits for the child, killing it after `limit`; its exit status, or -1.
int WaitChild(pid_t pid, std::chrono::seconds limit) {
  // The steady clock keeps a change of the system time from stretching or cutting the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG makes the call return 0 while the child still runs, which falls through to the time
    // check and the short sleep.
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A child ended by a signal has no exit status, so a crash also gives -1 and never looks like
    // success.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // A killed child still has to be reaped or it stays a zombie; blocking is fine here because
      // SIGKILL cannot be ignored.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// In a child: writes `count` values named "p<i>-<n>" under HKLM\SOFTWARE\Shared.
int WriteValues(int child, int count) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &k, nullptr) != ERROR_SUCCESS) {
    return 2;
  }
  for (int n = 0; n < count; ++n) {
    std::string name = "p" + std::to_string(child) + "-" + std::to_string(n);
    // The data name their writer: child 2 with n = 37 stores 200037, so a value mixed up between
    // processes shows.
    DWORD v = static_cast<DWORD>(child * 100000 + n);
    if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v) != ERROR_SUCCESS) {
      return 3;
    }
  }
  RegCloseKey(k);
  return 0;
}

}  // namespace

TEST_F(RegistryTest, ConcurrentProcessesLoseNoValue) {
  constexpr int kChildren = 4;
  constexpr int kEach = 150;
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared");  // the parent has the database open too
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit leaves without running exit handlers or flushing stdio buffers copied by fork, and the
    // child never goes on into the rest of the test.
    if (pid == 0) _exit(WriteValues(c, kEach));
    pids.push_back(pid);
  }
  // The parent writes as well while the children run.
  for (int n = 0; n < kEach; ++n) SetDword(k, ("parent-" + std::to_string(n)).c_str(), static_cast<DWORD>(n));
  for (pid_t pid : pids) EXPECT_EQ(WaitChild(pid, std::chrono::seconds(60)), 0);

  std::set<std::string> names;
  // All children have been reaped by now, so no writer can shift the indexes during the walk.
  for (DWORD i = 0;; ++i) {
    char name[64];
    DWORD cch = sizeof name, v = 0, cb = sizeof v;
    LONG rc = RegEnumValueA(k, i, name, &cch, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.insert(name);
  }
  // Four children and the parent with 150 names each make 750; the set would not count a name
  // listed twice.
  EXPECT_EQ(names.size(), static_cast<size_t>((kChildren + 1) * kEach));
  for (int c = 0; c < kChildren; ++c) {
    for (int n = 0; n < kEach; n += 37) {
      DWORD v = 0, cb = sizeof v;
      // Written with a small "p" and asked for with a capital one, so the lookup also depends on
      // case folding.
      std::string name = "P" + std::to_string(c) + "-" + std::to_string(n);
      ASSERT_EQ(RegQueryValueExA(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), ERROR_SUCCESS);
      EXPECT_EQ(v, static_cast<DWORD>(c * 100000 + n));
    }
  }
}

TEST_F(RegistryTest, KeyDeletedByAnotherProcess) {
  HKEY k = Create(HKEY_CURRENT_USER, "Doomed\\Child");
  SetDword(k, "v", 1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(RegDeleteTreeA(HKEY_CURRENT_USER, "Doomed") == ERROR_SUCCESS ? 0 : 1);
  ASSERT_EQ(WaitChild(pid, std::chrono::seconds(30)), 0);
  DWORD cb = 0;
  // The handle was opened before the other process deleted the key, so the state has to come from
  // the database and not from this process's memory.
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_BINARY, nullptr, 0), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, ThreadsShareTheConnection) {
  HKEY k = Create(HKEY_CURRENT_USER, "Threads");
  Watchdog dog(60);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads share one handle but write different names, so 4 * 50 = 200 values must remain;
    // a write that failed unnoticed here shows in that count.
    threads.emplace_back([k, t] {
      for (int n = 0; n < 50; ++n) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(n);
        DWORD v = static_cast<DWORD>(n);
        RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 200u);
}
