// fenro-scan against the scanner daemon, each as its own process, as a user runs them: long
// JPEG jobs of printed pages, every fault the daemon can be told to make, and pages from PNM
// files that come back as they were.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "simulator/image_stream.h"
#include "test_support/fenro_test.h"
#include "daemon_fixture.h"
#include "scan_files.h"

namespace {

using fenro_test::Reap;
using fenro_test::Spawn;

using scan_files::Decoded;
using scan_files::DecodeJpeg;
using scan_files::Exists;
using scan_files::ParsePnm;
using scan_files::Pnm;
using scan_files::RestartMarkers;
using scan_files::Slurp;

std::string PageName(unsigned sheet, int side, const char* ext) {
  char name[64];
  std::snprintf(name, sizeof name, "page-%03u-%s.%s", sheet, side ? "back" : "front", ext);
  return name;
}

// A daemon in a folder of its own, and fenro-scan with a registry of the test's own.
class DaemonScan : public scan_files::DaemonFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeFolders("daemonscan", "/tmp/fenro-dsd-XXXXXX"));
    ASSERT_EQ(Scan(std::string("--register ") + FENRO_SCANIF_LIBRARY), 0) << Err();
  }
  // fenro-scan with the arguments; its clock at `scale`. A scale of 3 gives a loaded machine's
  // transfers three seconds of real time; nothing in such a run waits a limit out.
  int Scan(const std::string& args, const char* scale = "3") { return RunTool(args, scale).status; }
};

// The daemon's printed page as it scanned it.
fenro::sim::PageImage ServedPage(uint32_t sheet, int side, uint32_t lineBytes, uint32_t lines, uint32_t bits,
                                 uint32_t dpi) {
  fenro::sim::Sheet s;
  s.seed = sheet;
  s.document = true;
  return fenro::sim::RenderSide(s, side, fenro::sim::SideFormat{lineBytes, lines, bits, dpi});
}

// A JPEG page that libjpeg decodes without a warning, its restart markers in order from RST0;
// their count.
size_t ExpectCleanPage(const std::string& path, Decoded* d) {
  const std::string file = Slurp(path);
  EXPECT_TRUE(DecodeJpeg(file, d));
  EXPECT_EQ(d->warnings, 0);
  const std::vector<int> rst = RestartMarkers(file);
  for (size_t i = 0; i < rst.size(); ++i) EXPECT_EQ(rst[i], static_cast<int>(i % 8)) << "marker " << i;
  return rst.size();
}

// Mean difference per sample that a printed colour page may show after JPEG at levels 1, 6
// and 12: a little above what the level's tables cost.
double DocumentBound(unsigned level) { return level <= 1 ? 0.05 : level <= 6 ? 0.60 : 2.70; }

TEST_F(DaemonScan, TenDuplexSheetsOfJpegDecodeCleanlyAtLevelsOneSixAndTwelve) {
  for (unsigned level : {1u, 6u, 12u}) {
    SCOPED_TRACE("level " + std::to_string(level));
    StartDaemon({"--sheets", "10"});
    const std::string out = dir_ + "/jpeg-" + std::to_string(level);
    ASSERT_EQ(Scan("--output '" + out + "' --duplex --resolution 300 --area 0,0,600,750 --jpeg " +
                   std::to_string(level)),
              0)
        << Err();
    for (unsigned sheet = 1; sheet <= 10; ++sheet) {
      for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(PageName(sheet, side, "jpg"));
        Decoded d;
        ExpectCleanPage(out + "/" + PageName(sheet, side, "jpg"), &d);
        ASSERT_EQ(d.components, 3u);
        const fenro::sim::PageImage page = ServedPage(sheet, side, d.width * 3, d.height, 24, 300);
        double sum = 0;
        for (size_t i = 0; i < d.pixels.size(); ++i) sum += std::abs(int(d.pixels[i]) - int(page.data[i]));
        EXPECT_LT(sum / double(d.pixels.size()), DocumentBound(level));
      }
    }
    EXPECT_FALSE(Exists(out + "/" + PageName(11, 0, "jpg")));
  }
}

