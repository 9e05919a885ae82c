// fenro-usbscan as a user runs it, on a scanner that umockdev emulates: what it serves, the
// device's requests through a raw connection (cancel, unplug and replug), the devices it
// refuses, and scans through it with the real fenro-scan against the same scans from the
// simulator daemon.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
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

#include <dirent.h>

#include <map>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "device_control/device_ids.h"
#include "platform/device_frames.h"
#include "platform/registry.h"
#include "platform/usbscan/broker.h"
#include "simulator/image_stream.h"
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

// A broker's errors but the note a broker run as root gives where the machine has no
// scanner group.
std::string Refusals(const std::string& err) {
  std::istringstream in(err);
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line.find(": no scanner group: ") == std::string::npos) kept += line + "\n";
  return kept;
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
  pid_t pid() const { return pid_; }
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
  int fd() const { return fd_; }
  // Takes no more replies: the broker's next send to it fails.
  void StopReading() { ::shutdown(fd_, SHUT_RD); }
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
    const std::string cmd = "rm -rf '" + dir_ + "'" + (top_.empty() ? "" : " '" + top_ + "'");
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::unique_ptr<Program> StartBroker(const std::string& tag = "broker", const std::string& folder = {}) {
    std::vector<std::string> env = UnderUmockdev(emu_);
    // The transport's own waits: a loaded machine may take a while to answer the first request.
    env.push_back("FENRO_TIME_SCALE=1");
    env.push_back("FENRO_REGISTRY=" + dir_ + "/registry.sqlite");
    return std::make_unique<Program>(
        std::vector<std::string>{FENRO_USBSCAN_TOOL, "--dir", folder.empty() ? devices_ : folder}, env, dir_, tag);
  }
  // The broker on the emulated scanner in a system folder, under a folder everyone may pass
  // through as /run is (removed at the end); the path of its socket.
  std::string ServeInSystemFolder(std::unique_ptr<Program>* broker) {
    std::string top = "/tmp/fenro-system-XXXXXX";
    if (::mkdtemp(top.data()) == nullptr) return {};
    top_ = top;
    ::chmod(top_.c_str(), 0755);
    emu_.Plug();
    *broker = StartBroker("system", top_ + "/run");
    return top_ + "/run/usbscan0";
  }
  std::string dir_, devices_, top_;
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

// The product identifier the device served as `name` reports.
uint16_t ProductOf(const std::string& socket) {
  Raw raw(socket);
  raw.Send(frames::kDescriptor, 1);
  const auto d = raw.Next();
  return d.ok && d.data.size() == 8 ? static_cast<uint16_t>(d.data[2] | (d.data[3] << 8)) : 0;
}

TEST_F(UsbBroker, ScannersAreNamedInPortOrderAndAReturningOneTakesTheLowestFreeName) {
  EmulatedScanner second(emu_, 2);
  second.Plug(Shape::kScanner, 0x0A02);  // attached first, on the later port
  emu_.Plug();
  auto broker = StartBroker();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan1")) << broker->Err();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0")) << broker->Err();
  EXPECT_EQ(ProductOf(devices_ + "/usbscan0"), 0x0A01);  // port 1
  EXPECT_EQ(ProductOf(devices_ + "/usbscan1"), 0x0A02);  // port 2
  emu_.Unplug();
  EXPECT_TRUE(Gone(devices_ + "/usbscan0"));
  EXPECT_EQ(ProductOf(devices_ + "/usbscan1"), 0x0A02);
  emu_.Plug();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0")) << broker->Err();
  EXPECT_EQ(ProductOf(devices_ + "/usbscan0"), 0x0A01);
  EXPECT_EQ(broker->Stop(), 0);
}

TEST_F(UsbBroker, AKernelDriverBoundToTheScannerIsDetachedWhileServedAndGivenItBackAtTheEnd) {
  emu_.BindKernelDriver("stillimage");
  emu_.Plug();
  auto broker = StartBroker();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0")) << broker->Err();
  EXPECT_EQ(emu_.KernelDriver(), "");
  EXPECT_EQ(broker->Stop(), 0);
  EXPECT_EQ(emu_.KernelDriver(), "stillimage");
}

TEST_F(UsbBroker, ACancelledReadOrInterruptWaitCompletesWith995OnlyAfterItsUrbWasReaped) {
  emu_.Plug();
  auto broker = StartBroker();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0")) << broker->Err();
  Raw raw(devices_ + "/usbscan0");
  // The scanner has nothing to send and no button pressed: each request stays pending.
  // The second of each kind shows that nothing was left behind by the first.
  const struct {
    uint32_t kind, max;
  } requests[] = {{frames::kBulkIn, 512}, {frames::kBulkIn, 512}, {frames::kEventWait, 8}, {frames::kEventWait, 8}};
  uint32_t id = 0;
  for (const auto& r : requests) {
    SCOPED_TRACE(r.kind);
    raw.Ask(r.kind, ++id, r.max);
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

TEST_F(UsbBroker, AStallFailsThatRequestAndTheEndpointIsClearedBeforeTheNext) {
  emu_.Plug();
  auto broker = StartBroker();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0")) << broker->Err();
  Raw raw(devices_ + "/usbscan0");
  const struct {
    uint32_t kind;
    uint8_t endpoint;
  } cases[] = {{frames::kBulkIn, 0x81}, {frames::kEventWait, 0x83}};
  uint32_t id = 0;
  unsigned cleared = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    emu_.Stall(c.endpoint);
    raw.Ask(c.kind, ++id, 512);
    const auto failed = raw.Next();
    ASSERT_TRUE(failed.ok);
    EXPECT_EQ(failed.id, id);
    EXPECT_NE(failed.status, 0u);
    EXPECT_NE(failed.status, 1167u);
    EXPECT_EQ(emu_.ClearedHalts(), ++cleared);
    // The next one reaches the scanner, which has nothing to send: it stays pending.
    raw.Ask(c.kind, ++id, 512);
    EXPECT_FALSE(raw.Next(200).ok);
    raw.Send(frames::kCancel, id);
    const auto cancelled = raw.Next();
    ASSERT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.id, id);
    EXPECT_EQ(cancelled.status, 995u);
  }
  EXPECT_EQ(broker->Stop(), 0);
}

