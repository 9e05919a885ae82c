// What the in-process simulated scanner sent, for the tests of fenro-scan to compare the files
// it wrote with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "simulator/device.h"
#include "simulator/image_stream.h"
#include "simulator/scanner_commands.h"

namespace scan_files {

// The side of the sheet of `seed` as `device` scanned it, in lines of the device's size.
inline fenro::sim::PageImage DeviceSide(fenro::sim::ScannerDevice& device, uint32_t seed, int side) {
  const auto block = device.Model().ScanParameters();
  EXPECT_TRUE(block.has_value());
  fenro::sim::Sheet sheet;
  sheet.seed = seed;
  return fenro::sim::RenderSide(sheet, side, (*block)[fenro::sim::kSpWidthBytes], (*block)[fenro::sim::kSpLines]);
}

}  // namespace scan_files
