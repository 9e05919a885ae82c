// The daemon's NVRAM kept in a file: what the file holds is what the device answers, what
// the host writes lands in the file and outlives the process, and a file that is not the
// memory's image (nor absent or empty) is refused and left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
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
#include "daemon_run.h"

namespace {

using Bytes = std::vector<uint8_t>;
// An image is exactly this many bytes, 4800. The refusal cases below try 4799 and 4801.
constexpr size_t kNVRAM = 0x12C0;

using fenro_test::Reap;
using fenro_test::Spawn;
using fenro_test::WaitForSocket;

using sim_daemon::DaemonPath;

// A file that cannot be opened gives the same empty result as an empty one, so callers that must
// tell the two apart look at the path itself, as Take does.
Bytes ReadFileBytes(const std::string& path) {
  Bytes b;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return b;
  // An int, not a char, so that a stored byte 0xFF (255) stays distinct from EOF.
  int c;
  while ((c = std::fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return b;
}

// Each test gets its own device folder. Start and Stop may be paired several times in one test,
// with pid above zero only while a daemon is owed a reap.
class NvramFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = sim_daemon::MakeDeviceDir("fenro-simnv");
    ASSERT_FALSE(dir.empty());
    file = dir + "/nvram.bin";
  }
  void TearDown() override {
    // Reached with a live pid only when a test ended before its Stop; the daemon must be gone
    // before its folder is emptied.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unlink((dir + "/usbscan0").c_str());
    unlink((dir + "/link.bin").c_str());
    unlink(file.c_str());
    unlink((dir + "/given").c_str());
    unlink((dir + "/image.bin").c_str());
    // "given" may be a file, link, FIFO or folder: unlink takes the first three and rmdir the
    // last, and the call that doesn't fit just fails. The device folder goes last because rmdir
    // needs it empty.
    rmdir((dir + "/given").c_str());
    rmdir(dir.c_str());
    unsetenv("FENRO_DEVICE_DIR");
  }
  void Start(const std::string& nvram) {
    pid = Spawn({DaemonPath(), "--dir", dir, "--quiet", "--nvram", nvram});
    ASSERT_GT(pid, 0);
    // Without this wait a test could open the device before the daemon serves it.
    ASSERT_TRUE(WaitForSocket(dir + "/usbscan0"));
  }
  void Stop() {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Reaping also means the process has ended, so the file read after Stop is its final state.
    EXPECT_EQ(Reap(pid), 0);
    // Keeps TearDown from signalling a process id that the system may have given to another
    // process.
    pid = -1;
  }

  std::string dir, file;
  pid_t pid = -1;
};

TEST_F(NvramFile, MemoryComesFromTheFileAndWritesGoBackToIt) {
  Bytes image(kNVRAM);
  // Neighbouring bytes differ, so shifted data shows: 5, 18, 31 and so on, wrapping at index 20,
  // where 265 becomes 9.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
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
  // The write covers bytes 784 to 4143, leaving 784 bytes before it and 656 after it that must
  // keep the image's values.
  ASSERT_TRUE(chip.SendVendorCmd(h, 0x2A, 0x10, 784, 3360, &st));
  ASSERT_TRUE(chip.SendVendorData(h, profile.data(), 3360));
  ASSERT_TRUE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));  // the write has been taken
  CloseHandle(h);
  Stop();

  Bytes expect = image;
  std::copy(profile.begin(), profile.end(), expect.begin() + 784);
  EXPECT_EQ(ReadFileBytes(file), expect);
}

TEST_F(NvramFile, AnAbsentOrEmptyFileStartsEmpty) {
  Start(file);
  Stop();
  EXPECT_EQ(ReadFileBytes(file), Bytes(kNVRAM, 0));

  // Clears the image the first run left, so the second run meets a file of zero length.
  unlink(file.c_str());
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  Start(file);
  Stop();
  EXPECT_EQ(ReadFileBytes(file), Bytes(kNVRAM, 0));
}

// The daemon run to its end (stopped after 5 s if it serves instead).
std::pair<int, std::string> RunDaemon(const std::string& args) { return sim_daemon::RunDaemon(args, 5); }

// What a path is: its type, size, mode and, for a file, its bytes.
struct Snapshot {
  mode_t mode = 0;
  // Stays -1 for a path that doesn't exist, which sets it apart from an empty file of size 0.
  off_t size = -1;
  Bytes bytes;
  bool operator==(const Snapshot&) const = default;
};
Snapshot Take(const std::string& path) {
  Snapshot s;
  struct stat st {};
  // lstat describes a link itself, so a link replaced by a regular file would show as a change.
  if (lstat(path.c_str(), &st) != 0) return s;
  s.mode = st.st_mode;
  s.size = st.st_size;
  // Opening a FIFO for reading would block until a writer came.
  if (S_ISREG(st.st_mode)) s.bytes = ReadFileBytes(path);
  return s;
}

TEST_F(NvramFile, AnyOtherFileIsRefusedInOneLineAndLeftAsItIs) {
  const std::string target = dir + "/image.bin";
  const struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a text file", [](const std::string& p) { std::ofstream(p) << "calibration notes\nkeep these\n"; }},
      {"one byte short", [](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(kNVRAM - 1, 'a'); }},
      {"one byte long", [](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(kNVRAM + 1, 'b'); }},
      {"a link to an image", [&](const std::string& p) {
         // The target has the right size, so it is the link that gets refused, not the contents.
         std::ofstream(target, std::ios::binary) << std::string(kNVRAM, 'c');
         ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
       }},
      {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
  };
  const std::string path = dir + "/given";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(path);
    // In the cases without a link the target is absent both times, and its two snapshots are
    // equal.
    const Snapshot before = Take(path), targetBefore = Take(target);
    const auto [status, err] = RunDaemon("--dir " + dir + " --quiet --nvram " + path);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("fenro-scanner-sim: --nvram " + path + ": ", 0), 0u) << err;
    EXPECT_TRUE(Take(path) == before);
    EXPECT_TRUE(Take(target) == targetBefore);
    // The path must be free for the next case, as symlink, mkdir and mkfifo fail on an existing
    // name.
    if (rmdir(path.c_str()) != 0) unlink(path.c_str());
    unlink(target.c_str());
  }
  // Nor is a file made for a daemon that refuses another of its options.
  const auto [status, err] = RunDaemon("--dir " + dir + " --quiet --nvram " + file + " --block-lines 0");
  EXPECT_EQ(status, 2) << err;
  EXPECT_NE(access(file.c_str(), F_OK), 0);
}

}  // namespace