TEST_F(UsbBroker, AClientSendingAMalformedRequestIsPutOutAndTheOthersStayServed) {
  emu_.Plug();
  auto broker = StartBroker();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0")) << broker->Err();
  Raw good(devices_ + "/usbscan0");
  const std::vector<std::vector<uint8_t>> bad = {
      {},            // an unknown kind
      {1, 2, 3},     // a descriptor request with a payload
  };
  const uint32_t kinds[] = {0x55, frames::kDescriptor};
  for (size_t i = 0; i < bad.size(); ++i) {
    Raw raw(devices_ + "/usbscan0");
    raw.Send(kinds[i], 1, bad[i]);
    EXPECT_TRUE(raw.Closed()) << i;
  }
  // The well-behaved client is still answered.
  good.Send(frames::kDescriptor, 9);
  auto d = good.Next();
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.status, 0u);
  EXPECT_EQ(broker->Stop(), 0);
  const std::string out = broker->Out() + broker->Err();
  size_t count = 0;
  for (size_t p = 0; (p = out.find("dropped a client that sent a malformed request", p)) != std::string::npos; ++p)
    ++count;
  EXPECT_EQ(count, 2u) << out;
}

TEST_F(UsbBroker, AClientReusingTheIdOfARequestInFlightIsPutOutAndNothingOfItReachesAnother) {
  emu_.Plug();
  auto broker = StartBroker();
  const std::string socket = devices_ + "/usbscan0";
  ASSERT_TRUE(fenro_test::WaitForSocket(socket)) << broker->Err();
  // The scanner has nothing to send and no button pressed: the first request stays in flight.
  const struct {
    uint32_t first, second;
  } cases[] = {{frames::kBulkIn, frames::kBulkIn}, {frames::kBulkIn, frames::kEventWait},
               {frames::kEventWait, frames::kEventWait}, {frames::kEventWait, frames::kBulkIn}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    {
      Raw reuser(socket);
      reuser.Ask(c.first, 5, 512);
      reuser.Ask(c.second, 5, 512);
      EXPECT_TRUE(reuser.Closed());
    }
    // The next client, which may get the same place in memory, hears only of its own.
    Raw next(socket);
    next.Send(frames::kDescriptor, 1);
    const auto d = next.Next();
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.id, 1u);
    next.Ask(frames::kBulkIn, 2, 512);
    next.Send(frames::kCancel, 2);
    const auto x = next.Next();
    ASSERT_TRUE(x.ok);
    EXPECT_EQ(x.id, 2u);
    EXPECT_EQ(x.status, 995u);
    EXPECT_FALSE(next.Next(100).ok);
  }
  EXPECT_EQ(broker->Stop(), 0) << broker->Err();  // under ASan: no use after free
  EXPECT_EQ(emu_.InFlight(), 0u);
  const std::string err = broker->Out() + broker->Err();
  size_t count = 0;
  for (size_t p = 0; (p = err.find("dropped a client that reused the id of a request in flight", p)) != std::string::npos; ++p)
    ++count;
  EXPECT_EQ(count, 4u) << err;
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
}

// The broker run in this process, for what its command line does not set.
class InProcess {
 public:
  explicit InProcess(const platform::usbscan::BrokerOptions& opt,
                     std::unique_ptr<platform::usbscan::UsbContext> usb = nullptr)
      : broker_(opt, std::move(usb)) {
    std::string error;
    started_ = broker_.Start(&error) && ::pipe(stop_) == 0;
    if (started_) run_ = std::thread([this] { broker_.Run(stop_[0]); });
  }
  ~InProcess() {
    if (!started_) return;
    EXPECT_EQ(::write(stop_[1], "x", 1), 1);
    run_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  bool started() const { return started_; }

 private:
  platform::usbscan::Broker broker_;
  bool started_ = false;
  int stop_[2] = {-1, -1};
  std::thread run_;
};

TEST_F(UsbBroker, AClientHoldingMoreThanItsShareWaitsUntilItsTransfersComeBack) {
  emu_.Plug();
  platform::usbscan::BrokerOptions opt;
  opt.dir = devices_;
  opt.ids = {{fenro_ids::kVendorId, fenro_ids::kProductId1}};
  opt.clientBytes = 40 << 10;  // two reads of 16 KiB and what comes with them
  InProcess broker(opt);
  ASSERT_TRUE(broker.started());
  const std::string socket = devices_ + "/usbscan0";
  ASSERT_TRUE(fenro_test::WaitForSocket(socket));
  // Four reads at once, which the scanner holds (it has nothing to send): the third takes
  // the client past its share, so the fourth stays unread.
  Raw greedy(socket);
  std::vector<uint8_t> asks;
  for (uint32_t id = 1; id <= 4; ++id) {
    uint8_t f[frames::kHeader + 4];
    frames::Put32(f, frames::kBulkIn);
    frames::Put32(f + 4, id);
    frames::Put32(f + 8, 4);
    frames::Put32(f + 12, 16 << 10);
    asks.insert(asks.end(), f, f + sizeof f);
  }
  ASSERT_EQ(::send(greedy.fd(), asks.data(), asks.size(), MSG_NOSIGNAL), static_cast<ssize_t>(asks.size()));
  for (int waited = 0; emu_.InFlight() < 3 && waited < 10000; waited += 5) ::usleep(5000);
  Raw other(socket);  // others are served meanwhile
  other.Send(frames::kDescriptor, 1);
  EXPECT_TRUE(other.Next().ok);
  for (int waited = 0; waited < 200; waited += 5) {
    ASSERT_EQ(emu_.InFlight(), 3u);
    ::usleep(5000);
  }
  // Once its transfers are back (failed by the unplug), the fourth is taken too.
  emu_.Unplug();
  std::set<uint32_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto c = greedy.Next();
    ASSERT_TRUE(c.ok) << i;
    EXPECT_EQ(c.status, 1167u);
    ids.insert(c.id);
  }
  EXPECT_EQ(ids, (std::set<uint32_t>{1, 2, 3, 4}));
}

