// The simulator daemon beside the test program, and a run of it to its end.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

#include "test_support/fenro_test.h"

namespace sim_daemon {

inline std::string DaemonPath() { return fenro_test::SelfDir() + "/fenro-scanner-sim"; }

// A fresh folder /tmp/<tag>-XXXXXX that FENRO_DEVICE_DIR points at ("" when none can be made);
// under /tmp so the daemon's socket path stays short.
inline std::string MakeDeviceDir(const char* tag) {
  std::string dir = std::string("/tmp/") + tag + "-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return {};
  setenv("FENRO_DEVICE_DIR", dir.c_str(), 1);
  return dir;
}

// Runs the daemon with the arguments (plain words, no quoting): its exit status and what it
// wrote to the standard error. One that serves instead is stopped after `boundSeconds`
// (status 124).
inline std::pair<int, std::string> RunDaemon(const std::string& args, int boundSeconds) {
  const std::string cmd = "timeout " + std::to_string(boundSeconds) + " " + DaemonPath() + " " + args + " 2>&1 >/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) text += buf;
  const int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text};
}

}  // namespace sim_daemon