// A page larger than one transfer can carry (64 MiB, here 67 MB at 600 dpi) streams through
// like any other, on its first job and the next.
TEST_F(DaemonScan, APageLargerThanOneTransferIsScannedWhole) {
  StartDaemon({"--sheets", "2"});
  for (unsigned sheet = 1; sheet <= 2; ++sheet) {
    SCOPED_TRACE("job " + std::to_string(sheet));
    ASSERT_EQ(Scan("--output '" + dir_ + "/big' --resolution 600 --area 0,0,2550,2200 --sheets 1"), 0) << Err();
    const std::string page = Slurp(dir_ + "/big/" + PageName(sheet, 0, "ppm"));
    const std::string header = "P6\n5100 4400\n255\n";
    ASSERT_EQ(page.compare(0, header.size(), header), 0);
    EXPECT_EQ(page.size(), header.size() + size_t{5100} * 3 * 4400);
  }
}

// The first line at which a colour PNM page file differs from what the daemon drew of the
// document page, read a line at a time; -1 when it is the whole page, -2 when its header is not the page's.
long FirstWrongLine(const std::string& path, uint32_t sheet, int side, uint32_t width, uint32_t lines, uint32_t dpi) {
  std::ifstream in(path, std::ios::binary);
  const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(lines) + "\n255\n";
  std::string got(header.size(), '\0');
  if (!in.read(got.data(), static_cast<std::streamsize>(got.size())) || got != header) return -2;
  fenro::sim::Sheet s;
  s.seed = sheet;
  s.document = true;
  // The device draws lines of whole groups of 8 pixels; the file has the page's width of them.
  const fenro::sim::SideFormat f{(width + 7) / 8 * 8 * 3, lines, 24, dpi};
  std::vector<uint8_t> drawn(f.lineBytes);
  std::string line(size_t{width} * 3, '\0');
  for (uint32_t y = 0; y < lines; ++y) {
    fenro::sim::RenderLine(s, side, f, y, drawn.data());
    if (!in.read(line.data(), static_cast<std::streamsize>(line.size())) ||
        std::memcmp(line.data(), drawn.data(), line.size()) != 0)
      return y;
  }
  return in.peek() == EOF ? -1 : static_cast<long>(lines);
}

// A long page of 30 inches at 600 dpi in colour, 275 MB a side, above any one transfer and
// within what the scanner's capabilities promise, comes out whole on both sides.
TEST_F(DaemonScan, AThirtyInchPageAt600DpiInColourComesOutWholeSimplexAndDuplex) {
  constexpr uint32_t kWidth = 5100, kLines = 18000;  // 8.5 by 30 inches
  for (int sides : {1, 2}) {
    SCOPED_TRACE(sides == 1 ? "simplex" : "duplex");
    StartDaemon({"--sheets", "1"});
    const std::string out = dir_ + "/long-" + std::to_string(sides);
    ASSERT_EQ(Scan("--output '" + out + "' --resolution 600 --mode colour24 --area 0,0,2550,9000 --quiet " +
                   (sides == 2 ? "--duplex" : "--simplex")),
              0)
        << Err();
    for (int side = 0; side < sides; ++side) {
      SCOPED_TRACE(PageName(1, side, "ppm"));
      EXPECT_EQ(FirstWrongLine(out + "/" + PageName(1, side, "ppm"), 1, side, kWidth, kLines, 600), -1);
      ::unlink((out + "/" + PageName(1, side, "ppm")).c_str());
    }
    EXPECT_FALSE(Exists(out + "/" + PageName(1, 1, "ppm")));
  }
}

