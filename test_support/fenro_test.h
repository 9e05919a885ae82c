// Pieces every test area needs: a watchdog for tests that wait on threads or processes,
// private temporary folders, a file's bytes, environment variables set for a scope, the test
// program's own folder, and helper processes started, waited for with a bound, and killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fenro_test {

// Ends the test program when a test hangs (a thread that never ends, a wait that never
// returns), so a fault shows as a failure instead of a stuck run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(20)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: test did not finish in time\n");
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The folder for the tests' files: FENRO_TEST_TMP (the build sets it per area), else /tmp.
inline std::string TestTmpRoot() {
  const char* base = std::getenv("FENRO_TEST_TMP");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

// Makes a folder and its missing parents (mode 0700); true when it is there afterwards.
inline bool MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A fresh folder <root>/<tag>-XXXXXX for one test (the root itself when none can be made).
inline std::string MakeTempDir(const char* tag) {
  const std::string root = TestTmpRoot();
  MakeDirs(root);
  std::string buf = root + "/" + tag + "-XXXXXX";
  if (::mkdtemp(buf.data()) == nullptr) return root;
  return buf;
}

// A whole file's bytes ("" when it cannot be read).
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// Sets (or, with nullopt, unsets) an environment variable for the scope; the old value
// comes back at the end.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The folder of the running test program ("." when it cannot be read).
inline std::string SelfDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  const std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// Starts a program (args[0]) with the test's environment; its process id, or -1.
inline pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits (real time, bounded) for the process to end: its exit status, 128 + the signal that
// ended it, or -1 when it outlived the bound (it is then killed).
inline int Reap(pid_t pid, int boundMs = 10000) {
  for (int waited = 0; waited < boundMs; waited += 5) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    ::usleep(5000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Waits (real time, bounded) until a Unix socket stands at path.
inline bool WaitForSocket(const std::string& path, int boundMs = 10000) {
  struct stat st {};
  for (int waited = 0; waited < boundMs; waited += 5) {
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    ::usleep(5000);
  }
  return false;
}

// A running helper process with pipes to its standard input and output.
class Child {
 public:
  // Runs the program with its arguments (argv[0] is the program).
  explicit Child(const std::vector<std::string>& argv) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    pid_ = pid;
  }
  ~Child() {
    if (pid_ > 0) Kill(SIGKILL);
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  Child(Child&& o) noexcept : pid_(o.pid_), in_(o.in_), out_(o.out_), buffered_(std::move(o.buffered_)) {
    o.pid_ = o.in_ = o.out_ = -1;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child& operator=(Child&&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads one line (without '\n'); empty at end of output.
  std::string ReadLine() {
    for (;;) {
      const auto nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        std::string rest = std::move(buffered_);
        buffered_.clear();
        return rest;
      }
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }
  void WriteLine(const std::string& line) {
    const std::string s = line + "\n";
    if (::write(in_, s.data(), s.size()) < 0) {
    }
  }
  // Kills with the signal and collects the process.
  void Kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    Wait();
  }
  // Waits for the end; the exit status (-1 if killed or not started).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace fenro_test
