// The image tables through the dispatcher against the simulated scanner: the command and
// the data as the device decoded them, the tables it kept and handed back, failures of
// either phase and of the allocations, and the quantisation tables of each level.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "device_control/compression.h"
#include "device_control/tests/small_ops_fixture.h"
#include "device_control/zed_tables.h"
#include "simulator/tables.h"

namespace {

using fenro::sim::Fault;
using fenro::sim::FaultKind;
using smallops::Bytes;
using smallops::Pattern;

// Drives the table requests of a connected scan controller and checks both ends of the link: the
// status returned to the caller, and what the simulated scanner recorded and stored. Requests go
// through Run, except where a test calls an operation directly. Each test gets its own device,
// handle and controller. Within a test the loops share them, so Mark, or Reconnect which ends in
// it, starts every pass by clearing the recorded exchanges and faults and rebasing the traffic
// counters. A fault must therefore be added after Mark, and an exchange count covers the current
// pass alone.
class Tables : public smallops::Connected {
 protected:
  // A new link to the same device, adopted by the controller.
  void Reconnect() {
    // The controller still works with the handle lent to it at connect, so it is terminated before
    // that handle is closed.
    ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER, 0, 0, nullptr, nullptr).dwLastErr, 0u);
    CloseHandle(handle);
    handle = CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 4, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // Same order as the fixture's Connect: initialise first, then lend the new handle.
    ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_INITIALIZEDRIVER, 0, 0, nullptr, nullptr).dwLastErr, 0u);
    HANDLE lent = handle;
    ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &lent, nullptr).dwLastErr, 0u);
    // The base counters and exchange list now exclude whatever the old link and the connect
    // sequence sent.
    Mark();
  }
};

// One table as the caller names it and as it must appear on the wire. The wire pair is also the
// key under which the simulator stores the table.
struct TableCase {
  const char* what;
  BYTE code;      // host control code
  WORD q;         // host qualifier
  BYTE wireCode;
  WORD wireQ;
  // Length of the whole table, used both as the caller's buffer length and as the length expected
  // in the command.
  DWORD bytes;
  bool readBack;  // the device hands the table back on a read of the same qualifier
};

// In these rows the qualifier passes through unchanged and the control code is checked against its
// own wire value. Tables sharing a wire code, such as the two grey tables under 0x2A, are told
// apart by the qualifier alone.
const TableCase kTables[] = {
    {"gamma 8x8", QDRC_GAMMA_TABLE, 0x11, 0x0C, 0x11, 768, true},
    {"gamma 16x8", QDRC_GAMMA_TABLE, 1, 0x0C, 1, 196608, true},
    {"colour matrix", QDRC_RGB_MATRIX, 1, 0x0D, 1, 52, true},
    {"convolution", QDRC_CONVOLUTION, 1, 0x0E, 1, 40, true},
    {"dither 16x16", QDRC_DITHER, 1, 0x34, 1, 1024, false},
    {"dither 8x8", QDRC_DITHER, 2, 0x34, 2, 256, false},
    {"grey table 1", QDRC_GRAY_TABLE, 1, 0x2A, 1, 72, false},
    {"grey table 2", QDRC_GRAY_TABLE, 2, 0x2A, 2, 72, false},
};

TEST_F(Tables, EachTableReachesTheDeviceAsSentAndComesBack) {
  uint32_t seed = 1;
  for (const auto& c : kTables) {
    SCOPED_TRACE(c.what);
    Mark();
    // A new seed per row keeps equal-sized tables distinct: the two 72-byte grey tables differ, so
    // one stored under the other's qualifier would be noticed.
    const Bytes table = Pattern(c.bytes, seed++);
    const QDR_ImgStatus s = sc.Run(ZOP_WRITE, c.code, c.q, c.bytes, table.data(), nullptr);
    ASSERT_EQ(s.dwLastErr, 0u);
    const auto ex = device().Exchanges();
    // Command and data count as one exchange, so a table split over several commands would fail
    // here.
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].command.op, 0x2A);
    EXPECT_EQ(ex[0].command.code, c.wireCode);
    EXPECT_EQ(ex[0].command.qualifier, c.wireQ);
    EXPECT_EQ(ex[0].command.length, c.bytes);
    EXPECT_TRUE(ex[0].writeComplete);
    EXPECT_EQ(ex[0].writeData, table);
    EXPECT_EQ(device().Tables().Table(c.wireCode, c.wireQ), table);
    if (!c.readBack) continue;

    // The filler differs from the pattern, so the comparison below fails if the read reports
    // success without filling the buffer.
    Bytes back(c.bytes, 0xEE);
    ASSERT_EQ(sc.Run(ZOP_READ, c.code, c.q, c.bytes, nullptr, back.data()).dwLastErr, 0u);
    EXPECT_EQ(back, table);
    // The write is still in the list because there was no Mark in between; the read is the last
    // entry.
    const auto rd = device().Exchanges().back().command;
    EXPECT_EQ(rd.op, 0x28);
    EXPECT_EQ(rd.code, c.wireCode);
    EXPECT_EQ(rd.qualifier, c.wireQ);
    EXPECT_EQ(rd.length, c.bytes);
  }
}

