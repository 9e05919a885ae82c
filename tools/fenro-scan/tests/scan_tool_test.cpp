// fenro-scan as a user runs it, through COM against the in-process simulated scanner: the
// files it writes for each mode, depth, resolution, simplex and duplex, sheet count and
// hardware JPEG equal the pages the scanner sent; its errors and its empty-feeder end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
#include <sys/wait.h>

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "simulator/image_stream.h"
#include "simulator/scanner_commands.h"
#include "simulator/test_device.h"
#include "scan_files.h"

namespace {

// Creates a simulated scanner in the test process, runs the tool through the shell and checks exit
// status, messages and files. Sheets are loaded with numbered seeds; after the run DeviceSide
// renders the same seeds with the parameters the device was given, and the files are compared with
// that. SetUp points the environment at a fresh folder before it creates the device and registers
// the scanner library, since each test starts with an empty registry. Each run overwrites the
// captured output, so Err and Out speak of the latest one.
std::string TempDir() {
  const char* t = std::getenv("FENRO_TEST_TMP");
  std::string base = (t && *t) ? t : "/tmp";
  std::string cmd = "mkdir -p '" + base + "'";
  if (std::system(cmd.c_str()) != 0) std::abort();
  std::string tmpl = base + "/scantool.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  return buf.data();
}

using scan_files::Decoded;
using scan_files::DecodeJpeg;
using scan_files::Exists;
using scan_files::ParsePnm;
using scan_files::Pnm;
using scan_files::Slurp;

// Mean difference per sample that a test-pattern page may show after JPEG at a level, grey
// and colour: a few per cent above what the level's tables cost, and below what a page
// quantised with other tables than its header names (the device set of levels 7 to 12 under
// the header set) shows.
double JpegBound(unsigned level, unsigned components) {
  static const double kBound[13][2] = {{0, 0},       {0.05, 0.40}, {0.05, 0.40}, {0.05, 0.50}, {0.10, 0.55},
                                       {0.35, 0.60}, {0.65, 0.95}, {1.00, 1.35}, {1.10, 1.45}, {1.75, 1.90},
                                       {2.05, 2.05}, {2.80, 2.75}, {3.65, 3.30}};
  return kBound[level][components == 3 ? 1 : 0];
}

// A JPEG page as fenro-scan wrote it against the file the scanner encoded and the side it
// scanned: the same geometry, the same pixels as the scanner's own file (its slices under the
// host's header), and within the level's bound of the side.
void ExpectJpegPage(const std::string& file, const std::string& sent, const fenro::sim::PageImage& side,
                    unsigned level, unsigned components) {
  Decoded got, ref;
  ASSERT_TRUE(DecodeJpeg(file, &got));
  ASSERT_TRUE(DecodeJpeg(sent, &ref));
  EXPECT_EQ(got.width, ref.width);
  EXPECT_EQ(got.height, side.lines);
  EXPECT_EQ(got.components, components);
  ASSERT_EQ(size_t(got.width) * got.components, side.lineBytes);
  EXPECT_TRUE(got.pixels == ref.pixels) << "the header's tables are not those the scanner used";
  double sum = 0;
  for (size_t i = 0; i < got.pixels.size() && i < side.data.size(); ++i)
    sum += std::abs(int(got.pixels[i]) - int(side.data[i]));
  EXPECT_LT(sum / double(got.pixels.size()), JpegBound(level, components)) << "level " << level;
}

class ScanTool : public ::testing::Test {
 protected:
  // The tool inherits these variables, so it works on this test's registry and folders. They are
  // set before the device is created in this same process.
  void SetUp() override {
    dir_ = TempDir();
    ::setenv("FENRO_REGISTRY", (dir_ + "/registry.sqlite").c_str(), 1);
    ::setenv("FENRO_GLOBAL_DIR", (dir_ + "/global").c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    sim_ = std::make_unique<fenro::sim::TestDevice>("usbscan0");
    // Registration goes through the tool's own option, so a fault there stops each test here with
    // its message.
    ASSERT_EQ(Run(std::string("--register ") + FENRO_SCANIF_LIBRARY), 0) << Err();
  }
  void TearDown() override {
    // The device is shut down before the folder it was set up with is deleted.
    sim_.reset();
    ::unsetenv("FENRO_REGISTRY");
    const std::string cmd = "rm -rf '" + dir_ + "'";
    // The empty body means that a folder which cannot be removed does not fail the test.
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  int Run(const std::string& args, const std::string& shellFirst = "") {
    return RunProgram(FENRO_SCAN_TOOL, args, shellFirst);
  }
  int RunProgram(const std::string& tool, const std::string& args, const std::string& shellFirst = "") {
    // Under the sanitizers the leak checker's thread tracer crashes at this child's exit
    // (signal 11 in the tracer, not in our code); leaks are checked by the in-process tests.
    // The tool's clock runs at a third of real speed, so that a loaded machine's transfers
    // have three seconds of real time. Nothing in these runs waits a limit out.
    // A library preloaded by `shellFirst` comes before the sanitizer's runtime.
    const std::string cmd = shellFirst + "FENRO_TIME_SCALE=" + scale_ +
                            " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:verify_asan_link_order=0\" " +
                            tool + " " + args + " >'" + dir_ + "/out.txt' 2>'" + dir_ + "/err.txt'";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  std::string Err() { return Slurp(dir_ + "/err.txt"); }

  // The tool in the background, as its own process (no shell between it and a signal).
  pid_t Start(const std::string& args) {
    const std::string cmd = "FENRO_TIME_SCALE=" + scale_ + " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" exec " +
                            std::string(FENRO_SCAN_TOOL) + " " + args + " >'" + dir_ + "/out.txt' 2>'" + dir_ +
                            "/err.txt'";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  // Its exit status, or -1 (killed) when it has not ended within `seconds`.
  static int WaitExit(pid_t pid, int seconds) {
    int status = 0;
    for (int i = 0; i < seconds * 200; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      ::usleep(5000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  std::string Out() { return Slurp(dir_ + "/out.txt"); }

  // Gives consecutive seeds, so n = 2 from seed 4 loads sheets 4 and 5. The seed is what lets
  // DeviceSide draw the same page again later.
  void LoadSheets(uint32_t n, uint32_t firstSeed) {
    std::vector<fenro::sim::Sheet> sheets(n);
    for (uint32_t i = 0; i < n; ++i) sheets[i].seed = firstSeed + i;
    sim_->device().Stream().LoadSheets(sheets);
  }

  // The side as the device scanned it, in lines of the device's size.
  fenro::sim::PageImage DeviceSide(uint32_t seed, int side) {
    // Read from the device after a run, so the size is the one used for the scan, including a
    // resolution the tool's library rounded up.
    const auto block = sim_->device().Model().ScanParameters();
    EXPECT_TRUE(block.has_value());
    fenro::sim::Sheet sheet;
    sheet.seed = seed;
    return fenro::sim::RenderSide(sheet, side, (*block)[fenro::sim::kSpWidthBytes], (*block)[fenro::sim::kSpLines]);
  }

  std::string dir_;
  std::string scale_ = "3";  // the tool's time scale
  std::unique_ptr<fenro::sim::TestDevice> sim_;
};

TEST_F(ScanTool, FilesEqualTheScannersPages) {
  struct Case {
    const char* what;
    const char* mode;
    unsigned dpi;
    bool duplex;
    uint32_t sheetsLoaded;
    const char* sheets;  // the --sheets value
    uint32_t sheetsWanted;
    unsigned jpeg;
    const char* magic;  // P4, P5, P6, or "" for JPEG
    unsigned maxval;
    unsigned bytesPerPixel;  // 0: packed bits
  };
  const Case cases[] = {
      {"colour 24 at 300, simplex, one sheet", "colour24", 300, false, 1, "all", 1, 0, "P6", 255, 3},
      {"colour 48 at 150, duplex, two sheets", "colour48", 150, true, 2, "all", 2, 0, "P6", 65535, 6},
      {"grey 8 at 250 (scanned at 300), simplex, two of three", "grey8", 250, false, 3, "2", 2, 0, "P5", 255, 1},
      {"grey 16 at 600, duplex", "grey16", 600, true, 1, "all", 1, 0, "P5", 65535, 2},
      {"line art at 300, duplex", "lineart", 300, true, 1, "1", 1, 0, "P4", 0, 0},
      {"line art at 250 comes as grey", "lineart", 250, false, 1, "all", 1, 0, "P5", 255, 1},
      {"colour JPEG level 10, duplex, two sheets", "colour24", 300, true, 2, "all", 2, 10, "", 0, 3},
      {"grey JPEG level 3 at 150", "grey8", 150, false, 1, "all", 1, 3, "", 0, 1},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir_ + "/out-" + std::to_string(seed);
    const uint32_t firstSeed = seed;
    LoadSheets(c.sheetsLoaded, firstSeed);
    seed += c.sheetsLoaded;
    const size_t jpegBefore = sim_->device().Stream().JpegFiles().size();
    std::string args = "--output '" + out + "' --mode " + c.mode + " --resolution " + std::to_string(c.dpi) +
                       " --area 30,60,1200,900 --sheets " + c.sheets + (c.duplex ? " --duplex" : " --simplex");
    if (c.jpeg != 0) args += " --jpeg " + std::to_string(c.jpeg);
    ASSERT_EQ(Run(args), 0) << Err();
    const std::vector<fenro::sim::Bytes> jpegs = sim_->device().Stream().JpegFiles();
    size_t jpegIndex = jpegBefore;
    for (uint32_t sheet = 0; sheet < c.sheetsWanted; ++sheet) {
      for (int side = 0; side < (c.duplex ? 2 : 1); ++side) {
        SCOPED_TRACE(testing::Message() << "sheet " << sheet + 1 << (side ? " back" : " front"));
        char name[64];
        std::snprintf(name, sizeof name, "/page-%03u-%s.%s", sheet + 1, side ? "back" : "front",
                      c.jpeg ? "jpg" : (c.magic[1] == '4' ? "pbm" : c.magic[1] == '5' ? "pgm" : "ppm"));
        const std::string file = Slurp(out + name);
        ASSERT_FALSE(file.empty()) << out + name;
        const fenro::sim::PageImage dev = DeviceSide(firstSeed + sheet, side);
        if (c.jpeg != 0) {
          ASSERT_LT(jpegIndex, jpegs.size());
          const std::string sent(jpegs[jpegIndex].begin(), jpegs[jpegIndex].end());
          ++jpegIndex;
          ExpectJpegPage(file, sent, dev, c.jpeg, c.bytesPerPixel);
          continue;
        }
        Pnm pnm;
        ASSERT_TRUE(ParsePnm(file, &pnm));
        EXPECT_EQ(pnm.magic, c.magic);
        EXPECT_EQ(pnm.maxval, c.maxval);
        EXPECT_EQ(pnm.height, dev.lines);
        const size_t lineBytes = c.bytesPerPixel ? size_t(pnm.width) * c.bytesPerPixel : (pnm.width + 7) / 8;
        ASSERT_EQ(pnm.data.size(), lineBytes * pnm.height);
        ASSERT_LE(lineBytes, dev.lineBytes);
        bool same = true;
        for (unsigned y = 0; y < pnm.height && same; ++y)
          for (size_t i = 0; i < lineBytes && same; ++i) {
            // 16-bit samples: big-endian in the file, as the scanner's little-endian ones.
            const size_t j = c.maxval == 65535 ? (i ^ 1) : i;
            same = static_cast<uint8_t>(pnm.data[y * lineBytes + i]) == dev.data[y * dev.lineBytes + j];
          }
        EXPECT_TRUE(same);
      }
    }
    // Nothing past the sheets asked for: no file, and the rest still in the feeder.
    EXPECT_EQ(sim_->device().Stream().SheetsInFeeder(), c.sheetsLoaded - c.sheetsWanted);
    char next[64];
    std::snprintf(next, sizeof next, "/page-%03u-front.%s", c.sheetsWanted + 1,
                  c.jpeg ? "jpg" : (c.magic[1] == '4' ? "pbm" : c.magic[1] == '5' ? "pgm" : "ppm"));
    EXPECT_FALSE(Exists(out + next));
  }
}

TEST_F(ScanTool, JpegPagesOfEveryLevelDecodeAsTheScannerEncodedThem) {
  for (unsigned level = 1; level <= 12; ++level) {
    for (const bool colour : {false, true}) {
      SCOPED_TRACE(testing::Message() << "level " << level << (colour ? " colour duplex" : " grey simplex"));
      const std::string out = dir_ + "/level-" + std::to_string(level) + (colour ? "c" : "g");
      LoadSheets(1, 1);
      const size_t before = sim_->device().Stream().JpegFiles().size();
      ASSERT_EQ(Run("--output '" + out + "' --resolution 300 --area 30,60,1200,900 --jpeg " + std::to_string(level) +
                    (colour ? " --mode colour24 --duplex" : " --mode grey8 --simplex")),
                0)
          << Err();
      const std::vector<fenro::sim::Bytes> jpegs = sim_->device().Stream().JpegFiles();
      ASSERT_EQ(jpegs.size(), before + (colour ? 2 : 1));
      for (int side = 0; side < (colour ? 2 : 1); ++side) {
        const fenro::sim::Bytes& sent = jpegs[before + static_cast<size_t>(side)];
        ExpectJpegPage(Slurp(out + (side ? "/page-001-back.jpg" : "/page-001-front.jpg")),
                       std::string(sent.begin(), sent.end()), DeviceSide(1, side), level, colour ? 3 : 1);
      }
    }
  }
}

TEST_F(ScanTool, TheLogHoldsEveryCallsEntryAndExit) {
  const std::string log = dir_ + "/scanif.log";
  {
    // Opens the same database file the tool gets through FENRO_REGISTRY, so the settings written
    // here reach the library in the child.
    platform::SetRegistryPath((dir_ + "/registry.sqlite").c_str());
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                              "Software\\Corvane\\Orvella\\Fenro\\{8AA2A8A0-E89C-4774-B132-451D4D3915FC}", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              static_cast<LONG>(ERROR_SUCCESS));
    const DWORD enabled = 1, level = 0xF00000FF, dest = 1;
    RegSetValueExA(h, "LogEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enabled), 4);
    RegSetValueExA(h, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
    RegSetValueExA(h, "LogDestination", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dest), 4);
    // A REG_SZ is stored with its closing zero, hence the length plus one.
    RegSetValueExA(h, "LogFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(log.c_str()),
                   static_cast<DWORD>(log.size() + 1));
    RegCloseKey(h);
    // The settings are complete before the tool starts, and this process lets go of the database
    // path.
    platform::SetRegistryPath(nullptr);
  }
  LoadSheets(1, 3);
  // A duplex JPEG run is used because SetCompressionOption is called just for JPEG, and it has to
  // be in the log as well.
  ASSERT_EQ(Run("--output '" + dir_ + "/logged' --duplex --resolution 75 --jpeg 5"), 0) << Err();
  const std::string text = Slurp(log);
  for (const char* call : {"OpenScannerSession", "LockScanner", "InitializeScanner", "SetCompressionType",
                           "SetCompressionOption", "SetADFOptions", "SetScannerParameters", "GetBufferInfo",
                           "StartScan", "ReadScanEx", "StopScan", "UnlockScanner", "CloseScannerSession"}) {
    SCOPED_TRACE(call);
    // A call that returned early without logging its exit would leave the two counts unequal.
    size_t entries = 0, exits = 0;
    // The space after the name keeps a call from matching a longer name that starts the same way.
    for (size_t at = 0; (at = text.find(std::string("+++scanif::") + call + " ", at)) != std::string::npos; ++at)
      ++entries;
    for (size_t at = 0; (at = text.find(std::string("---scanif::") + call + " ", at)) != std::string::npos; ++at)
      ++exits;
    // Without this a call missing from the log would pass, as 0 entries equal 0 exits.
    EXPECT_GT(entries, 0u);
    EXPECT_EQ(entries, exits);
  }
  EXPECT_NE(text.find("## QDR : ==> CmdStartScan "), std::string::npos);
}

TEST_F(ScanTool, AnEmptyFeederFromTheStartHasItsOwnStatus) {
  EXPECT_EQ(Run("--output '" + dir_ + "/empty'"), 3) << Err();
  EXPECT_NE(Err().find("no sheet in the feeder; nothing scanned"), std::string::npos) << Err();
  EXPECT_NE(Err().find("0 pages, 0 bytes"), std::string::npos) << Err();
}

TEST_F(ScanTool, ErrorsNameTheInterfaceCode) {
  // A jam in the middle of the first sheet.
  LoadSheets(1, 1);
  fenro::sim::StreamOptions o = sim_->device().Stream().Options();
  o.faultSheet = 0;
  o.faultAfterBlocks = 2;
  o.blockLines = 8;
  sim_->device().Stream().SetOptions(o);
  EXPECT_EQ(Run("--output '" + dir_ + "/jam' --resolution 150"), 1);
  EXPECT_NE(Err().find("ReadScanEx failed: error 100 SERR_ADF_JAMMED"), std::string::npos) << Err();

  // A device that is not there.
  EXPECT_EQ(Run("--device '\\\\.\\usbscan7' --output '" + dir_ + "/none'"), 1);
  EXPECT_NE(Err().find("OpenScannerSession failed: error 3 SERR_SCANNER_NOT_FOUND"), std::string::npos) << Err();

  // Scan parameters the scanner refuses: a bad option.
  LoadSheets(1, 2);
  sim_->device().AddFault({fenro::sim::FaultKind::kDeviceError, 0x1003, 1, uint8_t{0x2A}, uint8_t{0x09}, 0});
  EXPECT_EQ(Run("--output '" + dir_ + "/bad' --resolution 75 --area 0,0,300,100"), 2);
  EXPECT_NE(Err().find("StartScan failed: error 2 SERR_INVALID_PARAMETER"), std::string::npos) << Err();
  EXPECT_NE(Err().find("the scanner refuses --area 0,0,300,100 --resolution 75 --mode colour24"), std::string::npos)
      << Err();
}

TEST_F(ScanTool, OptionsAreCheckedAndDocumented) {
  ASSERT_EQ(Run("--help"), 0);
  const std::string help = Out();
  for (const char* opt : {"--device", "--output", "--prefix", "--resolution", "--mode", "--area", "--simplex",
                          "--duplex", "--sheets", "--jpeg", "--quiet", "--register", "--help", "--batch-start",
                          "--overwrite", "--version", "--list"})
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
  for (const char* bad : {"--mode sepia", "--resolution 0", "--resolution 70000", "--jpeg 13", "--jpeg 0",
                          "--sheets 0", "--sheets -1", "--area 1,2,3", "--area 1,2,3,4,5", "--prefix a/b",
                          "--mode lineart --jpeg 5", "--frobnicate", "--device", "--batch-start 0", "--output ''"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Run(bad), 2);
    EXPECT_FALSE(Err().empty());
  }
}

// The files of a folder, hidden ones included.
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

// What a user meets, one case a line: the command, a piece of what it prints, its exit status
// and, where it matters, the files it leaves and the sheets still in the feeder.
TEST_F(ScanTool, WhatAUserMeets) {
  const std::string batch = dir_ + "/batch";
  const std::string longPrefix(250, 'p');
  const std::string readOnly = ::geteuid() == 0 ? std::string("/proc") : dir_ + "/read-only";
  if (::geteuid() != 0) {
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0555), 0);
  }
  // Text where the registry database should be.
  ASSERT_TRUE(std::ofstream(dir_ + "/a-file") << "not a registry, but a file of some kind\n" << std::string(5000, 'x'));
  // The tool in an install of its own, with a library beside it that is no library.
  const std::string installed = dir_ + "/install/bin/fenro-scan";
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/install/bin' && cp '" + FENRO_SCAN_TOOL + "' '" + installed + "'")
                            .c_str()),
            0);
  std::string beside = dir_ + "/install/bin/" + FENRO_SCANIF_FROM_BIN;
  ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + beside + "')\"").c_str()), 0);
  ASSERT_TRUE(std::ofstream(beside) << "not a library, only text\n" << std::string(200, 'x'));
  if (char* real = ::realpath(beside.c_str(), nullptr)) {
    beside = real;
    std::free(real);
  }
  std::string firstPage;  // batch/page-001-front.ppm as the first run left it
  struct Case {
    const char* what;
    uint32_t sheets;  // loaded before the run (seeds from 100 up)
    std::string args;
    int status;
    std::string message;  // on stdout or stderr
    uint32_t sheetsLeft;
    std::vector<std::string> files;  // in `batch` after the run; empty: not checked
    std::string shellFirst;
  };
  const std::string small = " --resolution 75 --area 0,0,600,600 ";
  const Case cases[] = {
      {"version", 0, "--version", 0, "fenro-scan 0.", 0, {}, ""},
      {"the JPEG levels", 0, "--help", 0, "level 1 (finest, largest files) to 12", 0, {}, ""},
      {"--mode color", 1, "--mode color --output '" + dir_ + "/m1'" + small, 0, "wrote ", 0, {}, ""},
      {"--mode Gray", 1, "--mode Gray --output '" + dir_ + "/m2'" + small, 0, "m2/page-001-front.pgm", 0, {}, ""},
      {"1200 dpi", 1, "--resolution 1200", 2, "--resolution takes 1 to 600", 1, {}, ""},
      {"an area past the bed", 1, "--area 0,0,9999,300 --output '" + dir_ + "/bed'", 2,
       "--area 0,0,9999,300 reaches past the largest page the scanner takes", 1, {}, ""},
      {"250 dpi", 1, "--resolution 250 --area 0,0,300,300 --output '" + dir_ + "/r'", 0, "scanning at 300 dpi", 0, {}, ""},
      {"no device name", 1, "--device ''", 2, "--device needs a device name", 1, {}, ""},
      {"the device name as served", 1, "--device usbscan0 --output '" + dir_ + "/d1'" + small, 0, "d1/page-001-front",
       0, {}, ""},
      {"the device name in full", 1, "--device '\\\\.\\usbscan0' --output '" + dir_ + "/d2'" + small, 0,
       "d2/page-001-front", 0, {}, ""},
      {"the full name unquoted in a shell", 1, "--device \\\\.\\usbscan0", 2,
       "--device takes a device name usbscanN (\\\\.\\usbscanN too, quoted in a shell), not \\.usbscan0", 1, {},
       ""},
      {"a device not served", 1, "--device usbscan7 --output '" + dir_ + "/d3'", 1,
       "no scanner named usbscan7 in " + sim_->dir() + " or /run/fenro; fenro-scan --list shows the devices there", 1,
       {}, "FENRO_SYSTEM_DEVICE_DIR=/run/fenro "},
      {"JPEG of 16-bit grey", 1, "--jpeg 5 --mode grey16", 2, "8-bit modes only", 1, {}, ""},
      {"JPEG of 48-bit colour", 1, "--mode colour48 --jpeg 5", 2, "8-bit modes only", 1, {}, ""},
      {"a 250-byte prefix", 1, "--prefix " + longPrefix, 2, "--prefix is too long", 1, {}, ""},
      {"a read-only folder", 1, "--output '" + readOnly + "'", 1, "cannot write files in " + readOnly, 1, {}, ""},
      {"the library not registered", 1, "--output '" + dir_ + "/unregistered'", 1,
       "its class is not registered in the registry " + dir_ + "/none.sqlite", 1, {},
       "FENRO_REGISTRY='" + dir_ + "/none.sqlite' "},
      {"a file as the folder", 1, "--output '" + dir_ + "/a-file'", 1, "is not a folder", 1, {}, ""},
      {"a damaged registry", 1, "--output '" + dir_ + "/damaged'", 1,
       "the scanner object cannot be created (HRESULT 0x80040154): the registry " + dir_ +
           "/a-file cannot be read: it is damaged or not a registry",
       1, {}, "FENRO_REGISTRY='" + dir_ + "/a-file' "},
      {"registering in a damaged registry", 0, std::string("--register ") + FENRO_SCANIF_LIBRARY, 1,
       "failed (HRESULT 0x800703F8): the registry " + dir_ + "/a-file cannot be read: it is damaged or not a registry",
       0, {}, "FENRO_REGISTRY='" + dir_ + "/a-file' "},
      {"a library beside the install that does not load", 0, "--register", 1,
       "cannot load " + beside + ": " + beside + ": invalid ELF header (the library beside this tool)", 0, {},
       "INSTALLED "},
      {"the same options with their values after =", 1,
       "--mode=grey8 --resolution=75 --area=0,0,600,600 --output='" + dir_ + "/eq' --prefix=eq --sheets=1", 0,
       "eq/eq-001-front.pgm", 0, {}, ""},
      {"folders made with their parents", 1, "--output '" + dir_ + "/x/y/z'" + small, 0, "x/y/z/page-001-front.ppm", 0,
       {}, ""},
      {"a first batch", 2, "--output '" + batch + "'" + small, 0, "2 pages", 0,
       {"page-001-front.ppm", "page-002-front.ppm"}, ""},
      {"a second batch numbers on", 1, "--output '" + batch + "'" + small, 0, "page-003-front.ppm", 0,
       {"page-001-front.ppm", "page-002-front.ppm", "page-003-front.ppm"}, ""},
      {"--batch-start onto existing files", 1, "--batch-start 2 --output '" + batch + "'" + small, 1,
       "page-002-front.ppm exists; --overwrite replaces it", 1,
       {"page-001-front.ppm", "page-002-front.ppm", "page-003-front.ppm"}, ""},
      {"--batch-start past them", 1, "--batch-start 7 --output '" + batch + "'" + small, 0, "page-007-front.ppm", 0,
       {"page-001-front.ppm", "page-002-front.ppm", "page-003-front.ppm", "page-007-front.ppm"}, ""},
      {"--overwrite", 1, "--batch-start 1 --overwrite --output '" + batch + "'" + small, 0, "page-001-front.ppm", 0,
       {"page-001-front.ppm", "page-002-front.ppm", "page-003-front.ppm", "page-007-front.ppm"}, ""},
      {"a file system without hard links", 2, "--output '" + batch + "'" + small, 0, "page-009-front.ppm", 0,
       {"page-001-front.ppm", "page-002-front.ppm", "page-003-front.ppm", "page-007-front.ppm", "page-008-front.ppm",
        "page-009-front.ppm"},
       std::string("LD_PRELOAD='") + FENRO_NO_HARD_LINKS + "' "},
      {"a file-size limit", 1, "--output '" + batch + "' --prefix cut --resolution 150", 1,
       "writing " + batch + "/cut-001-front.ppm failed: File too large", 0,
       {"page-001-front.ppm", "page-002-front.ppm", "page-003-front.ppm", "page-007-front.ppm", "page-008-front.ppm",
        "page-009-front.ppm"},
       "ulimit -f 64; "},
  };
  uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.sheets != 0) {
      LoadSheets(c.sheets, seed);
      seed += c.sheets;
    }
    // "INSTALLED ": the copy of the tool in an install of its own.
    const bool copy = c.shellFirst == "INSTALLED ";
    EXPECT_EQ(copy ? RunProgram(installed, c.args) : Run(c.args, c.shellFirst), c.status) << Err();
    const std::string said = Out() + Err();
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    EXPECT_EQ(sim_->device().Stream().SheetsInFeeder(), c.sheetsLeft);
    if (!c.files.empty()) {
      EXPECT_EQ(Joined(FilesIn(batch)), Joined(c.files));
    }
    if (std::string(c.what) == "a first batch") firstPage = Slurp(batch + "/page-001-front.ppm");
    if (std::string(c.what) == "a second batch numbers on" ||
        std::string(c.what) == "--batch-start onto existing files") {
      EXPECT_EQ(Slurp(batch + "/page-001-front.ppm"), firstPage);  // the first batch's page is kept
    }
    if (std::string(c.what) == "--overwrite") {
      EXPECT_NE(Slurp(batch + "/page-001-front.ppm"), firstPage);
      EXPECT_FALSE(Slurp(batch + "/page-001-front.ppm").empty());
    }
    sim_->device().Stream().LoadSheets({});
  }
}

