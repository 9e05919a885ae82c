// Debugger output on a standard error that is gone or never read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/debug.h"
#include "test_support/fenro_test.h"

namespace {

enum class Stderr { kPipeReaderGone, kSocketPeerGone, kPipeNeverRead, kSocketNeverRead };

struct Case {
  const char* what;
  Stderr kind;
  int messages;
};

// Runs the messages in a child whose standard error is the given end; its exit status, or
// 128 + the signal that ended it.
int WriteInChild(int stderrEnd, int closeInChild, int messages, const std::string& text) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(stderrEnd, STDERR_FILENO);
    if (closeInChild >= 0) ::close(closeInChild);
    for (int i = 0; i < messages; ++i) OutputDebugStringA(text.c_str());
    ::_exit(0);
  }
  return fenro_test::Reap(pid, 10000);
}

TEST(DebugOutput, NeverKillsOrBlocksAndDropsWhatCannotBeWrittenAtOnce) {
  const Case cases[] = {
      {"pipe whose reader is gone", Stderr::kPipeReaderGone, 3},
      {"socket whose peer is gone", Stderr::kSocketPeerGone, 3},
      {"pipe nobody reads", Stderr::kPipeNeverRead, 2000},
      {"socket nobody reads", Stderr::kSocketNeverRead, 2000},
  };
  const std::string line = std::string(1023, 'd') + "\n";
  for (const Case& c : cases) {
    int fds[2];
    const bool socket = c.kind == Stderr::kSocketPeerGone || c.kind == Stderr::kSocketNeverRead;
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0) << c.what;
    const bool gone = c.kind == Stderr::kPipeReaderGone || c.kind == Stderr::kSocketPeerGone;
    if (gone) ::close(fds[0]);
    EXPECT_EQ(WriteInChild(fds[1], gone ? -1 : fds[0], c.messages, line), 0) << c.what;
    ::close(fds[1]);
    if (gone) continue;
    // What was taken arrived in order; the rest was dropped.
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    EXPECT_GT(got.size(), 0u) << c.what;
    EXPECT_LT(got.size(), line.size() * c.messages) << c.what;
    EXPECT_EQ(got.find_first_not_of("d\n"), std::string::npos) << c.what;
    EXPECT_EQ(got.substr(0, line.size()), line) << c.what;
  }
}

}  // namespace
