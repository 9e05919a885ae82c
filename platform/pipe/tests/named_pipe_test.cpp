// Named-pipe clients against real sequenced-packet servers in a private pipe folder.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "platform/sync.h"
#include "platform/win.h"

namespace {

// Gives each test a new temporary folder and points FENRO_PIPE_DIR at a "pipe" subfolder that does
// not exist yet, so the first ListenNamedPipe has to create it. Clients and listeners both find
// the folder through that variable.
class PipeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* t = std::getenv("FENRO_TEST_TMP");
    std::string base = (t && *t) ? t : "/tmp";
    ::mkdir(base.c_str(), 0700);
    std::string tmpl = base + "/pipetest.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    pipes_ = dir_ + "/pipe";
    ::setenv("FENRO_PIPE_DIR", pipes_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FENRO_PIPE_DIR");
    const std::string cmd = "rm -rf '" + dir_ + "'";
    // A failed clean-up does not fail the test.
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  // Write-only by default; a test that reads must ask for GENERIC_READ.
  static HANDLE Open(const std::string& name, DWORD access = GENERIC_WRITE) {
    return CreateFileA(("\\\\.\\pipe\\" + name).c_str(), access, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  }
  // Accepts the next client of a listener.
  static int Accept(int listener) { return ::accept(listener, nullptr, nullptr); }

  std::string dir_;
  std::string pipes_;
};

TEST_F(PipeFolder, NamesThatAreNotPlainAreRefusedBeforeAnyLookup) {
  // The longest name accepted: 100 characters pass, and the case with one more is refused.
  const std::string longest(100, 'a');
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"FNOVLCDReader", true}, {"reader-2.v_1", true}, {longest, true},
      {longest + "a", false},  {"", false},            {".", false},
      {"..", false},           {"a/b", false},         {"..\\x", false},
      {"a b", false},          {"x:y", false},         {"\xC3\xA9", false},
      {"../../etc/passwd", false},
  };
  int listener = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::IsValidPipeName(c.name.c_str()), c.plain);
    EXPECT_EQ(platform::NamedPipePath(c.name.c_str()).empty(), !c.plain);
    if (!c.plain) {
      // Cleared so that the code checked below must come from this call.
      SetLastError(0);
      EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
      EXPECT_EQ(platform::ListenNamedPipe(c.name.c_str()), -1);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    } else if (listener < 0) {
      // Only the first plain name gets a listener. The 100-character one is valid but too long for
      // a socket address: under /tmp the folder part takes 26 characters, and 26 + 100 = 126
      // exceeds the 107 that Linux allows.
      listener = platform::ListenNamedPipe(c.name.c_str());
      ASSERT_GE(listener, 0);
    }
  }
  EXPECT_EQ(platform::IsValidPipeName(nullptr), false);
  ::close(listener);
}

