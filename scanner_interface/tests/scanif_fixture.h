// Pieces the scanner object's tests share: a private registry, semaphore folder and temporary
// folder; the log settings of the scanner class; objects made as the class factory makes them;
// threads under a watchdog; helper processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "platform/com.h"
#include "platform/com_module.h"
#include "platform/registry.h"
#include "platform/shm.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "scanner_interface/scanif_interfaces.h"
#include "scanner_interface/scanner.h"
#include "test_support/fenro_test.h"

namespace scaniftest {

inline std::string NewTempDir(const char* tag) { return fenro_test::MakeTempDir(tag); }

// One test's private world: registry database, "Global\" semaphore folder (inherited by helper
// processes), TMPDIR, log section and time scale. Undone by the destructor.
class Env {
 public:
  explicit Env(double timeScale = 1.0) : m_dir(NewTempDir("scaniftest")) {
    ::mkdir((m_dir + "/tmp").c_str(), 0700);
    platform::SetRegistryPath((m_dir + "/registry.sqlite").c_str());
    Save("TMPDIR", m_dir + "/tmp");
    Save("FENRO_GLOBAL_DIR", m_dir + "/global");
    static int counter = 0;
    const std::string tag = "scaniftest." + std::to_string(::getpid()) + "." + std::to_string(++counter);
    SetLogSectionLayout(LogSectionLayout::ThreadFirst, tag.c_str());
    m_oldScale = platform::GetTimeScale();
    platform::SetTimeScale(timeScale);
  }
  ~Env() {
    platform::SetTimeScale(m_oldScale);
    platform::UnlinkSharedSection(LogSharedSectionName().c_str());
    SetLogSectionLayout(LogSectionLayout::ThreadFirst, nullptr);
    platform::SetRegistryPath(nullptr);
    for (auto& [name, old] : m_saved) {
      if (old.first)
        ::setenv(name.c_str(), old.second.c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    const std::string cmd = "rm -rf '" + m_dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  const std::string& Dir() const { return m_dir; }
  std::string LogPath() const { return m_dir + "/tmp/scanif.log"; }

  // The scanner class's log settings: every category and severity to the file LogPath().
  void EnableFileLog(DWORD level = 0xF00000FF) {
    const std::string key = "Software\\Corvane\\Orvella\\Fenro\\" + platform::GuidToString(CLSID_SCANIF);
    HKEY h = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) !=
        static_cast<LONG>(ERROR_SUCCESS))
      std::abort();
    const DWORD enabled = 1, dest = LOGDEST_FILE;
    const std::string file = LogPath();
    RegSetValueExA(h, "LogEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enabled), 4);
    RegSetValueExA(h, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
    RegSetValueExA(h, "LogDestination", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dest), 4);
    RegSetValueExA(h, "LogFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                   static_cast<DWORD>(file.size() + 1));
    RegCloseKey(h);
  }

 private:
  void Save(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    m_saved[name] = {old != nullptr, old ? old : ""};
    ::setenv(name, value.c_str(), 1);
  }

  std::string m_dir;
  double m_oldScale = 1.0;
  std::map<std::string, std::pair<bool, std::string>> m_saved;
};

// A scanner object as the class factory makes it, with one reference.
class Scanner {
 public:
  Scanner() : m_p(new platform::ComObject<CScanner>) { m_p->AddRef(); }
  ~Scanner() { m_p->Release(); }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;
  CScanner* operator->() const { return m_p; }
  CScanner* get() const { return m_p; }

 private:
  platform::ComObject<CScanner>* m_p;
};

// A device name as the interface passes it.
class WideName {
 public:
  explicit WideName(const std::string& s) : m_text(s.begin(), s.end()) { m_text.push_back(0); }
  LPWSTR get() { return m_text.data(); }

 private:
  std::vector<WCHAR> m_text;
};

inline constexpr char kDevice0[] = "\\\\.\\usbscan0";

// Runs fn on a thread of its own; the test program aborts when it does not end in time.
class WatchedThread {
 public:
  explicit WatchedThread(std::function<void()> fn, int seconds = 20) : m_seconds(seconds) {
    std::packaged_task<void()> task(std::move(fn));
    m_done = task.get_future();
    m_thread = std::thread(std::move(task));
  }
  // Whether the thread has ended, looking for at most ms of real time.
  bool EndsWithin(int ms) { return m_done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }
  void Join() {
    if (!m_thread.joinable()) return;
    if (m_done.wait_for(std::chrono::seconds(m_seconds)) != std::future_status::ready) {
      std::fprintf(stderr, "watchdog: a test thread did not end\n");
      std::abort();
    }
    m_thread.join();
    m_done.get();
  }
  ~WatchedThread() { Join(); }

 private:
  int m_seconds;
  std::future<void> m_done;
  std::thread m_thread;
};

inline void RunOnThread(std::function<void()> fn) { WatchedThread(std::move(fn)).Join(); }

// A copy of this test program running one disabled test as a helper, talking over two pipes
// whose descriptors it finds in FENRO_HELPER_IN and FENRO_HELPER_OUT.
class HelperProcess {
 public:
  HelperProcess(const char* testName, const std::map<std::string, std::string>& env = {}) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) std::abort();
    m_pid = ::fork();
    if (m_pid < 0) std::abort();
    if (m_pid == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      ::setenv("FENRO_HELPER_IN", std::to_string(toChild[0]).c_str(), 1);
      ::setenv("FENRO_HELPER_OUT", std::to_string(fromChild[1]).c_str(), 1);
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      const std::string filter = std::string("--gtest_filter=") + testName;
      char exe[4096] = {};
      if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) ::_exit(126);
      ::execl(exe, exe, filter.c_str(), "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    m_out = toChild[1];
    m_in = fromChild[0];
  }
  ~HelperProcess() {
    ::close(m_out);
    ::close(m_in);
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  void Send(const std::string& line) {
    const std::string s = line + "\n";
    if (::write(m_out, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
  }
  // The next line from the helper; "" when it ended or nothing came within the watchdog time.
  std::string Receive(int seconds = 20) { return ReadLine(m_in, seconds); }
  void Kill() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  // Exit status once the helper ends (within the watchdog time), -1 otherwise.
  int Wait(int seconds = 20) {
    for (int i = 0; i < seconds * 100; ++i) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return -1;
  }

  static std::string ReadLine(int fd, int seconds) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return line;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char c;
      const ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) return line;
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  int m_in = -1;
};

// The helper side of the pipes (in the helper process only).
inline int HelperFd(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : -1;
}
inline void HelperSend(const std::string& line) {
  const std::string s = line + "\n";
  if (::write(HelperFd("FENRO_HELPER_OUT"), s.data(), s.size()) < 0) {
  }
}
inline std::string HelperReceive() { return HelperProcess::ReadLine(HelperFd("FENRO_HELPER_IN"), 30); }
inline bool IsHelper() { return HelperFd("FENRO_HELPER_OUT") >= 0; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// The lines of a log file without banners and empty lines, times masked.
inline std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  static const std::regex entryTime(R"(\d+/\d+/\d+ \d+:\d+:\d+\.\d+, LogTick\(ms\):\d+)");
  static const std::regex exitTime(R"(LogTick\(ms\): \d+, Elapsed: \d+ms)");
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.rfind("****", 0) == 0) continue;
    line = std::regex_replace(line, entryTime, "TIME");
    line = std::regex_replace(line, exitTime, "TIME");
    out.push_back(line);
  }
  return out;
}

}  // namespace scaniftest