// A scan area's window comes back from its left and top edge: the page's pixels say where
// they are (16-bit colour: x, y and x ^ y; bits: 1 where (x + 2y) % 7 < 3), and the area
// begins 300 pixels in (inside a byte of the bitmap) and 600 down.
TEST_F(DaemonScan, AnAreasWindowComesBackFromItsOffsets) {
  constexpr unsigned kPageWidth = 1200, kPageLines = 1500;       // 4 by 5 inches at 300 dpi
  constexpr unsigned kLeft = 300, kTop = 600, kWidth = 600, kLines = 300;
  const struct Case {
    const char* mode;
    const char* ext;
    bool bits;
  } cases[] = {{"colour48", "ppm", false}, {"lineart", "pbm", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const size_t pageLineBytes = c.bits ? (kPageWidth + 7) / 8 : size_t{kPageWidth} * 6;
    std::string page(pageLineBytes * kPageLines, '\0');
    for (unsigned y = 0; y < kPageLines; ++y)
      for (unsigned x = 0; x < kPageWidth; ++x) {
        char* line = &page[y * pageLineBytes];
        if (c.bits) {
          if ((x + 2 * y) % 7 < 3) line[x / 8] = static_cast<char>(line[x / 8] | 0x80 >> (x % 8));
          continue;
        }
        const unsigned v[3] = {x, y, x ^ y};
        for (int k = 0; k < 3; ++k) {  // big-endian in the file
          line[6 * x + 2 * k] = static_cast<char>(v[k] >> 8);
          line[6 * x + 2 * k + 1] = static_cast<char>(v[k] & 0xFF);
        }
      }
    const std::string path = dir_ + "/coordinates." + c.ext;
    std::ofstream(path, std::ios::binary) << (c.bits ? "P4\n" : "P6\n") << kPageWidth << " " << kPageLines << "\n"
                                          << (c.bits ? "" : "65535\n") << page;
    StartDaemon({"--page", path});
    const std::string out = dir_ + "/area-" + c.mode;
    ASSERT_EQ(Scan("--output '" + out + "' --resolution 300 --mode " + c.mode + " --area " + std::to_string(kLeft) +
                   "," + std::to_string(kTop) + "," + std::to_string(kWidth) + "," + std::to_string(kLines)),
              0)
        << Err();
    Pnm pnm;
    ASSERT_TRUE(ParsePnm(Slurp(out + "/" + PageName(1, 0, c.ext)), &pnm));
    ASSERT_EQ(pnm.width, kWidth);
    ASSERT_EQ(pnm.height, kLines);
    const size_t lineBytes = c.bits ? (kWidth + 7) / 8 : size_t{kWidth} * 6;
    ASSERT_EQ(pnm.data.size(), lineBytes * kLines);
    for (unsigned j = 0; j < kLines; ++j)
      for (unsigned i = 0; i < kWidth; ++i) {
        const unsigned x = kLeft + i, y = kTop + j;
        const unsigned char* line = reinterpret_cast<const unsigned char*>(&pnm.data[j * lineBytes]);
        if (c.bits) {
          ASSERT_EQ((line[i / 8] >> (7 - i % 8) & 1) != 0, (x + 2 * y) % 7 < 3) << "pixel " << i << "," << j;
          continue;
        }
        const unsigned want[3] = {x, y, x ^ y};
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(unsigned(line[6 * i + 2 * k] << 8 | line[6 * i + 2 * k + 1]), want[k]) << "pixel " << i << "," << j;
      }
  }
}

TEST_F(DaemonScan, MultiPageJpegWithRestartIntervalsEqualsEachSheetScannedAlone) {
  // Above 300 dpi a duplex page has restart intervals at every level, a simplex one below
  // level 5: a page of 300 lines has 19 intervals of 16 lines, so 18 markers, and a page that
  // went on counting from the one before would begin at RST2.
  struct Case {
    const char* what;
    const char* options;
    int sides;
  };
  const Case cases[] = {{"simplex level 4", "--simplex --jpeg 4", 1}, {"duplex level 12", "--duplex --jpeg 12", 2}};
  const std::string common = " --resolution 400 --area 0,0,225,225";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string job = dir_ + "/job-" + std::to_string(c.sides);
    StartDaemon({"--sheets", "3"});
    ASSERT_EQ(Scan("--output '" + job + "' " + c.options + common), 0) << Err();
    // The same sheets again, each in a job of its own.
    StartDaemon({"--sheets", "3"});
    for (unsigned sheet = 1; sheet <= 3; ++sheet)
      ASSERT_EQ(Scan("--output '" + job + "-alone-" + std::to_string(sheet) + "' --sheets 1 " + c.options + common), 0)
          << Err();
    for (unsigned sheet = 1; sheet <= 3; ++sheet) {
      for (int side = 0; side < c.sides; ++side) {
        SCOPED_TRACE(PageName(sheet, side, "jpg"));
        Decoded d;
        EXPECT_EQ(ExpectCleanPage(job + "/" + PageName(sheet, side, "jpg"), &d), 18u);
        EXPECT_EQ(d.height, 300u);
        Decoded alone;
        ASSERT_TRUE(DecodeJpeg(Slurp(job + "-alone-" + std::to_string(sheet) + "/" + PageName(1, side, "jpg")), &alone));
        ASSERT_EQ(alone.pixels.size(), d.pixels.size());
        int worst = 0;
        for (size_t i = 0; i < d.pixels.size(); ++i) worst = std::max(worst, std::abs(int(d.pixels[i]) - int(alone.pixels[i])));
        EXPECT_LE(worst, 1);
      }
    }
  }
}

