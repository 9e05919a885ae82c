// A page file written as its data comes, in reads of any size: the file is the PNM header of
// the lines the page had (also when they were not the lines announced, so that the header
// changed length) and their samples, or the JPEG data as it came; a page not finished leaves
// nothing in the folder.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support/fenro_test.h"
#include "tools/fenro-scan/page_files.h"
#include "scan_files.h"

namespace {

using fenro_scan::PageFile;
using fenro_scan::SideFormat;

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

class PageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fenro_test::MakeTempDir("pagefile");
    fenro_scan::InitPageFiles();
    options_.output = dir_ + "/out";
    unsigned first = 0;
    ASSERT_TRUE(fenro_scan::CheckOutput(options_, &first));
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string dir_;
  fenro_scan::Options options_;
};

std::string Bytes(size_t n, uint32_t seed) {
  std::string d(n, '\0');
  for (char& b : d) b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  return d;
}

TEST_F(PageFileTest, TheFileIsTheHeaderOfTheLinesThePageHadAndTheirData) {
  const SideFormat p6{"P6", "ppm", 255, false}, p6wide{"P6", "ppm", 65535, true}, p5{"P5", "pgm", 255, false},
      p4{"P4", "pbm", 1, false}, jpeg{nullptr, "jpg", 0, false};
  struct Case {
    const char* what;
    SideFormat format;
    DWORD width, announced, bytesPerLine;
    size_t bytes;  // of the page as read
    size_t read;   // bytes a read
    std::string header;  // of the file; empty: JPEG, the data as it came
    size_t kept;         // bytes of data in the file
  };
  const Case cases[] = {
      {"the lines announced", p6, 100, 999, 300, 999 * 300, 4096, "P6\n100 999\n255\n", 999 * 300},
      {"a line fewer, a digit fewer", p6, 100, 1000, 300, 999 * 300, 65536, "P6\n100 999\n255\n", 999 * 300},
      {"a line more, a digit more; 16-bit samples cut between reads", p6wide, 10, 999, 60, 1000 * 60, 7,
       "P6\n10 1000\n65535\n", 1000 * 60},
      {"unknown lines, more than the move's buffer", p5, 1000, 0, 1000, 1200 * 1000, 65536, "P5\n1000 1200\n255\n",
       1200 * 1000},
      {"far fewer lines than announced, more than the buffer", p5, 1000, 100000, 1000, 1200 * 1000 + 3, 4093,
       "P5\n1000 1200\n255\n", 1200 * 1000},
      {"line art with a part line after the last", p4, 20, 10, 3, 10 * 3 + 2, 5, "P4\n20 10\n", 10 * 3},
      {"16-bit grey with an odd byte after the last line", SideFormat{"P5", "pgm", 65535, true}, 3, 4, 6, 4 * 6 + 1, 5,
       "P5\n3 4\n65535\n", 4 * 6},
      {"JPEG", jpeg, 100, 50, 300, 5001, 333, "", 5001},
      {"no data", p6, 100, 50, 300, 0, 4096, "P6\n100 0\n255\n", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = Bytes(c.bytes, static_cast<uint32_t>(n + 1));
    BUFFER_INFO info{};
    info.dwPixelWidth = c.width;
    info.dwPixelHeight = c.announced;
    info.dwBytesPerLine = c.bytesPerLine;
    const std::string path = options_.output + "/page-" + std::to_string(++n) + "." + c.format.ext;
    std::string written;
    {
      PageFile file(options_, c.format, info, path);
      for (size_t at = 0; at < data.size(); at += c.read) {
        const size_t k = std::min(c.read, data.size() - at);
        ASSERT_TRUE(file.Add(reinterpret_cast<const BYTE*>(data.data()) + at, k));
      }
      EXPECT_EQ(file.Bytes(), c.bytes);
      ASSERT_TRUE(file.Finish(&written));
    }
    EXPECT_EQ(written, path);
    std::string want = c.header + data.substr(0, c.kept);
    if (c.format.wide)
      for (size_t i = c.header.size(); i + 1 < want.size(); i += 2) std::swap(want[i], want[i + 1]);
    const std::string got = scan_files::Slurp(path);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  // Nothing but the pages.
  EXPECT_EQ(FilesIn(options_.output).size(), std::size(cases));
}

TEST_F(PageFileTest, APageNotFinishedLeavesNothing) {
  BUFFER_INFO info{};
  info.dwPixelWidth = 100;
  info.dwPixelHeight = 100;
  info.dwBytesPerLine = 300;
  const std::string data = Bytes(300 * 60, 9);
  {
    PageFile file(options_, SideFormat{"P6", "ppm", 255, false}, info, options_.output + "/page-001-front.ppm");
    ASSERT_TRUE(file.Add(reinterpret_cast<const BYTE*>(data.data()), data.size()));
  }
  EXPECT_TRUE(FilesIn(options_.output).empty());
}

}  // namespace
