/*
 * Tests the Windows-style file calls against real files in a temporary folder made for each test.
 * Results are checked from two sides: through the calls' return values and last errors, and by
 * reading the files back with standard streams. Device names are tested with a small fake device
 * registered under prefixes used only here. Tests that change process-wide state, such as TMPDIR
 * or the device prefixes, put it back before they end.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "test_support/fenro_test.h"

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fenro_test::MakeTempDir("file"); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  // Reads through a standard stream, so the check does not depend on the calls being tested. A
  // missing file also gives an empty string.
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(FileTest, CreateWriteReadAndDispositions) {
  std::string p = Path("data.bin");
  // The five bytes written here are what the reads further down expect.
  HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
  EXPECT_EQ(n, 5u);
  CloseHandle(h);

  // Starts from a clean last error, so the code seen next must come from the failed call.
  SetLastError(0);
  EXPECT_EQ(CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(CreateFileA(Path("none").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing parent folder has its own error, different from that of a missing file in an
  // existing folder.
  EXPECT_EQ(CreateFileA(Path("no/dir/x").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A folder cannot be opened as a file, although it exists.
  EXPECT_EQ(CreateFileA(dir_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateFileA(p.c_str(), GENERIC_READ, 0, nullptr, 99, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // The open succeeds and still reports ERROR_ALREADY_EXISTS, so the last error has to be read
  // before another call can change it.
  h = CreateFileA(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  char buf[16] = {};
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "hello");
  // End of file is a successful read of zero bytes, not a failure.
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u) << "end of file";
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr)) << "opened for reading only";
  CloseHandle(h);

  // An OVERLAPPED gives the offset and its event is signalled on completion.
  h = CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  OVERLAPPED ov{};
  // Skipping two bytes of hello leaves llo, so the three bytes requested are all there, and
  // InternalHigh reports the same count.
  ov.Offset = 2;
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(ReadFile(h, buf, 3, &n, &ov));
  EXPECT_EQ(std::string(buf, n), "llo");
  // A zero timeout is enough because the read has finished by the time it returns. The event is
  // manual-reset, so looking at it does not clear it.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ov.InternalHigh, 3u);
  CloseHandle(ov.hEvent);
  CloseHandle(h);

  h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  EXPECT_EQ(Slurp(p), "") << "truncated";
}

// Covers a live handle of another kind, a null handle and the invalid marker.
TEST_F(FileTest, ReadAndWriteRefuseHandlesThatAreNotFiles) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char b[4];
  DWORD n;
  const HANDLE bad[] = {ev, nullptr, INVALID_HANDLE_VALUE};
  for (HANDLE h : bad) {
    EXPECT_FALSE(ReadFile(h, b, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WriteFile(h, b, 4, &n, nullptr));
  }
  CloseHandle(ev);
}

// A device file stand-in for the namespace hook.
class EchoDevice : public platform::FileObject {
 public:
  explicit EchoDevice(std::string n) : name(std::move(n)) {}
  // Copies as much of the name as fits and keeps no position, so each read starts from the
  // beginning. The test learns from it which opener was used and which name it received.
  BOOL Read(LPVOID b, DWORD len, LPDWORD got, LPOVERLAPPED) override {
    DWORD k = std::min<DWORD>(len, static_cast<DWORD>(name.size()));
    std::memcpy(b, name.data(), k);
    *got = k;
    return TRUE;
  }
  BOOL Write(LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) override {
    // An error that an ordinary file write would not give shows that the device's own code reaches
    // the caller unchanged.
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  std::string name;
};

TEST_F(FileTest, DeviceNamesGoToTheirNamespaceLongestPrefixFirst) {
  // Before registration the name belongs to no namespace and is reported as not found.
  EXPECT_EQ(CreateFileA("\\\\.\\t\\dev0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Makes an opener that puts its tag before the name it is given; opening dev0 through the first
  // one yields a device that reads back as dev: and the full path.
  auto opener = [](const char* tag) {
    return [tag](LPCSTR name, DWORD, DWORD, DWORD, DWORD) -> HANDLE {
      return platform::MakeHandle(std::make_shared<EchoDevice>(std::string(tag) + ":" + name));
    };
  };
  // Prefixes of their own: the shared layer's device files already claim "\\.\usbscan".
  platform::RegisterDeviceNamespace("\\\\.\\t\\", opener("dev"));
  // A name under pipe matches both prefixes. The shorter one is registered first, so simply taking
  // the first match would answer dev: and fail the test.
  platform::RegisterDeviceNamespace("\\\\.\\t\\pipe\\", opener("pipe"));
  struct Case {
    const char* name;
    const char* expect;
  };
  const Case cases[] = {{"\\\\.\\t\\dev0", "dev:\\\\.\\t\\dev0"}, {"\\\\.\\t\\pipe\\x", "pipe:\\\\.\\t\\pipe\\x"}};
  for (const Case& c : cases) {
    HANDLE h = CreateFileA(c.name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[64] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), c.expect);
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    CloseHandle(h);
  }
  // Registration outlives the test, so both prefixes are removed with a null opener, and the last
  // open shows that the removal worked.
  platform::RegisterDeviceNamespace("\\\\.\\t\\", nullptr);
  platform::RegisterDeviceNamespace("\\\\.\\t\\pipe\\", nullptr);
  EXPECT_EQ(CreateFileA("\\\\.\\t\\dev0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
}

TEST_F(FileTest, TempPathFromTmpdirWithFinalSlash) {
  struct Case {
    const char* tmpdir;
    const char* expect;
  };
  // A missing final slash is added and an existing one is not doubled. An empty TMPDIR counts as
  // unset.
  const Case cases[] = {{"/var/tmp", "/var/tmp/"}, {"/x/y/", "/x/y/"}, {"", "/tmp/"}, {nullptr, "/tmp/"}};
  // The value is copied because setenv may invalidate the pointer from getenv. The separate flag
  // tells an empty variable from an absent one when it is restored.
  std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  bool had = getenv("TMPDIR") != nullptr;
  for (const Case& c : cases) {
    if (c.tmpdir)
      setenv("TMPDIR", c.tmpdir, 1);
    else
      unsetenv("TMPDIR");
    char buf[MAX_PATH];
    DWORD n = GetTempPathA(sizeof buf, buf);
    EXPECT_EQ(std::string(buf, n), c.expect);
    // Three bytes are too few for each case. The result then includes the NUL, 6 for /x/y/, while
    // a successful call returns the length without it, 5.
    char small[3];
    EXPECT_EQ(GetTempPathA(sizeof small, small), std::strlen(c.expect) + 1) << "size needed with the NUL";
  }
  if (had)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST_F(FileTest, LogFolderCheckAndCreation) {
  std::string log = dir_ + "/Log";
  WIN32_FIND_DATAA fd;
  SetLastError(0);
  // The folder itself is missing here, which is a path error; further down, a pattern without
  // matches in an existing folder is a file error.
  EXPECT_EQ(FindFirstFileA((log + "/*.*").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A trailing slash is accepted, and the same folder without it is then recognised as existing.
  EXPECT_TRUE(CreateDirectoryA((log + "/").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA(log.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only the last part of a path is created, so a missing parent makes the call fail.
  EXPECT_FALSE(CreateDirectoryA((dir_ + "/a/b").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesA(log.c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);

  // Each temporary stream is closed at the end of its statement, so the contents are on disk
  // before the search begins.
  std::ofstream(log + "/one.txt") << "1";
  std::ofstream(log + "/two") << "22";
  HANDLE h = FindFirstFileA((log + "/*.*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The first name comes from FindFirstFileA itself, and a set is used because the order of
  // entries is not fixed. The pattern *.* must also match two, which has no dot.
  std::set<std::string> names{fd.cFileName};
  while (FindNextFileA(h, &fd)) names.insert(fd.cFileName);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "one.txt", "two"}));
  // The first close ended the search, so its handle is no longer accepted.
  EXPECT_FALSE(FindClose(h));

  h = FindFirstFileA((log + "/*.txt").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(fd.cFileName, "one.txt");
  EXPECT_EQ(fd.nFileSizeLow, 1u);
  FindClose(h);
  EXPECT_EQ(FindFirstFileA((log + "/*.png").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesA((log + "/nothing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, AppendOpenTakesOnlyRegularFilesAndNoLinks) {
  std::string log = Path("fenro.log");
  // The second round opens a file that already has contents, and both lines must survive.
  for (int i = 0; i < 2; ++i) {
    FILE* f = platform::OpenAppendRegularFile(log.c_str());
    ASSERT_NE(f, nullptr);
    std::fputs(i == 0 ? "first\n" : "second\n", f);
    std::fclose(f);
  }
  EXPECT_EQ(Slurp(log), "first\nsecond\n");

  std::string victim = Path("victim");
  std::ofstream(victim) << "keep";
  std::string link = Path("link.log");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  std::string fifo = Path("fifo.log");
  // Opening a FIFO for writing normally blocks until a reader appears, so a careless open would
  // hang here instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused[] = {link, fifo, dir_, Path("missing/x.log")};
  for (const auto& p : refused) {
    // Cleared in each round, so a nonzero code must come from this refusal and not from the one
    // before.
    SetLastError(0);
    EXPECT_EQ(platform::OpenAppendRegularFile(p.c_str()), nullptr) << p;
    EXPECT_NE(GetLastError(), 0u);
  }
  // The link was refused without its target being truncated or written to.
  EXPECT_EQ(Slurp(victim), "keep");
}

}  // namespace