TEST_F(DaemonScan, FeederFaultsNameTheirErrorAndTheNextScanGoesOn) {
  struct Case {
    const char* option;
    const char* sheet;
    const char* error;  // the interface's error name, or what the end of the stack says
    unsigned pagesBefore;  // pages written before the fault
    int status;
  };
  const Case cases[] = {
      {"--jam-at", "2", "SERR_ADF_JAMMED", 2, 1},
      {"--multi-feed-at", "1", "SERR_ADF_MPD", 0, 1},
      {"--cover-open-at", "1", "SERR_ADF_HATCH_OPEN", 0, 1},
      {"--pick-fail-at", "2", "SERR_ADF_PICK_FAILED", 2, 1},
      {"--empty-after", "1", "2 pages", 2, 0},  // the end of the stack, after a sheet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    StartDaemon({"--sheets", "3", c.option, c.sheet});
    const std::string out = dir_ + "/" + (c.option + 2);
    EXPECT_EQ(Scan("--output '" + out + "' --duplex --resolution 150 --area 0,0,600,600"), c.status);
    EXPECT_NE(Err().find(c.error), std::string::npos) << Err();
    EXPECT_EQ(Exists(out + "/" + PageName(1, 1, "ppm")), c.pagesBefore > 0);
    // The sheets not fed are still in the feeder.
    EXPECT_EQ(Scan("--output '" + out + "-next' --duplex --resolution 150 --area 0,0,600,600"), 0) << Err();
    EXPECT_TRUE(Exists(out + "-next/" + PageName(1, 1, "ppm")));
  }
}

TEST_F(DaemonScan, AFrontEndKilledMidJobLeavesTheSheetsItHadNotFedForTheNextScan) {
  constexpr unsigned kSheets = 6, kWidth = 2550, kLines = 1200;
  StartDaemon({"--sheets", std::to_string(kSheets)});
  const std::string killed = dir_ + "/killed", next = dir_ + "/next";
  const std::vector<std::string> options = {"--duplex", "--resolution", "300", "--mode", "grey8", "--area",
                                            "0,0," + std::to_string(kWidth) + "," + std::to_string(kLines), "--quiet"};
  std::vector<std::string> args = {FENRO_SCAN_TOOL, "--output", killed};
  args.insert(args.end(), options.begin(), options.end());
  const pid_t scan = Spawn(args);
  ASSERT_GT(scan, 0);
  // Killed as soon as its first sheet is written, in the middle of the feeder.
  for (int waited = 0; waited < 10000 && !Exists(killed + "/" + PageName(1, 1, "pgm")); ++waited) ::usleep(1000);
  ::kill(scan, SIGKILL);
  EXPECT_EQ(Reap(scan), 128 + SIGKILL);
  unsigned written = 0;
  while (written < kSheets && (Exists(killed + "/" + PageName(written + 1, 0, "pgm")) ||
                               Exists(killed + "/" + PageName(written + 1, 1, "pgm"))))
    ++written;
  ASSERT_GE(written, 1u);
  ASSERT_LT(written, kSheets - 1) << "the job was over before the kill";

  // The sheet that was in the paper path went out with the abort; the ones behind it come now,
  // in order, each known by its back (the front's photograph comes back changed in grey).
  std::string rest;
  for (size_t i = 0; i + 1 < options.size(); ++i) rest += " " + options[i];
  ASSERT_EQ(Scan("--output '" + next + "'" + rest), 0) << Err();
  auto isSheet = [&](const Pnm& pnm, unsigned sheet) {
    const fenro::sim::Bytes served = ServedPage(sheet, 1, kWidth, kLines, 8, 300).data;
    return pnm.data.size() == served.size() && std::equal(served.begin(), served.end(), pnm.data.begin(),
                                                          [](uint8_t a, char b) { return a == uint8_t(b); });
  };
  Pnm pnm;
  ASSERT_TRUE(ParsePnm(Slurp(next + "/" + PageName(1, 1, "pgm")), &pnm));
  // The first sheet after the kill was still in the feeder if the front-end had not read on to it.
  const unsigned first = isSheet(pnm, written + 1) ? written + 1 : written + 2;
  unsigned page = 1;
  for (unsigned sheet = first; sheet <= kSheets; ++page, ++sheet) {
    SCOPED_TRACE(PageName(page, 1, "pgm") + " as sheet " + std::to_string(sheet));
    EXPECT_TRUE(Exists(next + "/" + PageName(page, 0, "pgm")));
    ASSERT_TRUE(ParsePnm(Slurp(next + "/" + PageName(page, 1, "pgm")), &pnm));
    EXPECT_TRUE(isSheet(pnm, sheet));
  }
  EXPECT_FALSE(Exists(next + "/" + PageName(page, 0, "pgm")));
}

