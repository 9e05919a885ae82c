// Helpers for the platform core's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fenro_test {

// Ends the test process if a test hangs (a thread that never ends, a wait that never
// returns), so a fault shows as a failure instead of a stuck run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) {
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

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A fresh folder under FENRO_TEST_TMP (or /tmp) for one test.
std::string MakeTempDir(const char* tag);

}  // namespace fenro_test

namespace fenro_test {

// A running helper process with pipes to its standard input and output.
class Child {
 public:
  // Runs the program with its arguments (argv[0] is the program).
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  bool started() const { return pid_ > 0; }
  // Reads one line (without '\n'); empty at end of output.
  std::string ReadLine();
  void WriteLine(const std::string& line);
  // Kills with the signal and collects the process.
  void Kill(int sig);
  // Waits for the end; the exit status (-1 if killed or not started).
  int Wait();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace fenro_test