// The first hex digit of the qualifier decides the size and the second does not: 0x11 and 0x12
// both give 86272 bytes, 0x21 and 0x22 half of that.
TEST_F(Tables, ShadingDataOfEachResolutionAndCarriage) {
  const struct {
    WORD q;
    DWORD bytes;
  } cases[] = {{0x11, 86272}, {0x12, 86272}, {0x21, 43136}, {0x22, 43136}, {0x31, 21504},
               {0x32, 21504}, {0x41, 21504}, {0x42, 21504}, {0x51, 10752}, {0x52, 10752}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    Mark();
    EXPECT_EQ(ZED_ShadingBytes(c.q), c.bytes);
    // The simulator is loaded directly, as the shading data is only read here. Seeding with the
    // qualifier makes 0x11 and 0x12 differ in content despite their equal size.
    device().Tables().SetShading(c.q, Pattern(c.bytes, c.q));
    Bytes got(c.bytes + 16, 0xEE);
    ASSERT_EQ(sc.Run(ZOP_READ, QDRC_SHADING_BY_RES, c.q, c.bytes, nullptr, got.data()).dwLastErr, 0u);
    const auto cmd = device().Exchanges().back().command;
    EXPECT_EQ(cmd.op, 0x28);
    EXPECT_EQ(cmd.code, 0x28);
    EXPECT_EQ(cmd.qualifier, c.q);
    EXPECT_EQ(cmd.length, c.bytes);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + c.bytes), Pattern(c.bytes, c.q));
    // Exactly the table: nothing past it is touched.
    EXPECT_EQ(Bytes(got.begin() + c.bytes, got.end()), Bytes(16, 0xEE));
  }
}

TEST_F(Tables, ColourDropTablePacksToBits) {
  Bytes ones(kZedColorDropEntries, 1), zeros(kZedColorDropEntries, 0), nine(kZedColorDropEntries, 0);
  // Fixes the bit order. Entry 9 belongs in byte 9 / 8 = 1 at bit 9 % 8 = 1, counted from the
  // least significant, which gives 0x02; packing from the top bit would give 0x40.
  nine[9] = 1;
  Bytes mixed = Pattern(kZedColorDropEntries, 7);
  // A value such as 0x04 becomes 0, while 0x02 stays and must still set its bit, so packing just
  // the lowest bit of an entry would fail.
  for (auto& v : mixed) v = (v & 3) == 0 ? 0 : v;  // zeros and assorted non-zero values
  const struct {
    const char* what;
    const Bytes& entries;
    // Empty when no literal result is given; the row then rests on the device's unpacked entries.
    std::optional<Bytes> packed;
  } cases[] = {
      {"all set", ones, Bytes(4096, 0xFF)},
      {"all clear", zeros, Bytes(4096, 0x00)},
      {"entry 9 alone", nine, [] { Bytes b(4096, 0); b[1] = 0x02; return b; }()},
      {"mixed", mixed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mark();
    ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_COLORDROP_TABLE, 0, kZedColorDropEntries, c.entries.data(), nullptr).dwLastErr,
              0u);
    const auto ex = device().Exchanges();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].command.code, 0x26);
    EXPECT_EQ(ex[0].command.qualifier, 0);
    // The caller passes one byte per entry, but the command must carry the packed length, one bit
    // per entry.
    EXPECT_EQ(ex[0].command.length, 4096u);
    ASSERT_EQ(ex[0].writeData.size(), 4096u);
    if (c.packed) {
      EXPECT_EQ(ex[0].writeData, *c.packed);
    }
    // The device unpacks what it got: entry i set exactly where the caller's entry is not 0.
    const auto entries = device().Tables().ColorDropEntries();
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i)
      ASSERT_EQ((*entries)[i], c.entries[i] != 0 ? 1 : 0) << "entry " << i;
  }
}