// What the broker's resident memory is measured in: under the thread sanitizer each byte it
// touches comes with shadow memory of its own, three bytes' worth.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FENRO_UNDER_TSAN 1
#endif
#endif
#if defined(FENRO_UNDER_TSAN) || defined(__SANITIZE_THREAD__)
constexpr size_t kResidentPerByte = 4;
#else
constexpr size_t kResidentPerByte = 1;
#endif

// A process's resident memory, in bytes.
size_t Resident(pid_t pid) {
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

TEST_F(UsbBroker, SixClientsThatNeverReadGrowTheBrokerByNoMoreThanItsBudget) {
  // Two scanners that take no data: every write stays in the broker, or in the client.
  EmulatedScanner second(emu_, 2);
  for (EmulatedScanner* e : {&emu_, &second}) {
    e->Plug();
    e->HoldBulkOut();
  }
  auto broker = StartBroker();
  const std::string sockets[] = {devices_ + "/usbscan0", devices_ + "/usbscan1"};
  for (const std::string& socket : sockets) {
    ASSERT_TRUE(fenro_test::WaitForSocket(socket)) << broker->Err();
    Raw first(socket);
    first.Send(frames::kDescriptor, 1);
    ASSERT_TRUE(first.Next().ok);
  }
  const size_t before = Resident(broker->pid());
  ASSERT_GT(before, 0u);
  // Each client writes three of the largest transfers and reads nothing, for as long as
  // the broker takes its bytes.
  constexpr size_t kLargest = frames::kMaxPayload;
  std::vector<uint8_t> frame(frames::kHeader + kLargest, 0x5A);
  frames::Put32(&frame[0], frames::kBulkOut);
  frames::Put32(&frame[8], kLargest);
  std::vector<std::unique_ptr<Raw>> clients;
  std::vector<size_t> sent(6, 0);
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<Raw>(sockets[i % 2]));
  size_t peak = before;
  for (;;) {
    std::vector<pollfd> fds;
    for (int i = 0; i < 6; ++i)
      if (sent[i] < 3 * frame.size()) fds.push_back({clients[i]->fd(), POLLOUT, 0});
    // Done once nobody's bytes are taken for half a second (or all are).
    if (fds.empty() || ::poll(fds.data(), fds.size(), 500) <= 0) break;
    for (int i = 0; i < 6; ++i) {
      if (sent[i] >= 3 * frame.size()) continue;
      const size_t at = sent[i] % frame.size();
      if (at == 0) frames::Put32(&frame[4], static_cast<uint32_t>(sent[i] / frame.size() + 1));
      const ssize_t n = ::send(clients[i]->fd(), frame.data() + at, frame.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent[i] += static_cast<size_t>(n);
    }
    peak = std::max(peak, Resident(broker->pid()));
  }
  peak = std::max(peak, Resident(broker->pid()));
  size_t total = 0;
  for (size_t s : sent) total += s;
  EXPECT_GT(total, size_t{192} << 20);  // enough to fill the budget
  EXPECT_LE(peak - before, kResidentPerByte * (size_t{264} << 20)) << "grew by " << ((peak - before) >> 20) << " MiB";
  clients.clear();
  EXPECT_EQ(broker->Stop(), 0) << broker->Err();
}

TEST_F(UsbBroker, AClientHoldingAllItMayLeavesTheOthersOfItsScannerRoom) {
  emu_.Plug();
  emu_.HoldBulkOut();  // the scanner takes no data: what the client writes stays held
  auto broker = StartBroker();
  const std::string socket = devices_ + "/usbscan0";
  ASSERT_TRUE(fenro_test::WaitForSocket(socket)) << broker->Err();
  Raw greedy(socket);
  std::vector<uint8_t> frame(frames::kHeader + frames::kMaxPayload, 0x5A);
  frames::Put32(&frame[0], frames::kBulkOut);
  frames::Put32(&frame[8], frames::kMaxPayload);
  size_t sent = 0;
  for (;;) {
    pollfd p{greedy.fd(), POLLOUT, 0};
    if (sent >= 3 * frame.size() || ::poll(&p, 1, 500) <= 0) break;
    const size_t at = sent % frame.size();
    if (at == 0) frames::Put32(&frame[4], static_cast<uint32_t>(sent / frame.size() + 1));
    const ssize_t n = ::send(greedy.fd(), frame.data() + at, frame.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
  }
  EXPECT_GT(sent, size_t{128} << 20);  // two of the largest transfers taken, the third waits
  Raw other(socket);
  other.Send(frames::kDescriptor, 1);
  const auto d = other.Next();
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.status, 0u);
  EXPECT_EQ(broker->Stop(), 0);
}

// The USB library for a broker run in this process, counting the broker's passes through
// its loop. The loop is kept off the library's descriptors, since the emulated node is a
// socket, always ready: the device is needed only to be served, which needs no events.
class CountingUsb : public platform::usbscan::UsbContext {
 public:
  CountingUsb() {
    int error = 0;
    real_ = platform::usbscan::OpenLibusb(&error);
  }
  bool ok() const { return real_ != nullptr; }
  int passes() const { return passes_; }
  int Devices(std::vector<platform::usbscan::UsbDevicePtr>* out) override { return real_->Devices(out); }
  bool HasHotplug() override { return real_->HasHotplug(); }
  int WatchHotplug(bool enumerate,
                   std::function<void(const platform::usbscan::UsbDevicePtr&, bool)> event) override {
    return real_->WatchHotplug(enumerate, std::move(event));
  }
  std::vector<pollfd> PollFds() override {
    ++passes_;
    return {};
  }
  int NextTimeoutMs() override { return -1; }
  void HandleEvents(int timeoutMs) override { real_->HandleEvents(timeoutMs); }

 private:
  std::unique_ptr<platform::usbscan::UsbContext> real_;
  std::atomic<int> passes_{0};
};

// A connection made within about a second (the broker may have to take others off its
// queue first), or -1.
int ConnectSoon(int fd, const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  for (int tries = 0; tries < 100; ++tries) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (errno != EAGAIN) return -1;
    ::usleep(10000);
  }
  return -1;
}