// A scanner in trouble before the first sheet moves: the message says what is wrong in words,
// and the sheet stays in the feeder.
TEST_F(ScanTool, FeederTroubleInWords) {
  struct Case {
    const char* what;
    uint8_t sensor;
    uint32_t condition;
    bool silent;  // the scanner answers nothing
    std::string message;
  };
  const Case cases[] = {
      {"a jam", 0x06, fenro::sim::kCodeJam, false, "paper jammed"},
      {"an open cover", 0x01, fenro::sim::kCodeCoverOpen, false, "cover is open"},
      {"no answer", 0x02, 0, true, "the scanner stopped answering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadSheets(1, 7);
    fenro::sim::DeviceState st = sim_->device().State();
    st.sensor = c.sensor;
    st.condition = c.condition;
    sim_->device().SetState(st);
    const fenro::sim::Fault silence{fenro::sim::FaultKind::kNoReply, 0, 0, std::nullopt, std::nullopt, 0};  // until cleared
    if (c.silent) sim_->device().AddFault(silence);
    // A silent scanner costs each request its full time-out: the clock runs fast then.
    scale_ = c.silent ? "0.02" : "3";
    EXPECT_EQ(Run("--output '" + dir_ + "/trouble' --quiet"), 1);
    EXPECT_NE(Err().find(c.message), std::string::npos) << Err();
    sim_->device().ClearFaults();
    st.sensor = 0x02;
    st.condition = 0;
    sim_->device().SetState(st);
    EXPECT_EQ(sim_->device().Stream().SheetsInFeeder(), 1u);
    EXPECT_TRUE(FilesIn(dir_ + "/trouble").empty());
  }
}

// A scanner that answers nothing is named so from the failed call itself: nothing more is
// asked of it to explain the failure (each request would cost its reply wait).
TEST_F(ScanTool, ASilentScannerIsNotAskedWhatWentWrong) {
  const std::string log = dir_ + "/silent.log";
  {
    platform::SetRegistryPath((dir_ + "/registry.sqlite").c_str());
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                              "Software\\Corvane\\Orvella\\Fenro\\{8AA2A8A0-E89C-4774-B132-451D4D3915FC}", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              static_cast<LONG>(ERROR_SUCCESS));
    const DWORD enabled = 1, level = 0xF00000FF, dest = 1;
    RegSetValueExA(h, "LogEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enabled), 4);
    RegSetValueExA(h, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
    RegSetValueExA(h, "LogDestination", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dest), 4);
    RegSetValueExA(h, "LogFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(log.c_str()),
                   static_cast<DWORD>(log.size() + 1));
    RegCloseKey(h);
    platform::SetRegistryPath(nullptr);
  }
  LoadSheets(1, 7);
  sim_->device().AddFault({fenro::sim::FaultKind::kNoReply, 0, 0, std::nullopt, std::nullopt, 0});  // until cleared
  scale_ = "0.02";
  EXPECT_EQ(Run("--output '" + dir_ + "/silent' --quiet"), 1);
  EXPECT_NE(Err().find("failed (HRESULT 0x80004005): the scanner stopped answering"), std::string::npos) << Err();
  const std::string text = Slurp(log);
  EXPECT_NE(text.find("+++scanif::SetADFOptions"), std::string::npos);
  for (const char* asked : {"+++scanif::SubscribeDriverEvents", "+++scanif::GetADFExtendedErrorInfo"})
    EXPECT_EQ(text.find(asked), std::string::npos) << asked;
  sim_->device().ClearFaults();
}

// On a terminal the progress line gives the share of the page read, ends before each message,
// and the count is in words ("1 page").
TEST_F(ScanTool, OnATerminalProgressIsAShareOfThePage) {
  struct Case {
    const char* what;
    std::string args;
    std::vector<std::string> said;
    std::vector<std::string> unsaid;
    bool jam;  // the sheet jams part-way
    int status;
  };
  const Case cases[] = {
      {"raw", "--resolution 150 --area 0,0,1200,1200", {"% of the page", "\rwrote ", "\n1 page, "},
       {" bytes, ", "pages,"}, false, 0},
      {"hardware JPEG", "--resolution 150 --area 0,0,1200,1200 --jpeg 6", {" KB so far", "\n1 page, "}, {"% of"},
       false, 0},
      {"a jam", "--resolution 150 --area 0,0,1200,1200", {"% of the page; 0 pages written   \r\nfenro-scan: ReadScanEx failed"},
       {"\n\r\n", "\r\n\r\n"}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadSheets(1, 11);
    fenro::sim::StreamOptions so = sim_->device().Stream().Options();
    so.faultSheet = c.jam ? std::optional<uint32_t>(0) : std::nullopt;
    so.faultAfterBlocks = 40;  // some reads into the page
    so.blockLines = 8;
    sim_->device().Stream().SetOptions(so);
    const std::string out = dir_ + "/tty-" + std::to_string(&c - cases);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("FENRO_TIME_SCALE", "3", 1);
      ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      const std::string cmd = std::string("exec ") + FENRO_SCAN_TOOL + " --output '" + out + "' " + c.args;
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // What it says until it closes the terminal, for at most 20 s.
    std::string said;
    char buf[4096];
    for (int waited = 0; waited < 20000;) {
      pollfd p{master, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready == 0) {
        waited += 100;
        continue;
      }
      if (ready < 0 && errno == EINTR) continue;
      const ssize_t n = ready > 0 ? ::read(master, buf, sizeof buf) : -1;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    EXPECT_EQ(WaitExit(pid, 20), c.status) << said;
    for (const std::string& piece : c.said) EXPECT_NE(said.find(piece), std::string::npos) << piece << " in " << said;
    for (const std::string& piece : c.unsaid) EXPECT_EQ(said.find(piece), std::string::npos) << piece << " in " << said;
  }
}

// A scanner that goes away in the middle of a page (its device closed while the tool waits for
// a reply) is named as disconnected at once, not as silent after a reply wait.
TEST_F(ScanTool, AScannerThatGoesAwayIsNamedAsDisconnected) {
  LoadSheets(1, 9);
  sim_->device().ClearExchanges();
  // The image read is taken and never answered: the tool waits in it.
  sim_->device().AddFault({fenro::sim::FaultKind::kNoReply, 0, 1, uint8_t{0x28}, uint8_t{0x04}, 0});
  const pid_t pid = Start("--output '" + dir_ + "/gone' --resolution 150 --quiet");
  ASSERT_GT(pid, 0);
  auto readSent = [&] {
    for (const auto& e : sim_->device().Exchanges())
      if (e.command.op == 0x28 && e.command.code == 0x04) return true;
    return false;
  };
  for (int i = 0; i < 2000 && !readSent(); ++i) ::usleep(5000);
  ASSERT_TRUE(readSent());
  sim_.reset();
  EXPECT_EQ(WaitExit(pid, 20), 1) << Err();
  EXPECT_NE(Err().find("ReadScanEx failed"), std::string::npos) << Err();
  EXPECT_NE(Err().find("the scanner was disconnected"), std::string::npos) << Err();
  EXPECT_EQ(Err().find("stopped answering"), std::string::npos) << Err();
  sim_ = std::make_unique<fenro::sim::TestDevice>("usbscan0");
}

// Ctrl-C and SIGTERM: the scan stops at the scanner's next step with 130 or 143 and no page
// file; a second Ctrl-C ends a tool stuck in a request at once, and a scanner that does not
// answer ends it after the stop's grace time, not after the request's time-out; the scanner
// is idle after, so that the next run scans.
TEST_F(ScanTool, SignalsStopTheScanAndLeaveTheScannerIdle) {
  struct Case {
    const char* what;
    fenro::sim::FaultKind fault;
    uint32_t value;
    size_t requests;  // signalled once the scanner has had this many
    std::vector<int> signals;
    int status;
    const char* scale;  // the tool's time scale
    int seconds;        // the most it may take to end
  };
  // A silent scanner's requests each last their time-out, about 20 s at scale 1: at 0.2 its
  // stop takes 7 s, the grace 1 s.
  const Case cases[] = {
      {"Ctrl-C against a slow scanner", fenro::sim::FaultKind::kDelayReply, 100, 12, {SIGINT}, 130, "3", 20},
      {"SIGTERM against a slow scanner", fenro::sim::FaultKind::kDelayReply, 100, 12, {SIGTERM}, 143, "3", 20},
      {"Ctrl-C twice against a stuck one", fenro::sim::FaultKind::kStallIn, 0, 1, {SIGINT, SIGINT}, 130, "3", 20},
      {"Ctrl-C once against a silent one", fenro::sim::FaultKind::kNoReply, 0, 1, {SIGINT}, 130, "0.2", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir_ + "/signals";
    LoadSheets(2, 40);
    sim_->device().ClearExchanges();
    sim_->device().AddFault({c.fault, c.value, 0, std::nullopt, std::nullopt, 0});
    scale_ = c.scale;
    const pid_t pid = Start("--output '" + out + "' --duplex --resolution 150");
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 2000 && sim_->device().Exchanges().size() < c.requests; ++i) ::usleep(5000);
    for (int sig : c.signals) {
      ::kill(pid, sig);
      ::usleep(100000);
    }
    EXPECT_EQ(WaitExit(pid, c.seconds), c.status) << Err();
    EXPECT_NE(Err().find("interrupted"), std::string::npos) << Err();
    EXPECT_TRUE(FilesIn(out).empty()) << Joined(FilesIn(out));
    sim_->device().ClearFaults();
    scale_ = "3";
    LoadSheets(1, 50);
    EXPECT_EQ(Run("--output '" + dir_ + "/after' --resolution 75 --quiet"), 0) << Err();
    ASSERT_EQ(::system(("rm -rf '" + dir_ + "/after'").c_str()), 0);
  }
}

}  // namespace