TEST_F(Tables, AllocationFailureSendsNothingAndReportsNoMemory) {
  const Bytes entries(kZedColorDropEntries, 1);
  // Makes the next allocation fail; TearDown resets the count so that an unused failure cannot
  // reach a later test.
  CZEDScanCtrl::FailNextAllocations(1);
  BOOL ok = TRUE;
  QDR_ImgStatus s = sc.Run(ZOP_WRITE, QDRC_COLORDROP_TABLE, 0, kZedColorDropEntries, entries.data(), nullptr, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(s.dwLastErr, QDRE_NO_MEMORY);
  EXPECT_TRUE(NoTraffic());
  // The link is still in step: the next table goes through whole.
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_COLORDROP_TABLE, 0, kZedColorDropEntries, entries.data(), nullptr).dwLastErr, 0u);
  EXPECT_EQ(device().Exchanges().back().writeData, Bytes(4096, 0xFF));

  // The work buffer of a 16-bit gamma download.
  const Bytes gamma(kZedGamma16x8Bytes, 3);
  // The successful colour drop send above moved data, so NoTraffic needs a new base.
  Mark();
  CZEDScanCtrl::FailNextAllocations(1);
  // ok is still TRUE or FALSE from before, but Run overwrites it on every call, so the check below
  // sees this request's result.
  s = sc.Run(ZOP_WRITE, QDRC_GAMMA_TABLE, 0x16, kZedGamma16x8Bytes, gamma.data(), nullptr, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(s.dwLastErr, QDRE_NO_MEMORY);
  // A failed allocation must leave the pointer null, not pointing at a buffer that does not exist.
  EXPECT_EQ(sc.m_pGammaWork, nullptr);
  EXPECT_TRUE(NoTraffic());
}

// Qualifiers 0x16 and 0x17 fill the controller's work buffer and send nothing, unlike 0x11 and 1
// in kTables, which go straight to the device.
TEST_F(Tables, SixteenBitGammaDownloadStaysOnTheHost) {
  const Bytes gamma(kZedGamma16x8Bytes, 9);
  for (WORD q : {WORD{0x16}, WORD{0x17}}) {
    SCOPED_TRACE(q);
    Mark();
    ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_GAMMA_TABLE, q, kZedGamma16x8Bytes, gamma.data(), nullptr).dwLastErr, 0u);
    EXPECT_NE(sc.m_pGammaWork, nullptr);
    EXPECT_TRUE(NoTraffic());
  }
  // Terminate frees it.
  ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER, 0, 0, nullptr, nullptr).dwLastErr, 0u);
  EXPECT_EQ(sc.m_pGammaWork, nullptr);
}

TEST_F(Tables, FailedPhasesAreReportedForEveryTable) {
  const struct {
    const char* what;
    Fault fault;
    DWORD code;
    bool commandSeen;
  } faults[] = {
      {"device refuses the command", Fault{FaultKind::kDeviceError, 0x101, 1, {}, {}}, QDRE_HATCH_OPEN, true},
      {"command packet not taken", Fault{FaultKind::kWriteError, 31, 1, {}, {}}, QDRE_TRANSPORT, false},
  };
  for (const auto& c : kTables) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(c.what) + ": " + f.what);
      // A packet the device did not take leaves the link to be confirmed first.
      ASSERT_EQ(sc.Run(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0, nullptr, nullptr).dwLastErr, 0u);
      Mark();
      device().AddFault(f.fault);
      const Bytes table(c.bytes, 5);
      BOOL ok = TRUE;
      const QDR_ImgStatus s = sc.Run(ZOP_WRITE, c.code, c.q, c.bytes, table.data(), nullptr, &ok);
      EXPECT_FALSE(ok);
      EXPECT_EQ(s.dwLastErr, f.code);
      EXPECT_EQ(device().Exchanges().size(), f.commandSeen ? 1u : 0u);
      EXPECT_FALSE(device().Tables().Table(c.wireCode, c.wireQ).has_value());
    }
  }
}

