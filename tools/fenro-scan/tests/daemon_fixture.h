// fenro-scan against the scanner daemon, each as its own process: a registry, global and
// device folder of the test's own, the daemon started and stopped in it, and the tool run
// with its output in files.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "scan_files.h"
#include "test_support/fenro_test.h"

namespace scan_files {

class DaemonFixture : public ::testing::Test {
 protected:
  // The folders, `tag` naming the test's; the device folder is made from `deviceTemplate`
  // (short: socket paths are limited to 108 bytes).
  void MakeFolders(const char* tag, std::string deviceTemplate) {
    dir_ = fenro_test::MakeTempDir(tag);
    ASSERT_NE(::mkdtemp(deviceTemplate.data()), nullptr);
    devices_ = deviceTemplate;
    ::setenv("FENRO_REGISTRY", (dir_ + "/registry.sqlite").c_str(), 1);
    ::setenv("FENRO_GLOBAL_DIR", (dir_ + "/global").c_str(), 1);
    ::setenv("FENRO_DEVICE_DIR", devices_.c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    StopDaemon();
    for (const char* v : {"FENRO_REGISTRY", "FENRO_GLOBAL_DIR", "FENRO_DEVICE_DIR", "TMPDIR"}) ::unsetenv(v);
    const std::string cmd = "rm -rf '" + dir_ + "' '" + devices_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  void StartDaemon(std::vector<std::string> args) {
    StopDaemon();
    args.insert(args.begin(), {FENRO_SCANNER_SIM, "--dir", devices_, "--quiet"});
    pid_ = fenro_test::Spawn(args);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0"));
  }
  void StopDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(fenro_test::Reap(pid_), 0);
    pid_ = -1;
  }

  // fenro-scan with the arguments, its clock at `scale`: its exit status and the real time it took.
  struct Run {
    int status;
    double seconds;
  };
  Run RunTool(const std::string& args, const char* scale) {
    // The leak checker's thread tracer crashes at this child's exit under the sanitizers
    // (not in our code); leaks are checked by the in-process tests.
    const std::string cmd = std::string("FENRO_TIME_SCALE=") + scale +
                            " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " + FENRO_SCAN_TOOL + " " +
                            args + " >'" + dir_ + "/out.txt' 2>'" + dir_ + "/err.txt'";
    const auto t0 = std::chrono::steady_clock::now();
    const int status = std::system(cmd.c_str());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, took.count()};
  }
  std::string Err() { return Slurp(dir_ + "/err.txt"); }

  std::string dir_, devices_;
  pid_t pid_ = -1;
};

}  // namespace scan_files
