// The device's side of the table, lamp, NVRAM and calibration commands, spoken byte by byte
// on its socket: what it decodes from the wire, what it refuses, and the busy polls after
// an NVRAM transfer.
#include <gtest/gtest.h>

#include "raw_link.h"
#include "simulator/test_device.h"

namespace fenro::sim {
namespace {

using simtest::Packet;
using simtest::RawLink;

// A command takes two transfers: the 16-byte packet goes out, then a 16-byte reply is read. Only
// an accepted command is followed by a data transfer, so the helpers must be called in that order
// to keep the link in step.
class SmallOps : public ::testing::Test {
 protected:
  // Declared before the link, which connects to its socket path during construction.
  TestDevice td;
  RawLink link{td.socketPath()};
  uint32_t id = 1;

  // One command; returns the reply's device code and fills `fw` with reply byte 6.
  uint32_t Command(uint8_t op, uint8_t code, uint16_t q, uint32_t len, uint8_t* fw = nullptr) {
    link.BulkOut(id++, Packet(op, code, q, len));
    auto sent = link.Next();
    EXPECT_TRUE(sent && sent->count == 16);
    link.BulkIn(id++, 16);
    auto r = link.Next();
    if (!r || r->data.size() != 16) {
      ADD_FAILURE() << "no reply";
      // Neither success nor the 0x201 refusal, so a comparison in the caller fails too.
      return 0xFFFFFFFF;
    }
    if (fw != nullptr) *fw = r->data[6];
    return GetU32(r->data.data());
  }
  void Data(const Bytes& b) {
    link.BulkOut(id++, b);
    auto c = link.Next();
    // This leaves only the helper; the calling test goes on.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->count, b.size());
  }
  Bytes ReadData(uint32_t n) {
    link.BulkIn(id++, n);
    auto c = link.Next();
    return c ? c->data : Bytes();
  }
  uint32_t Write(uint8_t code, uint16_t q, const Bytes& b) {
    const uint32_t err = Command(kOpWrite, code, q, static_cast<uint32_t>(b.size()));
    // After a refusal the device expects a new command, and these bytes would be read as one.
    if (err == 0) Data(b);
    return err;
  }
};

TEST_F(SmallOps, QuantisationTablesArriveTransposed) {
  // Two tables of 64 bytes, each byte holding its own index, so a value read back names the wire
  // position it came from.
  Bytes wire(128);
  for (size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(Write(0x27, 0, wire), 0u);
  const auto t = td.device().Tables().QuantTables();
  ASSERT_TRUE(t);
  // Natural entry 8*row + col is wire byte 8*col + row, in each of the two tables.
  EXPECT_EQ((*t)[0], 0);
  EXPECT_EQ((*t)[1], 8);    // row 0, column 1
  EXPECT_EQ((*t)[8], 1);    // row 1, column 0
  EXPECT_EQ((*t)[63], 63);
  EXPECT_EQ((*t)[64 + 2], 64 + 16);
  // Row 7, column 6 of the second table is entry 126 and comes from wire byte 119.
  EXPECT_EQ((*t)[64 + 8 * 7 + 6], 64 + 8 * 6 + 7);
}

TEST_F(SmallOps, ColourDropBitsUnpackLeastSignificantFirst) {
  Bytes packed(4096, 0);
  // Entry number is 8 * byte + bit: bit 1 of byte 1 gives 9, and bit 7 of byte 4095 gives 32767.
  packed[1] = 0x02;     // entry 9
  packed[4095] = 0x80;  // entry 32767
  ASSERT_EQ(Write(0x26, 0, packed), 0u);
  const auto e = td.device().Tables().ColorDropEntries();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 32768u);
  // Checks the zeros as well, so a bit that lands twice or in the wrong place is caught.
  for (size_t i = 0; i < e->size(); ++i) ASSERT_EQ((*e)[i], i == 9 || i == 32767 ? 1 : 0) << i;
}

TEST_F(SmallOps, CommandsThatNameNoTableAreRefused) {
  const struct {
    const char* what;
    uint8_t op, code;
    uint16_t q;
    uint32_t len;
  } cases[] = {
      {"gamma of another size", kOpWrite, 0x0C, 0x11, 767},
      {"gamma qualifier it has not", kOpWrite, 0x0C, 2, 768},
      {"matrix too long", kOpWrite, 0x0D, 1, 53},
      {"dither 3", kOpWrite, 0x34, 3, 256},
      {"grey table 0", kOpWrite, 0x2A, 0, 72},
      {"shading of no resolution", kOpRead, 0x28, 0x61, 1000},
      {"shading of no carriage", kOpRead, 0x28, 0x13, 21504},
      {"shading too short", kOpRead, 0x28, 0x31, 100},
      {"dither read back", kOpRead, 0x34, 1, 1024},
      {"lamp of length 8", kOpWrite, 0x14, 1, 8},
      {"lamp qualifier 3", kOpRead, 0x14, 3, 16},
      {"calibration set of no resolution", kOpWrite, 0x0F, 0x10, 80},
      {"calibration image of no resolution", kOpRead, 0x21, 0x33, 10},
      {"calibration image too large", kOpRead, 0x1F, 0x11, (8u << 20) + 1},
      {"NVRAM past the end", kOpWrite, 0x10, 0x12BF, 2},
      {"NVRAM read past the end", kOpRead, 0x10, 0x12C0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the command is sent, never its data, so the refusal has to come from the code,
    // qualifier and length alone. For NVRAM the qualifier is the start address: 0x12BF is the last
    // valid byte, and a length of 2 from there runs one past it.
    EXPECT_EQ(Command(c.op, c.code, c.q, c.len), 0x201u);
  }
  // None of them started a data phase: the link still reads commands.
  EXPECT_EQ(Command(kOpInquiry, 0x02, 0, 0), 0u);
  // A refused write must not count as a table write either.
  EXPECT_EQ(td.device().Tables().Writes(), 0u);
}

TEST_F(SmallOps, LampStateFromItsWords) {
  const struct {
    Bytes rec;
    bool on;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, true},        // word 2
      {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},        // word 0 = 256
      {{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, false},       // words 1 and 3
      {Bytes(16, 0), false},
  };
  // The lamp is on when word 0 or word 2 is nonzero, whatever words 1 and 3 hold. Word 0 = 256 has
  // a zero low byte, so it shows that the whole word is tested.
  for (const auto& c : cases) {
    ASSERT_EQ(Write(0x14, 1, c.rec), 0u);
    EXPECT_EQ(td.device().LampAndNvram().LampOn(), c.on);
    ASSERT_EQ(Command(kOpRead, 0x14, 1, 16), 0u);
    // The record comes back unchanged, including words that don't affect the lamp.
    EXPECT_EQ(ReadData(16), c.rec);
  }
}

TEST_F(SmallOps, SideEdgeAndPixelOffsetShareTheirCode) {
  const Bytes edge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(Write(0x22, 1, edge), 0u);
  ASSERT_EQ(Command(kOpRead, 0x22, 1, 16), 0u);
  EXPECT_EQ(ReadData(16), edge);
  // The qualifier picks the meaning: 1 returned the record just written, while 0x21 returns a
  // generated calibration image.
  ASSERT_EQ(Command(kOpRead, 0x22, 0x21, 16), 0u);
  const Bytes image = ReadData(16);
  ASSERT_EQ(image.size(), 16u);
  for (size_t i = 0; i < image.size(); ++i) EXPECT_EQ(image[i], CalibImageByte(0x22, 0x21, i));
}

TEST_F(SmallOps, FirmwareBusyAfterEachNVRAMTransfer) {
  // Each inquiry uses up one busy poll, so three report busy and the fourth reports ready.
  td.device().LampAndNvram().SetBusyPollsAfterAccess(3);
  ASSERT_EQ(Write(0x10, 0x100, {9, 8, 7}), 0u);
  uint8_t fw = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Command(kOpInquiry, 0x02, 0, 0, &fw), 0u);
    EXPECT_NE(fw, 0) << "poll " << i;
  }
  ASSERT_EQ(Command(kOpInquiry, 0x02, 0, 0, &fw), 0u);
  EXPECT_EQ(fw, 0);
  // A read makes it busy again; the memory holds what was written.
  ASSERT_EQ(Command(kOpRead, 0x10, 0x0FF, 5), 0u);
  // Reading 5 bytes from 0x0FF covers one byte on either side of the three written at 0x100, which
  // shows that the write didn't spill over.
  EXPECT_EQ(ReadData(5), (Bytes{0, 9, 8, 7, 0}));
  ASSERT_EQ(Command(kOpInquiry, 0x02, 0, 0, &fw), 0u);
  EXPECT_NE(fw, 0);
  // One write and one read; the inquiries between them don't count.
  EXPECT_EQ(td.device().LampAndNvram().NVRAMTransfers(), 2u);
}

}  // namespace
}  // namespace fenro::sim
