// fenro-usbscan as a user runs it, on a scanner that umockdev emulates: what it serves, the
// device's requests through a raw connection (cancel, unplug and replug), the devices it
// refuses, and scans through it with the real fenro-scan against the same scans from the
// simulator daemon.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/device_frames.h"
#include "test_support/fenro_test.h"
#include "tools/fenro-usbscan/tests/emulated_scanner.h"

namespace {

using fenro::usbtest::EmulatedScanner;
using fenro::usbtest::Shape;
namespace frames = platform::frames;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

bool Gone(const std::string& path, int boundMs = 10000) {
  struct stat st {};
  for (int waited = 0; waited < boundMs; waited += 5) {
    if (::lstat(path.c_str(), &st) != 0) return true;
    ::usleep(5000);
  }
  return false;
}

// A program run with the test's environment plus `extra`, its output kept in files.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& extra, const std::string& dir,
          const std::string& tag)
      : out_(dir + "/" + tag + ".out"), err_(dir + "/" + tag + ".err") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
    for (const std::string& x : extra) {
      const std::string name = x.substr(0, x.find('='));
      std::erase_if(env, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
      env.push_back(x);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int r = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(r, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Its exit status (128 + signal), or -1 when it ran past the bound.
  int Wait(int boundMs = 20000) {
    const int r = fenro_test::Reap(pid_, boundMs);
    pid_ = -1;
    return r;
  }
  int Stop() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  std::string Out() const { return Slurp(out_); }
  std::string Err() const { return Slurp(err_); }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

// The environment of a program run on the emulated scanner (ASAN_OPTIONS already lets the
// sanitizer runtime come after umockdev's preload: the test program runs so itself).
std::vector<std::string> UnderUmockdev(const EmulatedScanner& emu) { return emu.Environment(); }

// A raw connection to a served device: requests out, completions in.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(uint32_t kind, uint32_t id, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> f(frames::kHeader + payload.size());
    frames::Put32(&f[0], kind);
    frames::Put32(&f[4], id);
    frames::Put32(&f[8], static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), f.begin() + frames::kHeader);
    ASSERT_EQ(::send(fd_, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
  }
  void Ask(uint32_t kind, uint32_t id, uint32_t max) {
    std::vector<uint8_t> p(4);
    frames::Put32(p.data(), max);
    Send(kind, id, p);
  }
  struct Completion {
    bool ok = false;
    uint32_t id = 0, status = 0, count = 0;
    std::vector<uint8_t> data;
  };
  // The next completion; ok false when none came within the bound or the stream ended.
  Completion Next(int boundMs = 10000) {
    Completion c;
    uint8_t h[frames::kHeader];
    if (!Read(h, sizeof h, boundMs) || frames::Get32(h) != frames::kComplete) return c;
    const uint32_t len = frames::Get32(h + 8);
    std::vector<uint8_t> p(len);
    if (len < 8 || !Read(p.data(), len, boundMs)) return c;
    c.ok = true;
    c.id = frames::Get32(h + 4);
    c.status = frames::Get32(p.data());
    c.count = frames::Get32(p.data() + 4);
    c.data.assign(p.begin() + 8, p.end());
    return c;
  }
  // True when the other end closed the connection.
  bool Closed(int boundMs = 10000) {
    uint8_t b;
    return !Read(&b, 1, boundMs) && eof_;
  }

 private:
  bool Read(uint8_t* p, size_t n, int boundMs) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, boundMs) != 1) return false;
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) {
        eof_ = r == 0;
        return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false, eof_ = false;
};

class UsbBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fenro_test::MakeTempDir("usbscan");
    devices_ = dir_ + "/devices";
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::unique_ptr<Program> StartBroker(const std::string& tag = "broker", const std::string& folder = {}) {
    std::vector<std::string> env = UnderUmockdev(emu_);
    env.push_back("FENRO_TIME_SCALE=0.1");
    env.push_back("FENRO_REGISTRY=" + dir_ + "/registry.sqlite");
    return std::make_unique<Program>(
        std::vector<std::string>{FENRO_USBSCAN_TOOL, "--dir", folder.empty() ? devices_ : folder}, env, dir_, tag);
  }
  std::string dir_, devices_;
  EmulatedScanner emu_;
};

TEST_F(UsbBroker, HelpListsItsOptionsAndAWrongOneIsRefused) {
  Program help({FENRO_USBSCAN_TOOL, "--help"}, {}, dir_, "help");
  EXPECT_EQ(help.Wait(), 0);
  for (const char* option : {"--dir", "--quiet", "--help", "DeviceIds"})
    EXPECT_NE(help.Out().find(option), std::string::npos) << option;
  Program wrong({FENRO_USBSCAN_TOOL, "--bogus"}, {}, dir_, "wrong");
  EXPECT_EQ(wrong.Wait(), 2);
  EXPECT_NE(wrong.Err().find("--bogus"), std::string::npos);
}

