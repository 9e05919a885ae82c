// The map from device and chip codes to device-control codes, and the code names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device_control/zed_codes.h"

namespace {

// One row of the code table: the value handed to the map and the exact code expected back.
struct MapCase {
  DWORD in;
  DWORD out;
};

// The values on either side of a mapped code or run pin its edges: 0x110 maps to 0x1019, but its
// neighbours 0x10F and 0x111 fall through to 0x100E. Device-control codes come back unchanged, so
// mapping a result again does no harm. A raw transport code is not accepted here: 97 gives 0x100E,
// and reaches 0x1002 only after the chip layer has turned it into 0x261.
TEST(CodeMap, DeviceChipAndBoundaryValues) {
  const MapCase cases[] = {
      // device codes
      {0x101, 0x1012}, {0x102, 0x1014}, {0x103, 0x1013}, {0x104, 0x1013}, {0x105, 0x1013},
      {0x106, 0x1013}, {0x107, 0x1015}, {0x108, 0x1018}, {0x109, 0x1019}, {0x110, 0x1019},
      {0x10A, 0x100B}, {0x10B, 0x1016}, {0x10C, 0x1017}, {0x10D, 0x101A}, {0x10E, 0x101B},
      {0x121, 0x1011}, {0x122, 0x1010}, {0x123, 0x1011}, {0x201, 0x1001},
      // chip codes
      {0x202, 0x1019}, {0x261, 0x1002}, {0x262, 0x1010}, {0x263, 0x1010}, {0x264, 0x1010},
      {0x265, 0x1010}, {0x266, 0x1010}, {0x267, 0x1010}, {0x268, 0x1010}, {0x2A1, 0x1010},
      // already device-control codes
      {0x1001, 0x1001}, {0x1005, 0x1005}, {0x101B, 0x101B}, {0x1004, 0x1004},
      // no mapping of their own
      {0, 0x100E}, {0x100, 0x100E}, {0x10F, 0x100E}, {0x111, 0x100E}, {0x120, 0x100E},
      {0x124, 0x100E}, {0x200, 0x100E}, {0x203, 0x100E}, {0x260, 0x100E}, {0x269, 0x100E},
      {0x2A0, 0x100E}, {0x2A2, 0x100E}, {0x1000, 0x100E}, {97, 0x100E},
  };
  for (const auto& c : cases) EXPECT_EQ(ZED_MapQLX2QDR(c.in), c.out) << std::hex << c.in;
}

// Zero has a name of its own, "NULL". An unknown operation is written as lower-case hex without
// padding, so 0xFF reads 0xff.
TEST(CodeNames, Operations) {
  char t[kZedNameSize];
  const struct {
    DWORD op;
    const char* name;
  } cases[] = {{0, "NULL"},           {0x12, "ZOP_INQUIRY"},     {0x14, "ZOP_COMMAND"},
               {0x28, "ZOP_READ"},    {0x2A, "ZOP_WRITE"},       {0x13, "No Define(0x13)"},
               {0xFF, "No Define(0xff)"}};
  for (const auto& c : cases) EXPECT_STREQ(ZED_FormatOPName(t, c.op), c.name);
}

// Names cannot be turned back into codes, since 43 and 44 share one. The widest fallback, eight
// hex digits, takes 21 characters and a terminator, which the caller's buffer must hold.
TEST(CodeNames, ControlCodes) {
  char t[kZedNameSize];
  const struct {
    DWORD code;
    const char* name;
  } cases[] = {
      {0, "NULL"},
      {1, "QDRC_INITIALIZEDRIVER"},
      {8, "QDRC_STOP_SCAN"},
      {9, "No Define(0x9)"},
      {10, "QDRC_FW_CODE"},
      {27, "QDRC_STOP_PAPER_FEED"},
      {30, "QDRC_POLLING_BUTTON"},
      {31, "No Define(0x1f)"},
      {32, "QDRC_OPEN_BUTTON_THREAD"},
      {43, "QDRC_CALIB_IMG_PWM"},
      {44, "QDRC_CALIB_IMG_PWM"},
      {48, "QDRC_Q_TABLE"},
      {49, "No Define(0x31)"},
      {66, "No Define(0x42)"},
      {0x12345678, "No Define(0x12345678)"},
  };
  for (const auto& c : cases) EXPECT_STREQ(ZED_FormatDTCName(t, c.code), c.name) << c.code;
}

// A qualifier has meaning only together with its code: 2 is a lamp timer under code 22 but has no
// name under code 3.
TEST(CodeNames, Qualifiers) {
  char t[kZedNameSize];
  const struct {
    DWORD code, qualifier;
    const char* name;
  } cases[] = {
      {6, 0x12, "QDRD_16BITS_IMAGE_N_STATUS"},
      {5, 0x1A, "QDRD_16BITS_IMAGE_N_STATUS_NOVM"},
      {4, 3, "QDRD_STATUS_SENSOR"},
      {14, 5, "QDRD_16x8_GAMMA_GRAY"},
      {22, 2, "QDRD_LAMP_OFF_TIMER"},
      {3, 1, "QDRD_CAP_GANNET"},
      {3, 2, "No Define(0x2)"},        // a qualifier the code does not name
      {18, 0x300, "No Define(0x300)"},  // an NVRAM address
      {7, 0, "NULL"},
      {17, 0x11, "No Define(0x11)"},    // resolution qualifiers carry no name
      {0, 0, "NULL"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(ZED_FormatDTQName(t, c.code, c.qualifier), c.name) << c.code << "/" << c.qualifier;
}

TEST(CodeNames, EachCallOverwritesItsOwnText) {
  char t[kZedNameSize];
  // Filled with non-zero bytes, so the string comparison below holds only if the call writes its
  // own terminator.
  std::memset(t, 'x', sizeof(t));
  const char* a = ZED_FormatDTCName(t, 48);
  EXPECT_EQ(a, t);
  ZED_FormatDTCName(t, 1);
  EXPECT_STREQ(t, "QDRC_INITIALIZEDRIVER");
}

TEST(Records, CommandBlockAndStatusRecordLayout) {
  // The command block is read field by field from its bytes.
  const uint8_t bytes[16] = {0x00, 0x02, 0, 0, 0x28, 0, 0x12, 0, 0x34, 0x12, 0, 0, 0x10, 0x20, 0, 0};
  QDR_VndCmd c;
  std::memcpy(&c, bytes, sizeof(c));
  EXPECT_EQ(c.dwSignature, 0x200u);
  EXPECT_EQ(c.byOP, ZOP_READ);
  EXPECT_EQ(c.byDTC, QDRC_NVRAM);
  EXPECT_EQ(c.wDTQ, 0x1234);
  EXPECT_EQ(c.dwDataLength, 0x2010u);

  QDR_ImgStatus s{};
  const uint8_t reply[16] = {0x08, 0x01, 0, 0, 0x02, 0x04, 0x07, 0x03, 0x05, 0x06, 0, 0, 0, 0, 0, 0};
  std::memcpy(s.DeviceStatus(), reply, 16);
  EXPECT_EQ(s.dwLastErr, 0x108u);
  EXPECT_EQ(s.bySensorStatus, 2);
  EXPECT_EQ(s.byButtonStatus, 4);
  EXPECT_EQ(s.byFWInfo, 7);
  EXPECT_EQ(s.byPageCount, 3);
  EXPECT_EQ(s.byPanelCount, 5);
  EXPECT_EQ(s.byPanelErrCode, 6);
  // The line count shares its storage with the panel count and panel error code: bytes 5, 6, 0, 0
  // from offset 8 read as 0x0605. Writing one view changes the other.
  EXPECT_EQ(s.dwScanningLines, 0x0605u);
  EXPECT_EQ(s.hDevice, 0u);
}

}  // namespace