TEST_F(DaemonScan, EveryInterleaveAndBlockShapeGivesTheSamePages) {
  const unsigned width = 120, height = 60;
  std::vector<std::string> args, data;
  uint32_t seed = 3;
  for (int side = 0; side < 2; ++side) {
    std::string d(size_t(width) * 3 * height, '\0');
    for (char& b : d) b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    const std::string path = dir_ + "/side-" + std::to_string(side) + ".ppm";
    std::ofstream(path, std::ios::binary) << "P6\n" << width << " " << height << "\n255\n" << d;
    args.insert(args.end(), {"--page", path});
    data.push_back(d);
  }
  const std::vector<std::string> shapes[] = {{"--interleave", "abab"},
                                             {"--interleave", "baba", "--block-lines", "1"},
                                             {"--interleave", "alla", "--block-lines", "7"},
                                             {"--interleave", "allb", "--skip-lines", "3", "--block-lines", "5"}};
  int run = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape[1] + (shape.size() > 2 ? " " + shape.back() : std::string()));
    std::vector<std::string> daemon = args;
    daemon.insert(daemon.end(), shape.begin(), shape.end());
    StartDaemon(daemon);
    const std::string out = dir_ + "/shape-" + std::to_string(run++);
    ASSERT_EQ(Scan("--output '" + out + "' --duplex --resolution 300 --mode colour24 --area 0,0," +
                   std::to_string(width) + "," + std::to_string(height)),
              0)
        << Err();
    for (int side = 0; side < 2; ++side) {
      Pnm pnm;
      ASSERT_TRUE(ParsePnm(Slurp(out + "/" + PageName(1, side, "ppm")), &pnm));
      EXPECT_TRUE(pnm.data == data[static_cast<size_t>(side)]) << (side ? "back" : "front");
    }
  }
}

struct LinkFault {
  const char* name;
  const char* option;
  const char* request;
  const char* error;  // the interface's error name
};

class DaemonLinkFault : public DaemonScan, public ::testing::WithParamInterface<LinkFault> {};

TEST_P(DaemonLinkFault, FailsThatScanAndTheNextGoesOn) {
  // At the start command (operation 0x14, code 0x05) of the first scan, whose waits are scaled
  // to a twentieth, so that the host gives up after a second.
  const LinkFault& f = GetParam();
  StartDaemon({"--sheets", "2", f.option, f.request});
  const std::string out = dir_ + "/" + f.name;
  EXPECT_EQ(Scan("--output '" + out + "' --resolution 150 --area 0,0,600,600", "0.05"), 1);
  EXPECT_NE(Err().find("StartScan"), std::string::npos) << Err();
  EXPECT_NE(Err().find(f.error), std::string::npos) << Err();
  // The next scan gives up the sheet the failed start left in the path and scans the other.
  EXPECT_EQ(Scan("--output '" + out + "-next' --resolution 150 --area 0,0,600,600"), 0) << Err();
  EXPECT_TRUE(Exists(out + "-next/" + PageName(1, 0, "ppm")));
}

