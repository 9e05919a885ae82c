// fenro-scan as its own process against the in-process simulated scanner: every page the
// feeder took ends in a file, also when another program took its name during the job, and
// the files are what the scanner sent, byte for byte.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "simulator/image_stream.h"
#include "simulator/scanner_commands.h"
#include "simulator/test_device.h"
#include "test_support/fenro_test.h"
#include "scan_files.h"

namespace {

using scan_files::Slurp;

// The files of a folder, hidden ones included, sorted.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + " ";
  return s;
}

class KeptPages : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fenro_test::MakeTempDir("keptpages");
    ::setenv("FENRO_REGISTRY", (dir_ + "/registry.sqlite").c_str(), 1);
    ::setenv("FENRO_GLOBAL_DIR", (dir_ + "/global").c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    sim_ = std::make_unique<fenro::sim::TestDevice>("usbscan0");
    ASSERT_EQ(Run(std::string("--register ") + FENRO_SCANIF_LIBRARY), 0) << Err();
  }
  void TearDown() override {
    sim_.reset();
    for (const char* v : {"FENRO_REGISTRY", "FENRO_GLOBAL_DIR", "TMPDIR"}) ::unsetenv(v);
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  // The tool's command line as the shell runs it: `shellFirst` comes before it (a preloaded
  // library comes before the sanitizer's runtime). The leak checker's thread tracer crashes at
  // this child's exit under the sanitizers; leaks are checked by the in-process tests. The
  // tool's clock runs at a third of real speed, so that a loaded machine's transfers have
  // three seconds of real time; nothing here waits a limit out.
  std::string Command(const std::string& args, const std::string& shellFirst) {
    return shellFirst + "FENRO_TIME_SCALE=3 ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:verify_asan_link_order=0\" exec " +
           std::string(FENRO_SCAN_TOOL) + " " + args + " >'" + dir_ + "/out.txt' 2>'" + dir_ + "/err.txt'";
  }
  int Run(const std::string& args, const std::string& shellFirst = "") {
    const int status = std::system(Command(args, shellFirst).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  std::string Err() { return Slurp(dir_ + "/err.txt"); }
  // The tool in the background, as its own process.
  pid_t Start(const std::string& args, const std::string& shellFirst) {
    const std::string cmd = Command(args, shellFirst);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  void LoadSheets(uint32_t n, uint32_t firstSeed) {
    std::vector<fenro::sim::Sheet> sheets(n);
    for (uint32_t i = 0; i < n; ++i) sheets[i].seed = firstSeed + i;
    sim_->device().Stream().LoadSheets(sheets);
  }
  // Runs `act` as the scanner makes block `index` of the job (in the simulator's thread).
  void AtBlock(uint32_t index, std::function<void()> act) {
    fenro::sim::StreamOptions o = sim_->device().Stream().Options();
    o.mutate = [index, act](uint32_t i, fenro::sim::Bytes&, fenro::sim::Bytes&) {
      if (i == index) act();
    };
    sim_->device().Stream().SetOptions(o);
  }
  void NoMoreAtBlock() {
    fenro::sim::StreamOptions o = sim_->device().Stream().Options();
    o.mutate = nullptr;
    sim_->device().Stream().SetOptions(o);
  }

  // The side as the device scanned it, in lines of the device's size.
  fenro::sim::PageImage DeviceSide(uint32_t seed, int side) {
    const auto block = sim_->device().Model().ScanParameters();
    EXPECT_TRUE(block.has_value());
    fenro::sim::Sheet sheet;
    sheet.seed = seed;
    return fenro::sim::RenderSide(sheet, side, (*block)[fenro::sim::kSpWidthBytes], (*block)[fenro::sim::kSpLines]);
  }

  std::string dir_;
  std::unique_ptr<fenro::sim::TestDevice> sim_;
};

// Another program creates the name of the second sheet's page during the job (and its next
// name was there before): both are kept, the page takes the next free name, said in one line,
// and the job goes on. With --overwrite the page replaces it, as asked.
TEST_F(KeptPages, APageWhoseNameWasTakenDuringTheJobTakesTheNextFreeName) {
  struct Case {
    const char* what;
    std::string shellFirst;
    bool overwrite;
  };
  const Case cases[] = {
      {"this folder", "", false},
      {"a file system without hard links", std::string("LD_PRELOAD='") + FENRO_NO_HARD_LINKS + "' ", false},
      {"a file system without unnamed files", std::string("LD_PRELOAD='") + FENRO_NO_UNNAMED_FILES + "' ", false},
      {"--overwrite", "", true},
      {"--overwrite without unnamed files", std::string("LD_PRELOAD='") + FENRO_NO_UNNAMED_FILES + "' ", true},
  };
  const std::string theirs = "P5\n1 1\n255\n?";
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir_ + "/out-" + std::to_string(run++);
    ASSERT_TRUE(fenro_test::MakeDirs(out));
    std::ofstream(out + "/page-002-front-2.pgm") << theirs;
    LoadSheets(3, 20);
    AtBlock(0, [out, theirs] { std::ofstream(out + "/page-002-front.pgm") << theirs; });
    ASSERT_EQ(Run("--output '" + out + "' --mode grey8 --resolution 75 --area 0,0,600,600" +
                      (c.overwrite ? " --batch-start 1 --overwrite" : ""),
                  c.shellFirst),
              0)
        << Err();
    NoMoreAtBlock();
    const std::string said = "fenro-scan: " + out + "/page-002-front.pgm appeared meanwhile and is kept; this page is " +
                             out + "/page-002-front-3.pgm\n";
    if (c.overwrite) {
      EXPECT_EQ(Joined(FilesIn(out)), "page-001-front.pgm page-002-front-2.pgm page-002-front.pgm page-003-front.pgm ");
      EXPECT_EQ(Err().find("appeared meanwhile"), std::string::npos) << Err();
    } else {
      EXPECT_EQ(Joined(FilesIn(out)),
                "page-001-front.pgm page-002-front-2.pgm page-002-front-3.pgm page-002-front.pgm page-003-front.pgm ");
      EXPECT_NE(Err().find(said), std::string::npos) << Err();
      EXPECT_NE(Err().find("wrote " + out + "/page-002-front-3.pgm"), std::string::npos) << Err();
      EXPECT_EQ(Slurp(out + "/page-002-front.pgm"), theirs);
    }
    EXPECT_EQ(Slurp(out + "/page-002-front-2.pgm"), theirs);
    // The second sheet's page, whole, under the name it took.
    const fenro::sim::PageImage sheet2 = DeviceSide(21, 0);
    const std::string page = Slurp(out + (c.overwrite ? "/page-002-front.pgm" : "/page-002-front-3.pgm"));
    const std::string header = "P5\n150 " + std::to_string(sheet2.lines) + "\n255\n";
    ASSERT_EQ(page.size(), header.size() + size_t{150} * sheet2.lines);
    EXPECT_EQ(page.substr(0, header.size()), header);
    bool same = true;
    for (uint32_t y = 0; y < sheet2.lines && same; ++y)
      same = std::memcmp(page.data() + header.size() + size_t{150} * y, sheet2.data.data() + size_t{sheet2.lineBytes} * y,
                         150) == 0;
    EXPECT_TRUE(same);
    EXPECT_EQ(sim_->device().Stream().SheetsInFeeder(), 0u);
  }
}

// Each raw mode's file is exactly the PNM header and the lines the scanner sent, also for a
// long page, whose file is written as it is read.
TEST_F(KeptPages, TheFilesAreTheScannersPagesByteForByte) {
  struct Case {
    const char* what;
    std::string args;
    const char* magic;
    unsigned bytesPerPixel;  // 0: packed bits
    bool wide;
    const char* ext;
  };
  const Case cases[] = {
      {"colour 24, duplex", "--mode colour24 --resolution 300 --area 30,60,1200,900 --duplex", "P6", 3, false, "ppm"},
      {"colour 48", "--mode colour48 --resolution 150 --area 0,0,600,600", "P6", 6, true, "ppm"},
      {"grey 8", "--mode grey8 --resolution 200 --area 3,7,301,333", "P5", 1, false, "pgm"},
      {"grey 16, duplex", "--mode grey16 --resolution 300 --area 0,0,300,300 --duplex", "P5", 2, true, "pgm"},
      {"line art", "--mode lineart --resolution 300 --area 0,0,601,300", "P4", 0, false, "pbm"},
      {"line art as grey", "--mode lineart --resolution 250 --area 0,0,600,300", "P5", 1, false, "pgm"},
      {"a 34-inch page", "--mode colour24 --resolution 75 --area 0,0,600,10200", "P6", 3, false, "ppm"},
  };
  uint32_t seed = 60;
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir_ + "/exact-" + std::to_string(run++);
    LoadSheets(1, seed);
    ASSERT_EQ(Run("--output '" + out + "' --quiet --sheets 1 " + c.args), 0) << Err();
    const bool duplex = c.args.find("--duplex") != std::string::npos;
    for (int side = 0; side < (duplex ? 2 : 1); ++side) {
      SCOPED_TRACE(side ? "back" : "front");
      const std::string file = Slurp(out + (side ? "/page-001-back." : "/page-001-front.") + c.ext);
      const fenro::sim::PageImage dev = DeviceSide(seed, side);
      const auto block = sim_->device().Model().ScanParameters();
      ASSERT_TRUE(block.has_value());
      // The width in pixels from the header, which the rest of the file must then match.
      scan_files::Pnm pnm;
      ASSERT_TRUE(scan_files::ParsePnm(file, &pnm));
      const size_t lineBytes = c.bytesPerPixel ? size_t(pnm.width) * c.bytesPerPixel : (pnm.width + 7) / 8;
      ASSERT_LE(lineBytes, dev.lineBytes);
      std::string want = std::string(c.magic) + "\n" + std::to_string(pnm.width) + " " + std::to_string(dev.lines) +
                         "\n" + (c.bytesPerPixel == 0 ? "" : c.wide ? "65535\n" : "255\n");
      for (uint32_t y = 0; y < dev.lines; ++y)
        for (size_t i = 0; i < lineBytes; ++i)
          want += static_cast<char>(dev.data[size_t{y} * dev.lineBytes + (c.wide ? (i ^ 1) : i)]);
      EXPECT_EQ(file.size(), want.size());
      EXPECT_TRUE(file == want);
    }
    ++seed;
  }
}

// The first 8 digits of the boot's identifier and a process's start time since boot, as a
// run marks its temporary files with them.
std::string BootId() {
  return Slurp("/proc/sys/kernel/random/boot_id").substr(0, 8);
}
unsigned long long StartTime(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // from the state (field 3) to the start time
  return std::stoull(field);
}

// A run killed by SIGKILL in the middle of a page leaves nothing where the folder makes
// unnamed files; elsewhere it leaves its temporary file, which the next run removes, with
// every other such file of a run that is gone, and with none of a run that is alive.
TEST_F(KeptPages, AfterAKillMidPageNoFileOfThatRunRemainsAfterTheNextRun) {
  struct Case {
    const char* what;
    std::string shellFirst;
    bool leavesTemporary;  // right after the kill
  };
  const Case cases[] = {
      {"this folder", "", false},
      {"a file system without unnamed files", std::string("LD_PRELOAD='") + FENRO_NO_UNNAMED_FILES + "' ", true},
      {"a file system without hard links", std::string("LD_PRELOAD='") + FENRO_NO_HARD_LINKS + "' ", true},
  };
  const std::string boot = BootId(), otherBoot = boot == "12345678" ? "87654321" : "12345678";
  const std::string self = std::to_string(::getpid()), selfStart = std::to_string(StartTime(::getpid()));
  struct Other {
    std::string name;
    bool old;   // last changed long before this boot
    bool kept;  // by the next run
  };
  const Other others[] = {
      {".fenro-scan-" + boot + "-" + self + "-" + selfStart + "-a1B2c3", false, true},  // a run that is alive
      {".fenro-scan-" + boot + "-" + self + "-" + selfStart + "1-a1B2c3", false, false},  // its pid reused
      {".fenro-scan-" + otherBoot + "-" + self + "-" + selfStart + "-a1B2c3", true, false},  // an earlier boot's
      {".fenro-scan-" + otherBoot + "-" + self + "-" + selfStart + "-d4E5f6", false, true},  // not known to be gone
      {".fenro-scan-Ab12Cd", true, false},  // of a run that marked none, before this boot
      {".fenro-scan-Xy34Zw", false, true},  // of such a run, maybe alive
      {".fenro-scan-notes", true, true},    // no temporary file
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir_ + "/killed-" + std::to_string(run++);
    ASSERT_TRUE(fenro_test::MakeDirs(out));
    LoadSheets(2, 80);
    std::atomic<pid_t> scan{0};
    AtBlock(10, [&scan] {
      if (scan.load() > 0) ::kill(scan.load(), SIGKILL);
    });
    scan = Start("--output '" + out + "' --resolution 150 --mode colour24 --quiet", c.shellFirst);
    ASSERT_GT(scan.load(), 0);
    EXPECT_EQ(fenro_test::Reap(scan, 60000), 128 + SIGKILL) << Err();
    NoMoreAtBlock();
    const std::vector<std::string> left = FilesIn(out);
    if (c.leavesTemporary) {
      ASSERT_EQ(left.size(), 1u) << Joined(left);
      EXPECT_EQ(left[0].rfind(".fenro-scan-" + boot + "-", 0), 0u) << left[0];
    } else {
      EXPECT_TRUE(left.empty()) << Joined(left);
    }
    std::vector<std::string> kept = {"page-001-front.ppm"};
    for (const Other& o : others) {
      const std::string path = out + "/" + o.name;
      std::ofstream(path) << "unfinished";
      if (o.old) {
        const timeval times[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
      }
      if (o.kept) kept.push_back(o.name);
    }
    std::sort(kept.begin(), kept.end());
    LoadSheets(1, 90);
    ASSERT_EQ(Run("--output '" + out + "' --resolution 75 --area 0,0,600,600 --quiet"), 0) << Err();
    EXPECT_EQ(Joined(FilesIn(out)), Joined(kept));
  }
}

}  // namespace