TEST_F(Tables, FailedDataPhaseIsReported) {
  // The command is answered, then the data phase fails: the device never gets the table
  // (or the host never gets it), and the request must not end as a success.
  const struct {
    const char* what;
    BYTE op, code;
    WORD q;
    DWORD bytes;
    FaultKind kind;
  } cases[] = {
      {"grey table, data cut short", ZOP_WRITE, QDRC_GRAY_TABLE, 1, 72, FaultKind::kShortWrite},
      {"colour matrix, data cut short", ZOP_WRITE, QDRC_RGB_MATRIX, 1, 52, FaultKind::kShortWrite},
      {"dither 8x8, data not taken", ZOP_WRITE, QDRC_DITHER, 2, 256, FaultKind::kWriteError},
      {"colour drop, data cut short", ZOP_WRITE, QDRC_COLORDROP_TABLE, 0, kZedColorDropEntries,
       FaultKind::kShortWrite},
      {"gamma 8x8 read, data lost", ZOP_READ, QDRC_GAMMA_TABLE, 0x11, 768, FaultKind::kReadError},
      {"convolution read, data lost", ZOP_READ, QDRC_CONVOLUTION, 1, 40, FaultKind::kReadError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reconnect();  // a link whose data phase broke is out of step
    // The first operation of the kind (the command packet or the reply) goes through.
    device().AddFault(Fault{c.kind, 8, 1, {}, {}, 1});
    Bytes buf(c.bytes, 1);
    BOOL ok = TRUE;
    const QDR_ImgStatus s = c.op == ZOP_WRITE ? sc.Run(c.op, c.code, c.q, c.bytes, buf.data(), nullptr, &ok)
                                              : sc.Run(c.op, c.code, c.q, c.bytes, nullptr, buf.data(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.dwLastErr, QDRE_TRANSPORT);
    ASSERT_EQ(device().Exchanges().size(), 1u);
    // A write cut short is finished, so that the device takes no later command for data;
    // one the device refused stays incomplete.
    EXPECT_EQ(device().Exchanges()[0].writeComplete, c.kind == FaultKind::kShortWrite);
  }
}

TEST_F(Tables, QuantisationTablesOfALevel) {
  const BYTE levels[] = {1, 0, 3, 2, 6, 7, 12, 13};
  for (BYTE level : levels) {
    SCOPED_TRACE(static_cast<int>(level));
    Mark();
    // The caller sends a single byte, the level; the controller expands it to two 64-byte tables,
    // hence the 128 bytes on the wire.
    ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_Q_TABLE, 0, 1, &level, nullptr).dwLastErr, 0u);
    const auto ex = device().Exchanges();
    // Level 13 has the same tables as level 12, so comparing tables could not reveal a skipped
    // send; this count does.
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].command.op, 0x2A);
    EXPECT_EQ(ex[0].command.code, 0x27);
    EXPECT_EQ(ex[0].command.qualifier, 0);
    EXPECT_EQ(ex[0].command.length, 128u);
    // The device turns the transposed wire tables back into natural order.
    BYTE device_set[128], header_set[128];
    CCompression::DeviceTables(level, device_set);
    CCompression::HeaderTables(level, header_set);
    const auto got = device().Tables().QuantTables();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Bytes(got->begin(), got->end()), Bytes(device_set, device_set + 128));
    // The controller keeps the header set in m_byQTable, built by a different function from the
    // set the device receives.
    EXPECT_EQ(Bytes(sc.m_byQTable, sc.m_byQTable + 128), Bytes(header_set, header_set + 128));
    // The level is kept as requested: 13 stays 13 although its tables are those of 12.
    EXPECT_EQ(sc.ReadGeometry().byQLevel, level);
  }
  // Spot values: level 1 all ones; levels 0 and 3 scale by 12; level 13 is level 12.
  BYTE t[128];
  CCompression::DeviceTables(1, t);
  EXPECT_EQ(Bytes(t, t + 128), Bytes(128, 1));
  CCompression::DeviceTables(3, t);
  EXPECT_EQ(t[0], 2);
  EXPECT_EQ(t[64 + 63], 12);
  BYTE t12[128];
  CCompression::DeviceTables(12, t12);
  CCompression::DeviceTables(13, t);
  EXPECT_EQ(Bytes(t, t + 128), Bytes(t12, t12 + 128));
}