TEST_F(UsbBroker, ThousandsOfIdleConnectionsNeitherSpinTheLoopNorKeepANewClientOutOnceOneEnds) {
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  const rlimit saved = nofile;
  nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
  if (nofile.rlim_cur < 2400) GTEST_SKIP() << "this process may not hold the connections";
  emu_.Plug();
  // With the descriptors it needs, the broker puts out a user's connections past its
  // limit; with 40 descriptors left (this process holds the clients' ends too), it puts
  // out those it has no descriptor for.
  const struct {
    const char* name;
    size_t spare;  // descriptors left for the broker once the clients' ends are made, or 0
  } cases[] = {{"the descriptors it needs", 0}, {"40 descriptors", 40}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    std::mutex logMu;
    platform::usbscan::BrokerOptions opt;
    opt.dir = devices_ + std::to_string(n++);
    opt.ids = {{fenro_ids::kVendorId, fenro_ids::kProductId1}};
    opt.log = [&](const std::string& line) {
      std::lock_guard<std::mutex> g(logMu);
      log.push_back(line);
    };
    auto usb = std::make_unique<CountingUsb>();
    ASSERT_TRUE(usb->ok());
    CountingUsb* counting = usb.get();
    std::vector<int> fds;
    {
      InProcess broker(opt, std::move(usb));
      ASSERT_TRUE(broker.started());
      const std::string socket = opt.dir + "/usbscan0";
      ASSERT_TRUE(fenro_test::WaitForSocket(socket));
      for (int i = 0; i < 1100; ++i) fds.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(std::min(probe, *std::min_element(fds.begin(), fds.end())), 0);
      if (c.spare > 0) {
        rlimit tight = nofile;
        tight.rlim_cur = static_cast<rlim_t>(std::max(probe, *std::max_element(fds.begin(), fds.end())) + 1 + c.spare);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
      }
      size_t connected = 0;
      for (int fd : fds) connected += ConnectSoon(fd, socket) >= 0;
      EXPECT_EQ(connected, fds.size());
      {
        // One more, put out too: the broker has come to it, so to all before it.
        ASSERT_EQ(ConnectSoon(probe, socket), probe);
        pollfd p{probe, POLLIN, 0};
        char b;
        EXPECT_TRUE(::poll(&p, 1, 10000) == 1 && ::recv(probe, &b, 1, 0) == 0);
        ::close(probe);
      }
      // Those let in stay; the others are put out at once.
      std::vector<int> kept;
      for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) kept.push_back(fd);
      }
      EXPECT_GE(kept.size(), 1u);
      EXPECT_LE(kept.size(), c.spare > 0 ? c.spare : 64u);
      // Every connection it can take is held: the broker waits rather than spins.
      const int before = counting->passes();
      ::usleep(500000);
      EXPECT_LT(counting->passes() - before, 20);
      // One ends: a new client gets in and is answered.
      ASSERT_FALSE(kept.empty());
      ::close(kept.back());
      std::replace(fds.begin(), fds.end(), kept.back(), -1);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
      {
        Raw fresh(socket);
        ASSERT_TRUE(fresh.connected());
        fresh.Send(frames::kDescriptor, 1);
        EXPECT_TRUE(fresh.Next().ok);
      }
      for (int& fd : fds)
        if (fd >= 0) ::close(fd);
    }
    // Said once, not for each client put out.
    std::vector<std::string> refusals;
    for (const std::string& line : log)
      if (line.find("refused a client") != std::string::npos) refusals.push_back(line);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find(c.spare > 0 ? "refused a client: no descriptor left"
                                           : "refused a client (uid 0): this user has 64 connections already"),
              std::string::npos)
        << refusals[0];
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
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
    // A client with many interrupt waits that stopped taking replies: the broker finds it
    // gone while it tells the waiters of the unplug.
    Raw deaf(socket);
    for (uint32_t id = 1; id <= 100; ++id) deaf.Ask(frames::kEventWait, id, 8);
    deaf.Send(frames::kDescriptor, 101);
    ASSERT_TRUE(deaf.Next().ok);
    deaf.StopReading();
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
      {Shape::kSlow, "it does not answer"},  // each request in time, not all of them
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EmulatedScanner emu;
    emu.Plug(c.shape);
    std::vector<std::string> env = UnderUmockdev(emu);
    // Only the silent and the slow device wait out the probe: a tenth of it, 100 ms.
    const bool waits = c.shape == Shape::kSilent || c.shape == Shape::kSlow;
    env.push_back(waits ? "FENRO_TIME_SCALE=0.1" : "FENRO_TIME_SCALE=1");
    const std::string folder = devices_ + std::to_string(n);
    Program broker({FENRO_USBSCAN_TOOL, "--dir", folder}, env, dir_, "hostile" + std::to_string(n++));
    // The refusal comes within the probe's wait, and the broker still stops at once.
    std::string err;
    for (int waited = 0; waited < 10000 && err.find('\n') == std::string::npos; waited += 10) {
      ::usleep(10000);
      err = Refusals(broker.Err());
    }
    EXPECT_EQ(broker.Stop(), 0);
    err = Refusals(broker.Err());
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("refused the device f3ed:0a01 on bus 1 port 1: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    struct stat st {};
    EXPECT_NE(::lstat((folder + "/usbscan0").c_str(), &st), 0);
  }
}

