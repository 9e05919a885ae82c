// The daemon's NVRAM kept in a file: what the file holds is what the device answers, what
// the host writes lands in the file and outlives the process, and a link is refused.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "device_control/zed_chiplayer.h"
#include "platform/devio.h"
#include "platform/handle.h"
#include "test_support/fenro_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
// 4800 bytes, the length these tests read in one command and expect of the file.
constexpr size_t kNVRAM = 0x12C0;

using fenro_test::Reap;
using fenro_test::Spawn;
using fenro_test::WaitForSocket;

std::string DaemonPath() { return fenro_test::SelfDir() + "/fenro-scanner-sim"; }

// A missing file and an empty one both give an empty vector, which fails the comparison with a
// 4800-byte image.
Bytes ReadFileBytes(const std::string& path) {
  Bytes b;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return b;
  // An int, because EOF must stay distinct from the byte 0xFF.
  int c;
  while ((c = std::fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return b;
}

// SetUp does not start the daemon: the file must be prepared first in one test, and the other
// starts it with two different paths.
class NvramFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fenro-simnv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/nvram.bin";
    setenv("FENRO_DEVICE_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unlink((dir + "/usbscan0").c_str());
    // unlink removes the link itself and not its target, so the order of these removals does not
    // matter.
    unlink((dir + "/link.bin").c_str());
    unlink(file.c_str());
    rmdir(dir.c_str());
    unsetenv("FENRO_DEVICE_DIR");
  }
  void Start(const std::string& nvram) {
    pid = Spawn({DaemonPath(), "--dir", dir, "--quiet", "--nvram", nvram});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForSocket(dir + "/usbscan0"));
  }
  // Waits for the exit, so the file can be read afterwards without the daemon still writing. A
  // test may then call Start() again.
  void Stop() {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(Reap(pid), 0);
    pid = -1;
  }

  std::string dir, file;
  pid_t pid = -1;
};

TEST_F(NvramFile, MemoryComesFromTheFileAndWritesGoBackToIt) {
  Bytes image(kNVRAM);
  // The bytes run 5, 18, 31 and so on, wrapping at 256 (index 20 gives 265, stored as 9). As 13 is
  // odd the pattern repeats only after 256 bytes, so a small shift in the offset shows up.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
  // Closing flushes the image to disk; it must be complete before the daemon loads it at its
  // start.
  std::fclose(f);
  Start(file);

  HANDLE h = CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 4, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CZEDChipLayer chip;
  QLX_Device_Status st;
  Bytes got(kNVRAM, 0);
  ASSERT_TRUE(chip.SendVendorCmd(h, 0x28, 0x10, 0, static_cast<DWORD>(kNVRAM), &st));
  ASSERT_TRUE(chip.GetVendorData(h, got.data(), static_cast<DWORD>(kNVRAM)));
  EXPECT_EQ(got, image);

  const Bytes profile(3360, 0xA5);
  // Writes 3360 bytes at offset 784, up to but not including 4144, so it stays inside the 4800
  // bytes.
  ASSERT_TRUE(chip.SendVendorCmd(h, 0x2A, 0x10, 784, 3360, &st));
  ASSERT_TRUE(chip.SendVendorData(h, profile.data(), 3360));
  ASSERT_TRUE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));  // the write has been taken
  CloseHandle(h);
  Stop();

  Bytes expect = image;
  // Only bytes 784 to 4143 may change; the first 784 and the last 656 must still hold the old
  // image.
  std::copy(profile.begin(), profile.end(), expect.begin() + 784);
  EXPECT_EQ(ReadFileBytes(file), expect);
}

TEST_F(NvramFile, NewFileStartsEmptyAndALinkIsRefused) {
  Start(file);
  Stop();
  // No client wrote anything, so the zeros come from the daemon creating the file itself.
  EXPECT_EQ(ReadFileBytes(file), Bytes(kNVRAM, 0));

  ASSERT_EQ(symlink(file.c_str(), (dir + "/link.bin").c_str()), 0);
  // Spawned directly, because Start() waits for a socket and this daemon is expected to exit with
  // 1 before it serves.
  pid = Spawn({DaemonPath(), "--dir", dir, "--quiet", "--nvram", dir + "/link.bin"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Reap(pid), 1);
  pid = -1;
}

}  // namespace