TEST_F(PipeFolder, OpenFailsClearlyWithoutAServer) {
  // No folder at all, then a folder without that socket, then a socket nobody listens on.
  EXPECT_EQ(Open("Reader"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Listening on another name creates the folder, so the next failure is due to the missing socket
  // file alone.
  int other = platform::ListenNamedPipe("Other");
  ASSERT_GE(other, 0);
  EXPECT_EQ(Open("Reader"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  int listener = platform::ListenNamedPipe("Reader");
  ASSERT_GE(listener, 0);
  ::close(listener);  // the socket file stays, nobody listens
  // The leftover file refuses the connection, which must look the same to the client as no pipe at
  // all.
  EXPECT_EQ(Open("Reader"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ::close(other);
}

TEST_F(PipeFolder, AFolderOthersMayWriteIsNotTrusted) {
  int listener = platform::ListenNamedPipe("Reader");
  ASSERT_GE(listener, 0);
  // Changed while the listener is up, so the mode alone can explain the refusal; restoring 0700
  // makes the same open succeed.
  ASSERT_EQ(::chmod(pipes_.c_str(), 0777), 0);
  EXPECT_EQ(Open("Reader"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(::chmod(pipes_.c_str(), 0700), 0);
  // No accept is needed: connecting succeeds once the client is in the listener's backlog.
  HANDLE h = Open("Reader");
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  ::close(listener);
}

TEST_F(PipeFolder, EachWriteIsOneMessageWithItsBytes) {
  int listener = platform::ListenNamedPipe("Reader");
  ASSERT_GE(listener, 0);
  HANDLE h = Open("Reader");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int server = Accept(listener);
  ASSERT_GE(server, 0);
  // Explicit lengths keep the NUL bytes, which a plain literal would end at. The sizes are 3, 1
  // and 11.
  const std::vector<std::string> messages = {std::string("ab\0", 3), std::string("\0", 1), "hello world"};
  for (const std::string& m : messages) {
    // Starts at a wrong value to prove that the call sets it.
    DWORD written = 99;
    ASSERT_TRUE(WriteFile(h, m.data(), static_cast<DWORD>(m.size()), &written, nullptr));
    EXPECT_EQ(written, m.size());
  }
  // All three messages are queued by now, so a byte stream could return them joined in one recv;
  // getting 3, 1 and 11 bytes shows the boundaries survive.
  for (const std::string& m : messages) {
    char buf[64];
    ssize_t n = ::recv(server, buf, sizeof buf, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(m.size()));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), m);
  }
  // A write-only client cannot read.
  char c;
  DWORD got = 5;
  EXPECT_FALSE(ReadFile(h, &c, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The count is cleared even though access was denied before any read.
  EXPECT_EQ(got, 0u);
  CloseHandle(h);
  ::close(server);
  ::close(listener);
}

TEST_F(PipeFolder, AReaderThatDoesNotDrainLosesMessagesButNeverBlocksTheWriter) {
  int listener = platform::ListenNamedPipe("Slow");
  ASSERT_GE(listener, 0);
  HANDLE h = Open("Slow");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int server = Accept(listener);
  ASSERT_GE(server, 0);
  const std::vector<char> block(4096, 'x');
  int accepted = 0;
  DWORD err = 0;
  // The bound ends the test if the writer is never refused; err then stays 0 and the check after
  // the loop fails.
  for (int i = 0; i < 100000; ++i) {
    DWORD written = 0;
    if (!WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &written, nullptr)) {
      err = GetLastError();
      EXPECT_EQ(written, 0u);
      break;
    }
    ++accepted;
  }
  EXPECT_EQ(err, ERROR_PIPE_BUSY);
  EXPECT_GT(accepted, 0);
  // Every message that was accepted arrives whole.
  int received = 0;
  // Twice the block size, so a message longer than expected would show up as a wrong length.
  char buf[8192];
  while (::recv(server, buf, sizeof buf, MSG_DONTWAIT) == static_cast<ssize_t>(block.size())) ++received;
  // Equal counts show that the refused write left nothing in the queue.
  EXPECT_EQ(received, accepted);
  CloseHandle(h);
  ::close(server);
  ::close(listener);
}

TEST_F(PipeFolder, AReaderThatWentAwayGivesABrokenPipe) {
  int listener = platform::ListenNamedPipe("Gone");
  ASSERT_GE(listener, 0);
  HANDLE h = Open("Gone");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::close(Accept(listener));
  // The server's end is already closed while the listener stays open, so the failure comes from
  // this connection and not from a missing server.
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(h);
  ::close(listener);
}

TEST_F(PipeFolder, ReadsTakeOneMessageAndSayWhenItWasLonger) {
  int listener = platform::ListenNamedPipe("Duplex");
  ASSERT_GE(listener, 0);
  HANDLE h = Open("Duplex", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int server = Accept(listener);
  ASSERT_EQ(::send(server, "abcdef", 6, 0), 6);
  ASSERT_EQ(::send(server, "xy", 2, 0), 2);
  char buf[4] = {};
  DWORD got = 0;
  // Six bytes into a buffer of four: "abcd" is delivered, "ef" is dropped, and the following read
  // gets "xy" whole.
  EXPECT_FALSE(ReadFile(h, buf, 4, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Manual-reset and initially unsignalled, so the zero-length wait below succeeds only if the
  // read set it.
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  EXPECT_TRUE(ReadFile(h, buf, 4, &got, &ov));
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(std::string(buf, 2), "xy");
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  ::close(server);
  // With both messages consumed and the peer closed, the read ends at once instead of waiting.
  EXPECT_FALSE(ReadFile(h, buf, 4, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(ev);
  CloseHandle(h);
  ::close(listener);
}

TEST_F(PipeFolder, WaitNamedPipeSeesAServerOrTimesOut) {
  // At this scale the nominal 1000 ms last about 10 ms of real time.
  platform::SetTimeScale(0.01);
  EXPECT_FALSE(WaitNamedPipeA("\\\\.\\pipe\\Late", 1000));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  // A bad name is refused without waiting, with a different error from the time-out.
  EXPECT_FALSE(WaitNamedPipeA("\\\\.\\pipe\\a/b", 1000));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  int listener = platform::ListenNamedPipe("Late");
  ASSERT_GE(listener, 0);
  // Nobody accepts here; room in the backlog is enough for the probe.
  EXPECT_TRUE(WaitNamedPipeA("\\\\.\\pipe\\Late", 1000));
  // The scale is process-wide, so it is put back for the tests that follow.
  platform::SetTimeScale(1.0);
  ::close(listener);
}

}  // namespace