// How a process of another user fares on a socket: it cannot connect, or it is let in and
// put out again unanswered, or it gets its answer.
enum class Fate { kNoConnection, kPutOut, kAnswered, kBroken };

// As uid 65534 with primary group `gid` and the supplementary `groups`.
Fate AsNobody(const std::string& path, gid_t gid = 65534, const std::vector<gid_t>& groups = {}) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  uint8_t request[frames::kHeader] = {};
  frames::Put32(request, frames::kDescriptor);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(errno == EACCES ? 0 : 3);
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) ::_exit(1);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) ::_exit(3);
    uint8_t b[64];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    ::_exit(n <= 0 ? 1 : 2);
  }
  const int r = fenro_test::Reap(pid, 15000);
  return r == 0 ? Fate::kNoConnection : r == 1 ? Fate::kPutOut : r == 2 ? Fate::kAnswered : Fate::kBroken;
}

TEST_F(UsbBroker, ASystemSocketRefusesAClientOutsideTheScannerGroupByItsRightsAndByItsCredentials) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root serves a system folder";
  std::unique_ptr<Program> broker;
  const std::string socket = ServeInSystemFolder(&broker);
  ASSERT_TRUE(broker && fenro_test::WaitForSocket(socket)) << (broker ? broker->Err() : "");
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);  // nothing for others
  EXPECT_EQ(AsNobody(socket), Fate::kNoConnection);
  {
    // fenro-scan run by that user says why it cannot have the scanner.
    const std::string home = top_ + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
    const std::vector<std::string> env = {"HOME=" + home, "FENRO_REGISTRY=" + home + "/registry.sqlite",
                                          "FENRO_GLOBAL_DIR=" + home + "/global", "FENRO_DEVICE_DIR=" + home + "/devices",
                                          "FENRO_SYSTEM_DEVICE_DIR=" + top_ + "/run", "ASAN_OPTIONS=detect_leaks=0"};
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    auto run = [&](const std::vector<std::string>& args, const std::string& tag) {
      std::vector<std::string> argv = asNobody;
      argv.insert(argv.end(), args.begin(), args.end());
      return std::make_unique<Program>(argv, env, dir_, tag);
    };
    auto reg = run({FENRO_SCAN_TOOL, "--register", FENRO_SCANIF_LIBRARY}, "nobody-register");
    ASSERT_EQ(reg->Wait(), 0) << reg->Err();
    auto scan = run({FENRO_SCAN_TOOL, "--quiet", "--output", home + "/scans"}, "nobody-scan");
    EXPECT_EQ(scan->Wait(), 1);
    EXPECT_NE(scan->Err().find("this user may not use it"), std::string::npos) << scan->Err();
  }
  // With the socket's rights opened by hand, the broker's own check still puts the client out.
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  EXPECT_EQ(AsNobody(socket), Fate::kPutOut);
  // Root gets in.
  Raw raw(socket);
  raw.Send(frames::kDescriptor, 1);
  EXPECT_TRUE(raw.Next().ok);
  EXPECT_EQ(broker->Stop(), 0);
  EXPECT_NE(broker->Err().find("usbscan0: refused a client (uid 65534)"), std::string::npos) << broker->Err();
}

// The `scanner` group: the machine's, else one that this process and its children alone see,
// through a copy of /etc/group mounted over it in a mount namespace of their own.
std::optional<gid_t> ScannerGroup(const std::string& dir) {
  if (const group* g = ::getgrnam("scanner")) return g->gr_gid;
  const std::string copy = dir + "/group";
  std::string groups = Slurp("/etc/group");
  if (!groups.empty() && groups.back() != '\n') groups += '\n';
  std::ofstream(copy) << groups << "scanner:x:4242:\n";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
    return std::nullopt;
  return 4242;
}

