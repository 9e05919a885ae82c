// Stale replies through the daemon, as a real link has them: a reply or data phase that comes
// only once the host gave up on it, ahead of what the host's next command brings. The chip
// layer brings the link back in step first, so the next command gets its own reply: not the
// stale device code, nor the stale command's NVRAM bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ostream>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "device_control/tests/transport_limits.h"
#include "device_control/zed_chiplayer.h"
#include "platform/devio.h"
#include "platform/handle.h"
#include "test_support/fenro_test.h"
#include "daemon_run.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kNVRAM = 0x12C0;
constexpr WORD kFirst = 0, kSecond = 1000;  // the two NVRAM addresses read
constexpr DWORD kBytes = 16;

using sim_daemon::DaemonPath;

uint8_t NvramByte(size_t i) { return static_cast<uint8_t>(i * 7 + (i >> 8) * 13 + 3); }

class StaleReply : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = sim_daemon::MakeDeviceDir("fenro-simst");
    ASSERT_FALSE(dir.empty());
    nvram = dir + "/nvram.bin";
    FILE* f = std::fopen(nvram.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (size_t i = 0; i < kNVRAM; ++i) std::fputc(NvramByte(i), f);
    std::fclose(f);
  }
  void TearDown() override {
    Stop();
    unlink((dir + "/usbscan0").c_str());
    unlink(nvram.c_str());
    rmdir(dir.c_str());
    unsetenv("FENRO_DEVICE_DIR");
  }
  void Start(const std::string& option, const std::string& request) {
    Stop();
    pid = fenro_test::Spawn({DaemonPath(), "--dir", dir, "--quiet", "--nvram", nvram, option, request});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(fenro_test::WaitForSocket(dir + "/usbscan0"));
  }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    EXPECT_EQ(fenro_test::Reap(pid), 0);
    unlink((dir + "/usbscan0").c_str());
    pid = -1;
  }
  static HANDLE Open() {
    return CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM, nullptr);
  }

  std::string dir, nvram;
  pid_t pid = -1;
};

// The stale exchange: the command whose reply or data phase the host gives up on.
enum class Lost { kReply, kData };

struct Case {
  const char* what;
  const char* option;
  const char* request;
  BYTE op, code;  // the first command, which goes wrong
  WORD address;
  Lost lost;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class StaleCase : public StaleReply, public ::testing::WithParamInterface<Case> {};

TEST_P(StaleCase, TheNextCommandGetsItsOwnReplyNotTheStaleOne) {
  const Case& c = GetParam();
  Start(c.option, c.request);
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CZEDChipLayer chip;
  QLX_Device_Status st{};
  Bytes got(kBytes, 0);
  {
    const dctest::ShortReplyWait wait;
    const DWORD length = c.op == 0x28 ? kBytes : 0;
    const BOOL sent = chip.SendVendorCmd(h, c.op, c.code, c.address, length, &st);
    if (c.op == 0x12 && c.code == 0x02) {
      // A status inquiry changes nothing, so the host asks it again once back in step: its
      // own reply is clean, where the stale one carried a jam.
      EXPECT_TRUE(sent) << std::hex << chip.GetLastErr();
      EXPECT_EQ(st.dwLastErr, 0u) << std::hex << st.dwLastErr;
    } else {
      if (c.lost == Lost::kReply) {
        EXPECT_FALSE(sent);  // the host gave up on the reply
      } else {
        ASSERT_TRUE(sent);
        EXPECT_FALSE(chip.GetVendorData(h, got.data(), kBytes));  // and on the data phase
      }
      EXPECT_EQ(chip.GetLastErr() & 0xFF00u, 0x200u) << std::hex << chip.GetLastErr();
    }
  }
  // The next command, an NVRAM read at another address, gets its own reply and bytes; taken
  // from the stale exchange they would be a jam, the first address's bytes, or those bytes
  // read as a reply.
  std::fill(got.begin(), got.end(), 0);
  EXPECT_TRUE(chip.SendVendorCmd(h, 0x28, 0x10, kSecond, kBytes, &st)) << std::hex << chip.GetLastErr();
  EXPECT_TRUE(chip.GetVendorData(h, got.data(), kBytes));
  Bytes want(kBytes);
  for (size_t i = 0; i < kBytes; ++i) want[i] = NvramByte(kSecond + i);
  EXPECT_EQ(got, want);
  // And so does the one after it.
  EXPECT_TRUE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st)) << std::hex << chip.GetLastErr();
  EXPECT_EQ(st.dwLastErr, 0u);
  CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(
    Stale, StaleCase,
    ::testing::Values(Case{"code", "--stale-error-at", "1/1202,103", 0x12, 0x02, 0, Lost::kReply},
                      Case{"nvram_reply", "--stale-reply-at", "1/2810", 0x28, 0x10, kFirst, Lost::kReply},
                      Case{"nvram_data", "--stale-data-at", "1/2810", 0x28, 0x10, kFirst, Lost::kData}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.what); });

}  // namespace
