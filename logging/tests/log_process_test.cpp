// Several processes, each with several threads, append to one log file at once.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "logging/log.h"
#include "logging/tests/log_test_env.h"

namespace {

// The product, 4 * 3 * 150 = 1800, is the number of messages the file must hold at the end.
// Children and threads must stay at ten or fewer, because the message pattern reads each of their
// numbers as a single digit.
constexpr int kChildren = 4, kThreads = 3, kMessages = 150;

// Runs in a forked child, which takes its own settings reference because the parent holds none at
// the fork. The owner is declared before the threads and they are joined before it goes, so no
// thread logs after the settings are released.
void ChildWrites(int child) {
  logtest::SettingsOwner owner;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([child, t] {
      // Long enough that a torn write would show.
      const std::string pad(700, static_cast<char>('a' + t));
      for (int i = 0; i < kMessages; ++i) g_Log.LogFormat("child %d thread %d message %d %s", child, t, i, pad.c_str());
    });
  for (std::thread& th : threads) th.join();
}

TEST(LogAcrossProcesses, WholeLinesOnlyNoneLostNoneInterleaved) {
  logtest::Sandbox sb;
  sb.WriteSettings(1, 0xFFFFFFFF, LOGDEST_FILE);
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ChildWrites(c);
      // Leaves without running destructors: the child has a copy of the Sandbox, and its
      // destructor would delete the folder the other children are still writing to.
      _exit(0);
    }
    children.push_back(pid);
  }
  // Watchdog: the children get a generous real-time limit, then are stopped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<bool> done(children.size(), false);
  size_t remaining = children.size();
  while (remaining > 0 && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < children.size(); ++i) {
      if (done[i]) continue;
      int status = 0;
      // WNOHANG keeps the loop polling, so one stuck child cannot hold up the deadline check or
      // the reaping of the others.
      if (waitpid(children[i], &status, WNOHANG) == children[i]) {
        done[i] = true;
        --remaining;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (size_t i = 0; i < children.size(); ++i) {
    if (!done[i]) {
      kill(children[i], SIGKILL);
      waitpid(children[i], nullptr, 0);
    }
  }
  ASSERT_EQ(remaining, 0u) << "children did not finish";

  const std::string text = logtest::ReadWholeFile(sb.DefaultLogPath());
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // The back reference asks for the same letter 699 times more, 700 in total, so a foreign byte
  // inside the padding breaks the match.
  const std::regex message(R"(child (\d) thread (\d) message (\d+) ([a-z])\4{699})");
  const std::regex banner(R"(\*{34}|\*\*\*\* PID=0x[0-9a-f]+\(.*\)(, TID=0x[0-9a-f]+)? \*\*\*\*|\*\*\*\* TID=0x[0-9a-f]+ \*\*\*\*)");
  std::map<std::pair<int, int>, int> next;
  size_t messages = 0;
  for (const std::string& line : logtest::SplitCrLf(text)) {
    std::smatch m;
    if (std::regex_match(line, m, message)) {
      const int child = std::stoi(m[1]), thread = std::stoi(m[2]), seq = std::stoi(m[3]);
      ASSERT_EQ(m[4].str()[0], 'a' + thread) << line.substr(0, 60);
      int& expected = next[{child, thread}];
      // Messages of different writers may mix freely, but within one child and thread the numbers
      // must run 0, 1, 2 and so on; a lost, doubled or reordered line stops here.
      ASSERT_EQ(seq, expected) << "child " << child << " thread " << thread;
      ++expected;
      ++messages;
    } else {
      ASSERT_TRUE(line.empty() || std::regex_match(line, banner)) << "torn line: " << line.substr(0, 120);
    }
  }
  EXPECT_EQ(messages, static_cast<size_t>(kChildren * kThreads * kMessages));
  // A pair that never wrote is created here with 0 and so fails too.
  for (int c = 0; c < kChildren; ++c)
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ((next[{c, t}]), kMessages) << c << "/" << t;
}

}  // namespace