INSTANTIATE_TEST_SUITE_P(AtTheStart, DaemonLinkFault,
                         ::testing::Values(
                             LinkFault{"no_reply", "--no-reply-at", "1/1405", "SERR_SCANNER_COMMUNICATION_FAILED"},
                             LinkFault{"late_reply", "--late-reply-at", "1/1405,2500", "SERR_SCANNER_COMMUNICATION_FAILED"},
                             LinkFault{"short_reply", "--short-reply-at", "1/1405,8", "SERR_SCANNER_COMMUNICATION_FAILED"},
                             LinkFault{"device_code", "--error-at", "1/1405,103", "SERR_ADF_JAMMED"},
                             LinkFault{"stale_reply", "--stale-reply-at", "1/1405", "SERR_SCANNER_COMMUNICATION_FAILED"},
                             LinkFault{"stale_code", "--stale-error-at", "1/1405,103", "SERR_SCANNER_COMMUNICATION_FAILED"}),
                         [](const ::testing::TestParamInfo<LinkFault>& i) { return std::string(i.param.name); });

// The scanner library's log, kept in the test's folder: a run's progress through the calls.
void LogCallsTo(const std::string& registry, const std::string& log) {
  platform::SetRegistryPath(registry.c_str());
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                            "Software\\Corvane\\Orvella\\Fenro\\{8AA2A8A0-E89C-4774-B132-451D4D3915FC}", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            static_cast<LONG>(ERROR_SUCCESS));
  const DWORD enabled = 1, level = 0xF00000FF, dest = 1;
  RegSetValueExA(h, "LogEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enabled), 4);
  RegSetValueExA(h, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
  RegSetValueExA(h, "LogDestination", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dest), 4);
  RegSetValueExA(h, "LogFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(log.c_str()), static_cast<DWORD>(log.size() + 1));
  RegCloseKey(h);
  platform::SetRegistryPath(nullptr);
}

// Every exit status the help promises, one case a line: the daemon's paper and faults, a run
// before (its status 0), the run, a signal once it has started the first page, its status, a
// piece of what it says and the page files it leaves.
TEST_F(DaemonScan, EveryExitStatusOfTheHelp) {
  struct Case {
    const char* what;
    std::vector<std::string> daemon;
    std::string before;  // a run first, in the same daemon; empty: none
    std::string args;
    int signal;  // sent once the run has started its first page; 0: none
    int status;
    const char* message;
    unsigned pages;  // page files left
  };
  const std::string small = " --resolution 75 --area 0,0,300,300 ";
  constexpr unsigned kAnyPages = ~0u;
  const Case cases[] = {
      {"done", {"--sheets", "2"}, "", small, 0, 0, "2 pages", 2},
      {"one page", {"--sheets", "1"}, "", small, 0, 0, "\n1 page, ", 1},
      {"the feeder runs empty after a sheet", {"--sheets", "3", "--empty-after", "1"}, "", small + "--duplex", 0, 0,
       "2 pages", 2},
      {"an error", {"--sheets", "2", "--jam-at", "1"}, "", small, 0, 1, "ReadScanEx failed: error 100", 0},
      {"an unknown option", {"--sheets", "1"}, "", "--frobnicate", 0, 2, "unknown option --frobnicate", 0},
      {"an area of no width", {"--sheets", "1"}, "", "--area 0,0,0,300", 0, 2, "a width and a length above 0", 0},
      {"an area wider than the bed", {"--sheets", "1"}, "", "--area 0,0,9999,300", 0, 2,
       "--area 0,0,9999,300 reaches past the largest page the scanner takes, 2550 by 10200", 0},
      {"an area longer than the longest page", {"--sheets", "1"}, "", "--area 0,10000,300,300", 0, 2,
       "reaches past the largest page the scanner takes", 0},
      {"scan parameters the scanner refuses", {"--sheets", "1", "--error-at", "1/2A09,1003"}, "", small, 0, 2,
       "StartScan failed: error 2 SERR_INVALID_PARAMETER (HRESULT 0x80004005): the scanner refuses --area 0,0,300,300 "
       "--resolution 75 --mode colour24",
       0},
      {"no sheet in the feeder", {}, "", small, 0, 3, "no sheet in the feeder; nothing scanned", 0},
      {"the feeder empty at the first pick", {"--sheets", "3", "--empty-after", "1"}, small + "--sheets 1", small, 0,
       3, "no sheet in the feeder; nothing scanned", 0},
      // Replies 100 ms late: the job is still on when the signal comes, whatever page it is at.
      {"SIGINT", {"--sheets", "3", "--reply-delay", "100"}, "", small, SIGINT, 130, "interrupted", kAnyPages},
      {"SIGTERM", {"--sheets", "3", "--reply-delay", "100"}, "", small, SIGTERM, 143, "interrupted", kAnyPages},
  };
  const std::string log = dir_ + "/scanif.log";
  LogCallsTo(dir_ + "/registry.sqlite", log);
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartDaemon(c.daemon);
    const std::string out = dir_ + "/status-" + std::to_string(run++);
    if (!c.before.empty()) {
      ASSERT_EQ(Scan("--output '" + out + "-before' " + c.before), 0) << Err();
    }
    int status = 0;
    if (c.signal == 0) {
      status = Scan("--output '" + out + "' " + c.args);
    } else {
      ASSERT_EQ(std::system(("rm -f '" + log + "'").c_str()), 0);
      const pid_t pid = Spawn({"/bin/sh", "-c",
                               std::string("FENRO_TIME_SCALE=3 exec ") + FENRO_SCAN_TOOL + " --output '" + out + "' " +
                                   c.args + " 2>'" + dir_ + "/err.txt'"});
      ASSERT_GT(pid, 0);
      for (int i = 0; i < 4000 && Slurp(log).find("+++scanif::ReadScanEx") == std::string::npos; ++i) ::usleep(5000);
      ::kill(pid, c.signal);
      status = Reap(pid, 20000);
    }
    EXPECT_EQ(status, c.status) << Err();
    EXPECT_NE(Err().find(c.message), std::string::npos) << Err();
    EXPECT_EQ(("\n" + Err()).find("\n\n"), std::string::npos) << "a blank line in: " << Err();
    unsigned pages = 0;
    for (unsigned sheet = 1; sheet <= 3; ++sheet)
      for (int side = 0; side < 2; ++side) pages += Exists(out + "/" + PageName(sheet, side, "ppm")) ? 1 : 0;
    if (c.pages != kAnyPages) {
      EXPECT_EQ(pages, c.pages);
    }
  }
}