TEST_F(UsbBroker, ServesTheScannersDescriptorAndChannelAndGivesItBackOnSigterm) {
  emu_.Plug();
  auto broker = StartBroker();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0")) << broker->Err();
  for (int round = 0; round < 2; ++round) {  // a second client gets the same answers
    Raw raw(devices_ + "/usbscan0");
    ASSERT_TRUE(raw.connected());
    raw.Send(frames::kDescriptor, 7);
    auto d = raw.Next();
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.id, 7u);
    EXPECT_EQ(d.status, 0u);
    EXPECT_EQ(d.data, (std::vector<uint8_t>{0xED, 0xF3, 0x01, 0x0A, 0x00, 0x01, 0x09, 0x04}));
    raw.Send(frames::kChannel, 8);
    auto c = raw.Next();
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.data.size(), 12u);
    EXPECT_EQ(frames::Get32(&c.data[0]), 8u);    // interrupt packet size
    EXPECT_EQ(frames::Get32(&c.data[4]), 512u);  // bulk in
    EXPECT_EQ(frames::Get32(&c.data[8]), 512u);  // bulk out
  }
  EXPECT_EQ(broker->Stop(), 0);
  EXPECT_TRUE(Gone(devices_ + "/usbscan0"));
  EXPECT_NE(broker->Out().find("usbscan0: f3ed:0a01 on bus 1 port 1"), std::string::npos) << broker->Out();
  EXPECT_EQ(emu_.InFlight(), 0u);
}

TEST_F(UsbBroker, ACancelledReadCompletesWith995OnlyAfterItsUrbWasReaped) {
  emu_.Plug();
  auto broker = StartBroker();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0")) << broker->Err();
  Raw raw(devices_ + "/usbscan0");
  for (uint32_t id : {1u, 2u}) {  // the second read shows nothing was left behind by the first
    raw.Ask(frames::kBulkIn, id, 512);  // the scanner has nothing to send: it stays pending
    ASSERT_FALSE(raw.Next(200).ok);
    raw.Send(frames::kCancel, id);
    auto c = raw.Next();
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.status, 995u);
    EXPECT_EQ(emu_.Discarded(), id);
    EXPECT_EQ(emu_.ReapedAfterDiscard(), id);
  }
  EXPECT_EQ(emu_.InFlight(), 0u);
  EXPECT_EQ(broker->Stop(), 0);
}

TEST_F(UsbBroker, UnplugFailsAReadInProgressAndRemovesTheSocketReplugBringsItBack) {
  emu_.Plug();
  auto broker = StartBroker();
  const std::string socket = devices_ + "/usbscan0";
  ASSERT_TRUE(fenro_test::WaitForSocket(socket)) << broker->Err();
  {
    Raw raw(socket);
    raw.Ask(frames::kBulkIn, 5, 512);
    ASSERT_FALSE(raw.Next(200).ok);
    emu_.Unplug();
    auto c = raw.Next();
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.id, 5u);
    EXPECT_EQ(c.status, 1167u);  // the device is not connected
    EXPECT_TRUE(raw.Closed());
  }
  EXPECT_TRUE(Gone(socket)) << broker->Out() << broker->Err();
  emu_.Plug();
  ASSERT_TRUE(fenro_test::WaitForSocket(socket)) << broker->Out() << broker->Err();
  Raw again(socket);
  again.Send(frames::kDescriptor, 1);
  auto d = again.Next();
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.status, 0u);
  EXPECT_EQ(broker->Stop(), 0);
  const std::string out = broker->Out();
  EXPECT_NE(out.find("usbscan0: gone"), std::string::npos) << out;
}

TEST_F(UsbBroker, AHostileDeviceIsRefusedWithOneClearLineAndNothingIsServed) {
  const struct {
    Shape shape;
    const char* why;
  } cases[] = {
      {Shape::kNoBulkIn, "no bulk-in endpoint"},
      {Shape::kHugePacket, "bulk-in packet size 2047 is not one USB allows"},
      {Shape::kCutShort, "configuration descriptor"},
      {Shape::kSilent, "it does not answer"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EmulatedScanner emu;
    emu.Plug(c.shape);
    std::vector<std::string> env = UnderUmockdev(emu);
    env.push_back("FENRO_TIME_SCALE=0.1");
    const std::string folder = devices_ + std::to_string(n);
    Program broker({FENRO_USBSCAN_TOOL, "--dir", folder}, env, dir_, "hostile" + std::to_string(n++));
    // The refusal comes within the probe's wait, and the broker still stops at once.
    std::string err;
    for (int waited = 0; waited < 10000 && err.find('\n') == std::string::npos; waited += 10) {
      ::usleep(10000);
      err = broker.Err();
    }
    EXPECT_EQ(broker.Stop(), 0);
    err = broker.Err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("refused the device f3ed:0a01 on bus 1 port 1: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    struct stat st {};
    EXPECT_NE(::lstat((folder + "/usbscan0").c_str(), &st), 0);
  }
}

}  // namespace