TEST_F(Tables, RefusedQuantisationSendIsReported) {
  const BYTE level = 8;
  device().AddFault(Fault{FaultKind::kDeviceError, 0x101, 1, {}, {}});
  BOOL ok = TRUE;
  const QDR_ImgStatus s = sc.Run(ZOP_WRITE, QDRC_Q_TABLE, 0, 1, &level, nullptr, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(s.dwLastErr, QDRE_HATCH_OPEN);
  EXPECT_FALSE(device().Tables().QuantTables().has_value());
}

TEST_F(Tables, BufferShorterThanItsTableIsRefusedBeforeAnyTraffic) {
  Bytes buf(kZedGamma16x8Bytes, 0);
  // The lengths include near misses and sizes valid for a sibling table: 767 is one byte short of
  // 768, 256 fits the 8x8 dither but not the 16x16, and 21504 is the shading size of 0x31 while
  // 0x21 needs 43136. For colour drop, 4096 is the wire size, not the caller's.
  ExpectRefusedBeforeAnyTraffic(buf, {
      {"gamma 8x8 write", ZOP_WRITE, QDRC_GAMMA_TABLE, 0x11, 767},
      {"gamma 16x8 read", ZOP_READ, QDRC_GAMMA_TABLE, 1, 768},
      {"matrix read", ZOP_READ, QDRC_RGB_MATRIX, 1, 51},
      {"convolution write", ZOP_WRITE, QDRC_CONVOLUTION, 1, 0},
      {"colour drop of packed size", ZOP_WRITE, QDRC_COLORDROP_TABLE, 0, 4096},
      {"dither 16x16", ZOP_WRITE, QDRC_DITHER, 1, 256},
      {"grey table", ZOP_WRITE, QDRC_GRAY_TABLE, 2, 71},
      {"shading 600 dpi", ZOP_READ, QDRC_SHADING_BY_RES, 0x21, 21504},
  });
  // A longer buffer is fine: exactly the table moves.
  Mark();
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_GRAY_TABLE, 2, 1000, buf.data(), nullptr).dwLastErr, 0u);
  EXPECT_EQ(device().Exchanges().back().command.length, 72u);
}

// Calls the operations directly, bypassing the dispatcher, to test their own argument checks. The
// status is zeroed before each call so that a code cannot carry over from the previous one.
TEST_F(Tables, OperationsCalledWithoutTheirBufferSendNothing) {
  QDR_ImgStatus s;
  std::memset(&s, 0, sizeof(s));
  EXPECT_FALSE(sc.SendGammaTable_8x8_RGB(handle, nullptr, &s));
  EXPECT_EQ(s.dwLastErr, QDRE_NULL_BUFFER);
  std::memset(&s, 0, sizeof(s));
  EXPECT_FALSE(sc.GetShadingData(handle, 0x31, nullptr, &s));
  EXPECT_EQ(s.dwLastErr, QDRE_NULL_BUFFER);
  std::memset(&s, 0, sizeof(s));
  EXPECT_FALSE(sc.SendColorDropTable(handle, nullptr, &s));
  EXPECT_EQ(s.dwLastErr, QDRE_NULL_BUFFER);
  std::memset(&s, 0, sizeof(s));
  EXPECT_FALSE(sc.SetCompressionLevel(handle, nullptr, &s));
  EXPECT_EQ(s.dwLastErr, QDRE_NULL_BUFFER);
  std::memset(&s, 0, sizeof(s));
  Bytes shading(100000);
  // The buffer exceeds the largest shading table, 86272 bytes, so the refusal comes from the
  // qualifier 0x61 and not from the buffer.
  EXPECT_FALSE(sc.GetShadingData(handle, 0x61, shading.data(), &s));
  EXPECT_EQ(s.dwLastErr, QDRE_WRONG_CODE);
  // Covers all the calls above, since the base was last set in SetUp.
  EXPECT_TRUE(NoTraffic());
}

}  // namespace