// The device as it is served (usbscan0) and in full, and each option's value after a space or
// after "=": the page comes in the size they ask for.
TEST_F(DaemonScan, OptionValuesAfterASpaceOrAnEqualsSignAndTheDeviceAsServed) {
  struct Case {
    std::string args;
    unsigned width, height;
  };
  const Case cases[] = {
      {"--device usbscan0 --resolution=300 --area=0,0,300,150", 300, 150},
      {"--device=usbscan0 --resolution 150 --area 0,0,300,150", 150, 75},
      {"--device '\\\\.\\usbscan0' --resolution=75 --area 0,0,600,300 --mode=grey8", 150, 75},
      {"--resolution=300 --area=0,0,300,150 --sheets=1 --prefix=page --quiet", 300, 150},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    StartDaemon({"--sheets", "1"});
    const std::string out = dir_ + "/forms-" + std::to_string(run++);
    ASSERT_EQ(Scan("--output='" + out + "' " + c.args), 0) << Err();
    Pnm pnm;
    const bool grey = c.args.find("grey8") != std::string::npos;
    ASSERT_TRUE(ParsePnm(Slurp(out + "/" + PageName(1, 0, grey ? "pgm" : "ppm")), &pnm)) << Err();
    EXPECT_EQ(pnm.width, c.width);
    EXPECT_EQ(pnm.height, c.height);
  }
}

