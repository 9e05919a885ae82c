// fenro-scan as its own process against the in-process simulated scanner: the scanner served
// for a test with a folder, registry and global folder of its own, sheets loaded into it, and
// the pages it sent, for the tests to compare the files with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "simulator/image_stream.h"
#include "simulator/scanner_commands.h"
#include "simulator/test_device.h"

namespace scan_files {

class DeviceFixture : public ::testing::Test {
 protected:
  // The test's folder `dir` and the environment that points into it; the scanner served.
  void ServeIn(const std::string& dir) {
    dir_ = dir;
    ::setenv("FENRO_REGISTRY", (dir_ + "/registry.sqlite").c_str(), 1);
    ::setenv("FENRO_GLOBAL_DIR", (dir_ + "/global").c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    sim_ = std::make_unique<fenro::sim::TestDevice>("usbscan0");
  }
  void TearDown() override {
    sim_.reset();
    for (const char* v : {"FENRO_REGISTRY", "FENRO_GLOBAL_DIR", "TMPDIR"}) ::unsetenv(v);
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  void LoadSheets(uint32_t n, uint32_t firstSeed) {
    std::vector<fenro::sim::Sheet> sheets(n);
    for (uint32_t i = 0; i < n; ++i) sheets[i].seed = firstSeed + i;
    sim_->device().Stream().LoadSheets(sheets);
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

}  // namespace scan_files
