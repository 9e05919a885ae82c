// Record layouts as another program sees them: bytes at the documented offsets.
#include <gtest/gtest.h>

#include <cstring>

#include "scanner_interface/scanif_records.h"

namespace {

// Copies the record's memory as it lies, padding included, so offsets can be checked without
// naming a field. memcpy requires T to be trivially copyable.
template <class T>
std::vector<uint8_t> Bytes(const T& record) {
  std::vector<uint8_t> b(sizeof(T));
  std::memcpy(b.data(), &record, sizeof(T));
  return b;
}

// Puts the lowest byte first by shifts, so the expected order does not depend on the machine. Each
// byte is widened before its shift; 0xCA shifted by 24 would not fit a signed int.
uint32_t U32At(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
         static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}
uint16_t U16At(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}

// Sets single fields to values with distinct bytes and looks for them at fixed offsets, so an
// inserted, resized or reordered member is noticed.
TEST(Records, FieldsLandLittleEndianAtTheirOffsets) {
  SCANNER_CAPABILITIES caps{};
  caps.dwMaximumWidth = 0x11223344;
  caps.dwGammaBytesPerEntry = 0xA1B2;  // 16 bits despite its prefix
  caps.cSharpSmoothDefault = -3;
  auto b = Bytes(caps);
  EXPECT_EQ(U32At(b, 28), 0x11223344u);
  EXPECT_EQ(U16At(b, 88), 0xA1B2u);
  EXPECT_EQ(b[90], 0);
  // -3 in 8 bits is 256 - 3 = 253, or 0xFD.
  EXPECT_EQ(b[98], 0xFD);

  ADF_CAPABILITIES adf{};
  adf.wADFType = 0x0102;
  auto a = Bytes(adf);
  EXPECT_EQ(U16At(a, 18), 0x0102u);

  CONTROL_PANEL_CAPABILITIES panel{};
  panel.dwMaxDestinationListEntryLength = 0xFFFF;
  panel.dwSupportedLCDlanguages = 0xCAFEBABE;
  auto p = Bytes(panel);
  EXPECT_EQ(U16At(p, 148), 0xFFFFu);
  EXPECT_EQ(U16At(p, 150), 0u);  // padding, not part of the field
  EXPECT_EQ(U32At(p, 152), 0xCAFEBABEu);

  RESCCD_CAPABILITIES res{};
  res.wDiscreteRes[29].byNumCCD = 7;
  res.wContinuousRes[0].bXYSame = -1;
  res.dwXMagCorrectDiscrete = 0x01020304;
  auto r = Bytes(res);
  // The discrete entries start at 4 and take 6 bytes each, so entry 29 starts at 178 and its
  // byNumCCD is byte 182. Thirty entries end at 184, where the continuous ones begin.
  EXPECT_EQ(r[4 + 29 * 6 + 4], 7);
  EXPECT_EQ(r[184 + 9], 0xFF);
  EXPECT_EQ(U32At(r, 484), 0x01020304u);
}

// Three bytes per colour with no gap: byte i holds i + 1 only if the members keep their order and
// no colour is padded to 4 bytes.
TEST(Records, ColourArraysArePacked) {
  FENRO_RGB colours[5] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}};
  static_assert(sizeof(colours) == 15);
  const auto* bytes = reinterpret_cast<const uint8_t*>(colours);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(bytes[i], i + 1);
}

}  // namespace