TEST_F(UsbBroker, ASystemSocketLetsInTheScannerGroupByItsPrimaryOrASupplementaryGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root serves a system folder";
  const auto scanner = ScannerGroup(dir_);
  if (!scanner) GTEST_SKIP() << "no scanner group, and none can be made for the test";
  std::unique_ptr<Program> broker;
  const std::string socket = ServeInSystemFolder(&broker);
  ASSERT_TRUE(broker && fenro_test::WaitForSocket(socket)) << (broker ? broker->Err() : "");
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, *scanner);
  EXPECT_EQ(AsNobody(socket, *scanner), Fate::kAnswered);
  EXPECT_EQ(AsNobody(socket, 65534, {100, *scanner}), Fate::kAnswered);
  EXPECT_EQ(AsNobody(socket, 65534, {100}), Fate::kNoConnection);
  EXPECT_EQ(broker->Stop(), 0);
  EXPECT_EQ(broker->Err().find("refused"), std::string::npos) << broker->Err();
}

TEST_F(UsbBroker, WithoutAScannerGroupASystemFolderIsSaidOnceToBeForRootOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root serves a system folder";
  if (::getgrnam("scanner") != nullptr) {
    // The machine's groups without it, for this process and its children alone.
    std::istringstream all(Slurp("/etc/group"));
    std::ofstream copy(dir_ + "/group-none");
    for (std::string line; std::getline(all, line);)
      if (line.rfind("scanner:", 0) != 0) copy << line << "\n";
    copy.close();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no mount namespace for the test: " << std::strerror(errno);
    ::umount2("/etc/group", MNT_DETACH);  // one a test before put there, if any
    if (::mount((dir_ + "/group-none").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "the scanner group cannot be hidden for the test: " << std::strerror(errno);
  }
  std::unique_ptr<Program> broker;
  const std::string socket = ServeInSystemFolder(&broker);
  ASSERT_TRUE(broker && fenro_test::WaitForSocket(socket)) << (broker ? broker->Err() : "");
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AsNobody(socket), Fate::kNoConnection);
  EXPECT_EQ(broker->Stop(), 0);
  EXPECT_EQ(broker->Err(), "fenro-usbscan: no scanner group: the devices in " + top_ +
                               "/run are refused to everyone but root (groupadd --system scanner, then restart "
                               "the broker)\n");
}

// The files of a folder, by name.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') files[e->d_name] = Slurp(dir + "/" + e->d_name);
    ::closedir(d);
  }
  return files;
}

// fenro-scan as a user runs it, on a device folder of the test's.
class ScanTool : public UsbBroker {
 protected:
  void SetUp() override {
    UsbBroker::SetUp();
    Program reg({FENRO_SCAN_TOOL, "--register", FENRO_SCANIF_LIBRARY}, Env(devices_), dir_, "register");
    ASSERT_EQ(reg.Wait(), 0) << reg.Err();
  }
  std::vector<std::string> Env(const std::string& folder) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"FENRO_REGISTRY=" + dir_ + "/registry.sqlite", "FENRO_GLOBAL_DIR=" + dir_ + "/global",
            "FENRO_DEVICE_DIR=" + folder, "FENRO_SYSTEM_DEVICE_DIR=" + dir_ + "/system", "TMPDIR=" + dir_,
            // The tool's clock at a third of real speed: a loaded machine is slow to build pages.
            "FENRO_TIME_SCALE=3",
            std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0"};
  }
  // Scans with `args` from the device in `folder` into a fresh folder; its files.
  std::map<std::string, std::string> Scan(const std::string& folder, const std::vector<std::string>& args,
                                          const std::string& tag) {
    const std::string out = dir_ + "/" + tag;
    std::vector<std::string> argv = {FENRO_SCAN_TOOL, "--quiet", "--output", out};
    argv.insert(argv.end(), args.begin(), args.end());
    Program scan(argv, Env(folder), dir_, tag);
    EXPECT_EQ(scan.Wait(60000), 0) << tag << ": " << scan.Err();
    return Files(out);
  }
  static std::vector<fenro::sim::Sheet> Sheets(unsigned n) {
    std::vector<fenro::sim::Sheet> sheets(n);
    for (unsigned k = 0; k < n; ++k) {  // as the daemon's --sheets loads them: printed pages
      sheets[k].seed = k + 1;
      sheets[k].document = true;
    }
    return sheets;
  }
};

TEST_F(ScanTool, DuplexJobsRawAndHardwareJpegThroughTheBrokerAreTheDaemonsBytes) {
  const std::string simFolder = dir_ + "/sim";
  Program daemon({FENRO_SIM_TOOL, "--quiet", "--dir", simFolder, "--sheets", "4"}, {}, dir_, "daemon");
  ASSERT_TRUE(fenro_test::WaitForSocket(simFolder + "/usbscan0")) << daemon.Err();
  emu_.engine().Stream().LoadSheets(Sheets(4));
  emu_.Plug();
  auto broker = StartBroker();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0")) << broker->Err();

  // Two sheets each, front and back: the second job starts where the first left the feeder.
  const std::vector<std::string> base = {"--duplex", "--sheets", "2", "--resolution", "100", "--area", "0,0,900,1200"};
  std::vector<std::string> jpeg = base;
  jpeg.insert(jpeg.end(), {"--jpeg", "6"});
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* extension;
  } jobs[] = {{"raw", base, ".ppm"}, {"jpeg", jpeg, ".jpg"}};
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.name);
    const auto expected = Scan(simFolder, job.args, std::string("sim-") + job.name);
    const auto got = Scan(devices_, job.args, std::string("usb-") + job.name);
    ASSERT_EQ(expected.size(), 4u);
    for (const char* page : {"page-001-front", "page-001-back", "page-002-front", "page-002-back"}) {
      const std::string name = std::string(page) + job.extension;
      ASSERT_EQ(expected.count(name), 1u) << name;
      ASSERT_EQ(got.count(name), 1u) << name;
      EXPECT_GT(expected.at(name).size(), 1000u) << name;
      EXPECT_TRUE(expected.at(name) == got.at(name)) << name << ": " << got.at(name).size() << " bytes, not "
                                                     << expected.at(name).size();
    }
    EXPECT_EQ(got.size(), expected.size());
  }
  EXPECT_EQ(broker->Stop(), 0);
  EXPECT_EQ(daemon.Stop(), 0);
}