// A reply lost or cut short on the link is named as a link failure, never as paper in the
// path: with sheets in the tray the feeder's own report would always say so. A status reply
// that device control absorbs leaves the scan whole.
TEST_F(DaemonScan, ALinkFaultIsNeverBlamedOnPaper) {
  struct Case {
    const char* what;
    std::vector<std::string> fault;
    const char* words;  // in the message when the scan fails
    bool mayBeAbsorbed;
  };
  const char* lost = "a reply from the scanner was lost or cut short";
  const char* stopped = "the scanner stopped answering";
  const char* cut = "the scanner's reply could not be used (cut short or garbled on the link)";
  const Case cases[] = {
      {"the feeder options' status reply cut", {"--short-reply-at", "1,8"}, lost, true},
      {"the scan parameters' status reply cut", {"--short-reply-at", "3,8"}, lost, true},
      {"the parameters' reply cut", {"--short-reply-at", "1/2A09,8"}, cut, false},
      {"the start's reply cut", {"--short-reply-at", "1/1405,4"}, cut, false},
      {"the image read unanswered", {"--no-reply-at", "1/2804"}, stopped, false},
      // Error 9 also stands for a device code without a name: not called a lost reply.
      {"the start's reply with an unknown code", {"--error-at", "1/1405,999"},
       "cut short, garbled, or with an error code this driver does not know", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--sheets", "2"};
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    StartDaemon(args);
    const std::string out = dir_ + "/cut";
    const int status = Scan("--output '" + out + "' --resolution 75 --area 0,0,300,300 --quiet", "0.05");
    const std::string err = Err();
    for (const char* blame : {"paper", "cover", "jam", "feeder", "error 0", "none"})
      EXPECT_EQ(err.find(blame), std::string::npos) << blame << " in: " << err;
    EXPECT_EQ(("\n" + err).find("\n\n"), std::string::npos) << "a blank line in: " << err;
    if (status == 0 && c.mayBeAbsorbed) continue;
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find(c.words), std::string::npos) << err;
    ASSERT_EQ(std::system(("rm -rf '" + out + "'").c_str()), 0);
  }
}

TEST_F(DaemonScan, PagesFromFilesComeBackByteExactInTheRawModes) {
  struct Case {
    const char* mode;
    const char* magic;
    unsigned maxval;
    unsigned bytesPerPixel;  // 0: packed bits
  };
  const Case cases[] = {
      {"lineart", "P4", 0, 0}, {"grey8", "P5", 255, 1}, {"grey16", "P5", 65535, 2},
      {"colour24", "P6", 255, 3}, {"colour48", "P6", 65535, 6},
  };
  const unsigned width = 120, height = 60;  // at 300 dpi, the scan area in 1/300 inch
  uint32_t seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Three sides: sheet 1 front and back, sheet 2 front (its back white).
    std::vector<std::string> files, data;
    std::vector<std::string> args;
    const size_t lineBytes = c.bytesPerPixel ? size_t(width) * c.bytesPerPixel : (width + 7) / 8;
    for (int k = 0; k < 3; ++k) {
      std::string d(lineBytes * height, '\0');
      for (char& b : d) b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
      std::string header = std::string(c.magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
      if (c.maxval) header += std::to_string(c.maxval) + "\n";
      const std::string path = dir_ + "/" + c.mode + "-" + std::to_string(k) + ".pnm";
      std::ofstream(path, std::ios::binary) << header << d;
      args.insert(args.end(), {"--page", path});
      data.push_back(d);
    }
    StartDaemon(args);
    const std::string out = dir_ + "/raw-" + c.mode;
    ASSERT_EQ(Scan("--output '" + out + "' --duplex --resolution 300 --area 0,0," + std::to_string(width) + "," +
                   std::to_string(height) + " --mode " + c.mode),
              0)
        << Err();
    const char* ext = c.magic[1] == '4' ? "pbm" : c.magic[1] == '5' ? "pgm" : "ppm";
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(PageName(1 + k / 2, k % 2, ext));
      Pnm pnm;
      ASSERT_TRUE(ParsePnm(Slurp(out + "/" + PageName(1 + k / 2, k % 2, ext)), &pnm));
      EXPECT_EQ(pnm.magic, c.magic);
      EXPECT_EQ(pnm.width, width);
      EXPECT_EQ(pnm.height, height);
      EXPECT_EQ(pnm.maxval, c.maxval);
      const std::string white(lineBytes * height, c.bytesPerPixel ? '\xFF' : '\0');
      EXPECT_TRUE(pnm.data == (k < 3 ? data[static_cast<size_t>(k)] : white));
    }
    EXPECT_FALSE(Exists(out + "/" + PageName(3, 0, ext)));
  }
}

}  // namespace