TEST_F(ScanTool, ADeviceBabblingOnABulkReadFailsThatRequestAndTheNextJobIsServed) {
  emu_.engine().Stream().LoadSheets(Sheets(2));
  emu_.Plug();
  auto broker = StartBroker();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0")) << broker->Err();
  {
    // A read longer than one URB, whose first URB overflows.
    Raw raw(devices_ + "/usbscan0");
    emu_.Babble();
    raw.Ask(frames::kBulkIn, 1, 64 << 10);
    const auto c = raw.Next();
    ASSERT_TRUE(c.ok) << broker->Err();
    EXPECT_EQ(c.id, 1u);
    EXPECT_NE(c.status, 0u);
    EXPECT_NE(c.status, 1167u);  // the device is still there
    EXPECT_EQ(c.count, 0u);
    EXPECT_TRUE(c.data.empty());
    EXPECT_EQ(emu_.InFlight(), 0u);  // nothing of it left in the kernel
  }
  const auto files = Scan(devices_, {"--duplex", "--resolution", "100", "--area", "0,0,600,600"}, "after");
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(broker->Stop(), 0) << broker->Err();
}

// Reads a program's output file until a line starting with `prefix` shows (real time, bounded).
bool WaitForLine(const Program& p, const std::string& prefix, int boundMs = 20000) {
  for (int waited = 0; waited < boundMs; waited += 10) {
    const std::string out = p.Out();
    if (out.rfind(prefix, 0) == 0 || out.find("\n" + prefix) != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

TEST_F(ScanTool, AFrontEndKilledMidJobLeavesTheSharedPipeToTheNextScanInStep) {
  emu_.engine().Stream().LoadSheets(Sheets(6));
  emu_.Plug();
  auto broker = StartBroker();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0")) << broker->Err();
  const std::vector<std::string> args = {"--duplex", "--resolution", "300", "--mode", "grey8", "--area", "0,0,2550,1200"};
  const std::string killed = dir_ + "/killed";
  std::vector<std::string> argv = {FENRO_SCAN_TOOL, "--quiet", "--output", killed};
  argv.insert(argv.end(), args.begin(), args.end());
  auto scan = std::make_unique<Program>(argv, Env(devices_), dir_, "killed");
  // Killed as soon as its first sheet is written, the device still sending the job.
  for (int ms = 0; ms < 20000 && !Files(killed).count("page-001-back.pgm"); ++ms) ::usleep(1000);
  scan.reset();
  ASSERT_EQ(Files(killed).count("page-001-back.pgm"), 1u);
  ASSERT_EQ(Files(killed).count("page-006-back.pgm"), 0u);
  const auto next = Scan(devices_, args, "next");
  EXPECT_GE(next.size(), 2u);
  EXPECT_EQ(broker->Stop(), 0);
}

TEST_F(ScanTool, AScannerUnpluggedMidScanIsSaidToBeDisconnected) {
  emu_.engine().Stream().LoadSheets(Sheets(6));
  emu_.Plug();
  auto broker = StartBroker();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0")) << broker->Err();
  const std::string out = dir_ + "/unplugged";
  Program scan({FENRO_SCAN_TOOL, "--quiet", "--output", out, "--duplex", "--resolution", "300", "--mode", "grey8",
                "--area", "0,0,2550,1200"},
               Env(devices_), dir_, "unplugged");
  for (int ms = 0; ms < 20000 && !Files(out).count("page-001-back.pgm"); ++ms) ::usleep(1000);
  ASSERT_EQ(Files(out).count("page-001-back.pgm"), 1u);
  emu_.Unplug();
  EXPECT_EQ(scan.Wait(60000), 1);
  const std::string err = scan.Err();
  EXPECT_NE(err.find("the scanner was disconnected"), std::string::npos) << err;
  EXPECT_EQ(err.find("answer"), std::string::npos) << err;
  EXPECT_EQ(broker->Stop(), 0);
}

TEST_F(ScanTool, TheStillImageServiceAndAFrontEndUseOneBrokeredScannerAtOnce) {
  Program reg({FENRO_SCAN_TOOL, "--register", FENRO_STIUSD_LIBRARY}, Env(devices_), dir_, "register-driver");
  ASSERT_EQ(reg.Wait(), 0) << reg.Err();
  {
    // The device's key as an installation leaves it: the scanner class, its events.
    fenro_test::EnvGuard registry("FENRO_REGISTRY", dir_ + "/registry.sqlite");
    platform::SetRegistryPath(nullptr);
    const std::string key = "SYSTEM\\CurrentControlSet\\Control\\Class\\Image\\0000";
    auto set = [&](const std::string& sub, const char* name, const std::string& text, DWORD number, bool isText) {
      HKEY h = nullptr;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (key + sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                                nullptr),
                0);
      if (isText)
        RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), static_cast<DWORD>(text.size() + 1));
      else
        RegSetValueExA(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
      RegCloseKey(h);
    };
    set("", "DeviceSubType", "", 1, false);
    set("\\DeviceData", "FenroCLSID", "{8AA2A8A0-E89C-4774-B132-451D4D3915FC}", 0, true);
    set("\\DeviceData", "FenroIOType", "", 1, false);
    const char* events[] = {"Scan", "Copy", "Mail"};
    for (DWORD i = 0; i < 3; ++i) {
      set(std::string("\\Events\\") + events[i], "Index", "", i, false);
      set(std::string("\\Events\\") + events[i], "GUID", "{A1000000-0000-0000-0000-00000000000" + std::to_string(i + 1) + "}", 0, true);
    }
    platform::SetRegistryPath(nullptr);
  }
  emu_.engine().Stream().LoadSheets(Sheets(2));
  emu_.Plug();
  auto broker = StartBroker();
  ASSERT_TRUE(fenro_test::WaitForSocket(devices_ + "/usbscan0")) << broker->Err();
  std::vector<std::string> env = Env(devices_);
  env.push_back("FENRO_TIME_SCALE=1");
  Program sti({FENRO_STI_TOOL, "--events", "1"}, env, dir_, "sti");
  ASSERT_TRUE(WaitForLine(sti, "initialized")) << sti.Out() << sti.Err();
  EXPECT_NE(sti.Out().find(": 0x00000000"), std::string::npos) << sti.Out();

  // The service's driver waits for a button on the scanner while the front-end scans.
  const auto files = Scan(devices_, {"--duplex", "--resolution", "100", "--area", "0,0,600,600"}, "scan");
  EXPECT_EQ(files.size(), 4u);
  // The third button, pressed after the scan, reaches the service.
  ASSERT_TRUE(emu_.engine().QueueInterrupt({2, 0}));
  EXPECT_TRUE(WaitForLine(sti, "event {A1000000-0000-0000-0000-000000000003}")) << sti.Out() << sti.Err();
  EXPECT_EQ(sti.Wait(), 0) << sti.Err();
  EXPECT_EQ(broker->Stop(), 0);
}

TEST_F(ScanTool, ListShowsTheBrokeredScannerInTheSystemFolderAndASimulatedOneInTheUsersFolder) {
  const std::string simFolder = dir_ + "/sim";
  Program daemon({FENRO_SIM_TOOL, "--quiet", "--dir", simFolder, "--device", "usbscan1"}, {}, dir_, "daemon");
  ASSERT_TRUE(fenro_test::WaitForSocket(simFolder + "/usbscan1")) << daemon.Err();
  emu_.Plug();
  const std::string system = dir_ + "/system";
  auto broker = StartBroker("broker", system);
  ASSERT_TRUE(fenro_test::WaitForSocket(system + "/usbscan0")) << broker->Err();
  Program list({FENRO_SCAN_TOOL, "--list"}, Env(simFolder), dir_, "list");
  ASSERT_EQ(list.Wait(), 0) << list.Err();
  // The user's folder first, then the system's.
  EXPECT_EQ(list.Out(), "\\\\.\\usbscan1  f3ed:0a01  Q520RX  " + simFolder + "\n" +
                            "\\\\.\\usbscan0  f3ed:0a01  Q520RX  " + system + "\n")
      << list.Err();
  EXPECT_EQ(broker->Stop(), 0);
  EXPECT_EQ(daemon.Stop(), 0);
}

TEST_F(UsbBroker, AModelOfAnotherProductIsServedOnceTheRegistryListsItsPair) {
  const struct {
    const char* ids;  // the registry's DeviceIds ("," between strings), or null for none
    bool served;
  } cases[] = {{nullptr, false}, {"f3ed:0a03", true}, {"f3ed:0a04,F3ED:0A03", true}, {"junk,f3ed:0a03", true}, {"f3ed:0a04", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids ? c.ids : "none");
    const std::string registry = dir_ + "/ids" + std::to_string(n) + ".sqlite";
    if (c.ids != nullptr) {
      fenro_test::EnvGuard guard("FENRO_REGISTRY", registry);
      platform::SetRegistryPath(nullptr);
      HKEY h = nullptr;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Corvane\\Orvella\\Fenro\\UsbScan", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &h, nullptr),
                0);
      std::string multi = c.ids;
      std::replace(multi.begin(), multi.end(), ',', '\0');
      multi.append(2, '\0');
      RegSetValueExA(h, "DeviceIds", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                     static_cast<DWORD>(multi.size()));
      RegCloseKey(h);
      platform::SetRegistryPath(nullptr);
    }
    EmulatedScanner emu;
    emu.Plug(Shape::kScanner, 0x0A03);
    std::vector<std::string> env = UnderUmockdev(emu);
    env.push_back("FENRO_REGISTRY=" + registry);
    const std::string folder = devices_ + std::to_string(n);
    Program broker({FENRO_USBSCAN_TOOL, "--dir", folder}, env, dir_, "ids" + std::to_string(n++));
    if (c.served) {
      EXPECT_TRUE(fenro_test::WaitForSocket(folder + "/usbscan0")) << broker.Err();
    } else {
      ASSERT_TRUE(WaitForLine(broker, "fenro-usbscan: serving")) << broker.Err();
      ::usleep(200000);
      struct stat st {};
      EXPECT_NE(::lstat((folder + "/usbscan0").c_str(), &st), 0);
    }
    EXPECT_EQ(broker.Stop(), 0);
    // A string that is no pair is named and skipped.
    const bool junk = c.ids != nullptr && std::strstr(c.ids, "junk") != nullptr;
    EXPECT_EQ(Refusals(broker.Err()), junk ? "fenro-usbscan: DeviceIds: not a VVVV:PPPP pair, skipped: junk\n" : "");
  }
}

}  // namespace
