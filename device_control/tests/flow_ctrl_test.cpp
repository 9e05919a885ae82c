// The dispatcher: its checks in their order as a table of wrong requests that reach no
// device, the device check, the gating by the mode flags, entries that succeed without
// work, operations not yet available, and the button latch.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "scan_ctrl_fixture.h"

namespace {

using fenro::sim::DeviceState;
using sctest::Cmd;
using sctest::Connected;
using sctest::TestScanCtrl;

// Tells Run which of the two buffers to pass; the other one goes in as a null pointer, which is
// what the buffer check looks at.
enum Buf { kNone, kWrite, kRead, kBoth };

// Filled by position in the tables below, so the order of the fields must not change. In the list
// of device work expected is a mere placeholder: that test judges the outcome by traffic and code.
struct Request {
  const char* what;
  BYTE op, dtc;
  WORD q;
  DWORD len;
  Buf buf;
  DWORD expected;
};

// Works on a connected controller and calls ZEDFlowCtrl itself, so that a test decides which
// pointers are null and what the status record holds beforehand.
class FlowCtrl : public Connected {
 protected:
  // Runs r with buffers large enough for any record; the status record starts as 0x5A.
  QDR_ImgStatus Run(const Request& r, BOOL* result = nullptr) {
    // At 262144 bytes each, the buffers exceed the largest length in the tables, 0x1001, so an
    // entry that wrongly accepted a request would still stay inside them.
    std::vector<BYTE> w(256 * 1024, 0), rd(256 * 1024, 0);
    QDR_VndCmd c = Cmd(r.op, r.dtc, r.q, r.len);
    QDR_ImgStatus s;
    std::memset(&s, 0x5A, sizeof(s));
    const BOOL ok = sc.ZEDFlowCtrl(&c, r.buf == kWrite || r.buf == kBoth ? w.data() : nullptr,
                                   r.buf == kRead || r.buf == kBoth ? rd.data() : nullptr, &s);
    // Holds for each request sent through here: the return value is TRUE exactly when the code is
    // 0. As the record starts as 0x5A, a successful request must have written that zero.
    EXPECT_EQ(ok, s.dwLastErr == 0 ? TRUE : FALSE);
    if (result != nullptr) *result = ok;
    return s;
  }
};

const DWORD kMismatch = QDRE_BUFFER_MISMATCH;
const DWORD kWrong = QDRE_WRONG_CODE;

// Wrong combinations of operation, buffers, qualifier and length.
const Request kRefused[] = {
    // buffers against the operation
    {"write without data", ZOP_WRITE, QDRC_SCAN_PARAM, 1, 184, kNone, kMismatch},
    {"write with only a read buffer", ZOP_WRITE, QDRC_LAMP_STATE, 1, 16, kRead, kMismatch},
    {"read without buffer", ZOP_READ, QDRC_CAPABILITIES, 1, 216, kNone, kMismatch},
    {"read with only a write buffer", ZOP_READ, QDRC_SCAN_PARAM, 1, 184, kWrite, kMismatch},
    {"command with a read buffer", ZOP_COMMAND, QDRC_START_SCAN, 0, 0, kRead, kMismatch},
    {"command with a write buffer", ZOP_COMMAND, QDRC_TERMINATE_DRIVER, 0, 0, kWrite, kMismatch},
    {"inquiry with a write buffer", ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0, kWrite, kMismatch},
    {"inquiry with both buffers", ZOP_INQUIRY, QDRC_RELEASE_SCANNER, 0, 0, kBoth, kMismatch},
    // control codes without an entry
    {"code 0", ZOP_COMMAND, 0, 0, 0, kNone, kWrong},
    {"code 27", ZOP_COMMAND, QDRC_STOP_PAPER_FEED, 0, 0, kNone, kWrong},
    {"code 67", ZOP_COMMAND, 67, 0, 0, kNone, kWrong},
    {"code 255", ZOP_READ, 255, 0, 4, kRead, kWrong},
    // operations the entry does not allow
    {"connect as command", ZOP_COMMAND, QDRC_CONNECTSCANNER, 0, 0, kNone, kWrong},
    {"capabilities as write", ZOP_WRITE, QDRC_CAPABILITIES, 1, 216, kWrite, kWrong},
    {"status as command", ZOP_COMMAND, QDRC_DEVICE_STATUS, 0, 0, kNone, kWrong},
    {"status as read", ZOP_READ, QDRC_DEVICE_STATUS, 0, 16, kRead, kWrong},
    {"scan parameters as inquiry", ZOP_INQUIRY, QDRC_SCAN_PARAM, 1, 0, kNone, kWrong},
    {"release as command", ZOP_COMMAND, QDRC_RELEASE_SCANNER, 0, 0, kNone, kWrong},
    {"terminate as inquiry", ZOP_INQUIRY, QDRC_TERMINATE_DRIVER, 0, 0, kNone, kWrong},
    {"start as write", ZOP_WRITE, QDRC_START_SCAN, 0, 0, kWrite, kWrong},
    {"stop as inquiry", ZOP_INQUIRY, QDRC_STOP_SCAN, 0, 0, kNone, kWrong},
    {"block image as write", ZOP_WRITE, QDRC_BLOCK_IMAGE, 2, 100, kWrite, kWrong},
    {"q table as read", ZOP_READ, QDRC_Q_TABLE, 0, 1, kRead, kWrong},
    {"colour drop as read", ZOP_READ, QDRC_COLORDROP_TABLE, 0, 4096, kRead, kWrong},
    {"eject as inquiry", ZOP_INQUIRY, QDRC_EJECT_MEDIA, 0, 0, kNone, kWrong},
    {"gamma as command", ZOP_COMMAND, QDRC_GAMMA_TABLE, 1, 0, kNone, kWrong},
    {"motor as command", ZOP_COMMAND, QDRC_MOTOR_SETTING, 1, 0, kNone, kWrong},
    {"LCM as command", ZOP_COMMAND, QDRC_LCM, 1, 0, kNone, kWrong},
    // qualifiers the entry does not allow
    {"capabilities qualifier 2", ZOP_READ, QDRC_CAPABILITIES, 2, 216, kRead, kWrong},
    {"scan parameters qualifier 0", ZOP_WRITE, QDRC_SCAN_PARAM, 0, 184, kWrite, kWrong},
    {"scan parameters qualifier 3", ZOP_READ, QDRC_SCAN_PARAM, 3, 184, kRead, kWrong},
    {"block image qualifier 1", ZOP_READ, QDRC_BLOCK_IMAGE, 1, 100, kRead, kWrong},
    {"block image qualifier 3", ZOP_READ, QDRC_BLOCK_IMAGE, 3, 100, kRead, kWrong},
    {"line image block qualifier", ZOP_READ, QDRC_LINE_IMAGE, 2, 100, kRead, kWrong},
    {"line image qualifier 9", ZOP_READ, QDRC_LINE_IMAGE, 9, 100, kRead, kWrong},
    {"gamma write qualifier 6", ZOP_WRITE, QDRC_GAMMA_TABLE, 6, 768, kWrite, kWrong},
    {"gamma read qualifier 0x15", ZOP_READ, QDRC_GAMMA_TABLE, 0x15, 768, kRead, kWrong},
    {"gamma read qualifier 0x16", ZOP_READ, QDRC_GAMMA_TABLE, 0x16, 768, kRead, kWrong},
    {"NVRAM one past its last address", ZOP_READ, QDRC_NVRAM, 0x12C0, 16, kRead, kWrong},
    {"small NVRAM address 0x1001", ZOP_WRITE, QDRC_NVRAM_SMALL, 0x1001, 16, kWrite, kWrong},
    {"small NVRAM length 0x1001", ZOP_READ, QDRC_NVRAM_SMALL, 0x1000, 0x1001, kRead, kWrong},
    {"motor read qualifier 3", ZOP_READ, QDRC_MOTOR_SETTING, 3, 4, kRead, kWrong},
    {"motor write qualifier 7", ZOP_WRITE, QDRC_MOTOR_SETTING, 7, 4, kWrite, kWrong},
    {"motor write qualifier 13", ZOP_WRITE, QDRC_MOTOR_SETTING, 13, 4, kWrite, kWrong},
    {"motor move qualifier 2", ZOP_READ, QDRC_MOTOR_MOVE, 2, 4, kRead, kWrong},
    {"shading data qualifier 6", ZOP_WRITE, QDRC_SHADING_DATA, 6, 4, kWrite, kWrong},
    {"lamp qualifier 3", ZOP_READ, QDRC_LAMP_STATE, 3, 16, kRead, kWrong},
    {"calibration parameters qualifier 0x13", ZOP_READ, QDRC_CALIB_PARAM, 0x13, 80, kRead, kWrong},
    {"calibration image qualifier 0x61", ZOP_READ, QDRC_CALIB_IMG_PWM_2ND, 0x61, 80, kRead, kWrong},
    {"shading by resolution qualifier 0x10", ZOP_READ, QDRC_SHADING_BY_RES, 0x10, 80, kRead, kWrong},
    {"dither qualifier 3", ZOP_WRITE, QDRC_DITHER, 3, 256, kWrite, kWrong},
    {"grey table qualifier 0", ZOP_WRITE, QDRC_GRAY_TABLE, 0, 72, kWrite, kWrong},
    {"LCM write qualifier 6", ZOP_WRITE, QDRC_LCM, 6, 1, kWrite, kWrong},
    {"LCM read qualifier 5", ZOP_READ, QDRC_LCM, 5, 1, kRead, kWrong},
    {"firmware code qualifier 3", ZOP_WRITE, QDRC_FW_CODE, 3, 16, kWrite, kWrong},
    {"side edge qualifier 2", ZOP_READ, QDRC_DIAGNOSIS_MODE, 2, 16, kRead, kWrong},
    // lengths the records do not fit
    {"capabilities shorter than the record", ZOP_READ, QDRC_CAPABILITIES, 1, 215, kRead, kWrong},
    {"scan parameters shorter than the block", ZOP_WRITE, QDRC_SCAN_PARAM, 1, 183, kWrite, kWrong},
    {"lamp record shorter than 16", ZOP_READ, QDRC_LAMP_STATE, 1, 15, kRead, kWrong},
};

// The rows rely on the order of the checks. Those expecting kWrong carry the buffer their
// operation needs, as "code 255" is a read with a read buffer, so they get past the buffer check
// and fail at the entry.
TEST_F(FlowCtrl, WrongRequestsAreRefusedBeforeAnyTraffic) {
  for (const Request& r : kRefused) {
    SCOPED_TRACE(r.what);
    // Starts opposite to the expected result, so a value that was never stored would fail the
    // check.
    BOOL ok = TRUE;
    const QDR_ImgStatus s = Run(r, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.dwLastErr, r.expected);
    EXPECT_EQ(sc.LastErr(), r.expected);
    if (r.expected == kMismatch) {
      // The buffer check writes nothing but the code.
      const BYTE* b = reinterpret_cast<const BYTE*>(&s);
      // The first four bytes hold the code and are skipped. The filler in the rest shows that the
      // buffer check ends before the record is cleared.
      for (size_t i = 4; i < sizeof(s); ++i) EXPECT_EQ(b[i], 0x5A) << "byte " << i;
    } else {
      EXPECT_EQ(s.hDevice, 0u);  // the record was cleared before the entry ran
    }
    // Checked for each row, so a request that reached the device is reported under its own name.
    EXPECT_TRUE(NoTraffic());
  }
  EXPECT_EQ(sc.DeviceHandle(), handle);  // nothing was lost on the way
}

// Entries that succeed without any work: not implemented, or accepted with nothing to send.
const Request kSucceedWithoutIo[] = {
    {"gamma write qualifier 3", ZOP_WRITE, QDRC_GAMMA_TABLE, 3, 768, kWrite, 0},
    {"gamma write qualifier 0x15", ZOP_WRITE, QDRC_GAMMA_TABLE, 0x15, 768, kWrite, 0},
    {"gamma read qualifier 5", ZOP_READ, QDRC_GAMMA_TABLE, 5, 768, kRead, 0},
    {"gamma read qualifier 0x14", ZOP_READ, QDRC_GAMMA_TABLE, 0x14, 768, kRead, 0},
    {"motor move", ZOP_WRITE, QDRC_MOTOR_MOVE, 1, 4, kWrite, 0},
    {"shading data read", ZOP_READ, QDRC_SHADING_DATA, 5, 4, kRead, 0},
    {"motor write qualifier 12", ZOP_WRITE, QDRC_MOTOR_SETTING, 12, 4, kWrite, 0},
};

// Success here means accepted, not done. The qualifiers sit right beside refused ones: a gamma
// write with 3 passes without work, while 6 ends as a wrong code.
TEST_F(FlowCtrl, EntriesWithoutWorkSucceedWithoutTraffic) {
  for (const Request& r : kSucceedWithoutIo) {
    SCOPED_TRACE(r.what);
    BOOL ok = FALSE;
    const QDR_ImgStatus s = Run(r, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.dwLastErr, 0u);
    EXPECT_TRUE(NoTraffic());
  }
}

// Well-formed requests of single device exchanges. Whether or not their operation is
// available yet, none may report success without reaching the device.
const Request kDeviceWork[] = {
    {"firmware status", ZOP_INQUIRY, QDRC_FW_CODE, 0, 0, kNone, 0},
    {"test options", ZOP_READ, QDRC_TEST_OPTIONS, 1, 24, kRead, 0},
    {"gamma 8x8", ZOP_WRITE, QDRC_GAMMA_TABLE, 0x11, 768, kWrite, 0},
    {"NVRAM", ZOP_READ, QDRC_NVRAM, 0x12BF, 1, kRead, 0},
    {"lamp on", ZOP_WRITE, QDRC_LAMP_STATE, 1, 16, kWrite, 0},
    {"q table", ZOP_WRITE, QDRC_Q_TABLE, 0, 1, kWrite, 0},
    {"refresh setting", ZOP_COMMAND, QDRC_REFRESH_SETTING, 0, 0, kNone, 0},
    {"USB speed", ZOP_READ, QDRC_USB_SPEED, 0, 1, kRead, 0},
    {"expose time", ZOP_READ, QDRC_EXPOSE_TIME, 0, 64, kRead, 0},
    {"LCM language", ZOP_READ, QDRC_LCM, 7, 1, kRead, 0},
    {"TWAIN open", ZOP_COMMAND, QDRC_TWAIN_OPEN, 0, 0, kNone, 0},
    {"calibration command", ZOP_COMMAND, QDRC_CALIBRATION, 0, 0, kNone, 0},
};

// Accepts either outcome for each request but ties it to evidence: success needs traffic, failure
// needs a device-control code. An entry that gains its operation later passes without a change to
// the table.
TEST_F(FlowCtrl, NoRequestReportsSuccessWithoutItsWork) {
  // Both flags are needed. With the first set and the second clear, requests such as the q table
  // are skipped with success and no traffic, which is just what this test forbids.
  sc.CmdForFenro = TRUE;
  sc.CmdForFW = TRUE;
  for (const Request& r : kDeviceWork) {
    SCOPED_TRACE(r.what);
    // Starts the traffic count anew, so that exchanges of an earlier row cannot count as the work
    // of this one.
    Mark();
    BOOL ok = FALSE;
    const QDR_ImgStatus s = Run(r, &ok);
    if (ok) {
      EXPECT_FALSE(NoTraffic());
    } else {
      EXPECT_NE(s.dwLastErr, 0u);
      // Raw codes from the device or the transport, such as 0x109 or 0x262, lie below this limit,
      // so one passed on untranslated would be caught.
      EXPECT_GT(s.dwLastErr, 0x1000u);  // a device-control code, never a raw one
    }
  }
}

// Uses no fixture, because the fixture would connect. The driver is initialized first, so what is
// missing for the requests is the device and nothing else.
TEST(FlowCtrlNoDevice, RequestsWithoutADeviceAreRefused) {
  TestScanCtrl sc;
  ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_INITIALIZEDRIVER).dwLastErr, 0u);
  BYTE buf[256] = {};
  struct Case {
    BYTE op, dtc;
    WORD q;
    DWORD len;
    bool read;
  };
  // Codes 27 and 200 have no entry and still end as a missing device, so the device check comes
  // before the lookup of the code. The button latch is refused as well, although reading it needs
  // no exchange.
  const Case cases[] = {
      {ZOP_READ, QDRC_CAPABILITIES, 1, 216, true}, {ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0, false},
      {ZOP_COMMAND, QDRC_START_SCAN, 0, 0, false}, {ZOP_COMMAND, QDRC_STOP_SCAN, 0, 0, false},
      {ZOP_READ, QDRC_SCAN_PARAM, 1, 184, true},   {ZOP_READ, QDRC_NVRAM, 0, 16, true},
      {ZOP_INQUIRY, QDRC_RELEASE_SCANNER, 0, 0, false}, {ZOP_READ, QDRC_BUTTON_LATCH, 0, 2, true},
      {ZOP_COMMAND, 27, 0, 0, false},              {ZOP_COMMAND, 200, 0, 0, false},
  };
  for (const Case& c : cases) {
    QDR_VndCmd cmd = Cmd(c.op, c.dtc, c.q, c.len);
    QDR_ImgStatus s;
    // The filler makes it visible whether the record was touched: the device check must leave the
    // sensor byte at 0x5A.
    std::memset(&s, 0x5A, sizeof(s));
    EXPECT_FALSE(sc.ZEDFlowCtrl(&cmd, nullptr, c.read ? buf : nullptr, &s)) << int(c.dtc);
    EXPECT_EQ(s.dwLastErr, static_cast<DWORD>(QDRE_NO_DEVICE)) << int(c.dtc);
    EXPECT_EQ(s.bySensorStatus, 0x5A) << int(c.dtc);  // only the code is written
  }
  // Without a device the initialize entry's own operation check applies.
  EXPECT_EQ(sc.Run(ZOP_INQUIRY, QDRC_INITIALIZEDRIVER).dwLastErr, static_cast<DWORD>(QDRE_WRONG_CODE));
  // Terminate passes without a device; so does a second initialize after it.
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER).dwLastErr, 0u);
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_INITIALIZEDRIVER).dwLastErr, 0u);
}

// A connected controller must not be initialized again. The refusal uses the code for a missing
// device, and the handle has to survive it.
TEST_F(FlowCtrl, InitializeWithADeviceIsRefused) {
  const QDR_ImgStatus s = sc.Run(ZOP_COMMAND, QDRC_INITIALIZEDRIVER);
  EXPECT_EQ(s.dwLastErr, static_cast<DWORD>(QDRE_NO_DEVICE));
  EXPECT_EQ(sc.DeviceHandle(), handle);
}

TEST_F(FlowCtrl, NullCommandOrStatusIsRefused) {
  QDR_ImgStatus s;
  // Cleared first, so the mismatch code checked below can only come from the call.
  std::memset(&s, 0, sizeof(s));
  EXPECT_FALSE(sc.ZEDFlowCtrl(nullptr, nullptr, nullptr, &s));
  EXPECT_EQ(s.dwLastErr, kMismatch);
  QDR_VndCmd c = Cmd(ZOP_INQUIRY, QDRC_DEVICE_STATUS);
  // Without a status record the code has nowhere to go but the controller itself, which is why it
  // is read back through LastErr.
  EXPECT_FALSE(sc.ZEDFlowCtrl(&c, nullptr, nullptr, nullptr));
  EXPECT_EQ(sc.LastErr(), kMismatch);
  EXPECT_TRUE(NoTraffic());
}

// The rows follow one rule: with the fenro flag set the fw flag decides, otherwise the pending
// page read decides. For 1, 0, 1 the device is not asked although a read is due; for 0, 0, 1 it
// is.
TEST_F(FlowCtrl, StatusGating) {
  struct Case {
    const char* what;
    DWORD fenro, fw, needRead;
    bool asksDevice;
  };
  const Case cases[] = {
      {"normal mode, firmware free", 1, 1, 0, true},
      {"normal mode, during a job", 1, 0, 1, false},
      {"normal mode, during a job, page read", 1, 0, 0, false},
      {"before initialization, page read due", 0, 0, 1, true},
      {"before initialization, page read due, firmware flag", 0, 1, 1, true},
      {"before initialization, nothing due", 0, 0, 0, false},
  };
  DeviceState st;
  // Chosen to differ from 2, the sensor value the controller gives by itself, so the byte alone
  // tells where the answer came from.
  st.sensor = 0x46;
  device().SetState(st);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sc.CmdForFenro = c.fenro;
    sc.CmdForFW = c.fw;
    sc.m_bNeedSendReadScanCmd = c.needRead;
    // Needed for the exact count below: each row must add one exchange or none, whatever the rows
    // before it did.
    Mark();
    const QDR_ImgStatus s = sc.Run(ZOP_INQUIRY, QDRC_DEVICE_STATUS);
    EXPECT_EQ(s.dwLastErr, 0u);
    EXPECT_EQ(s.bySensorStatus, c.asksDevice ? 0x46 : 2);
    EXPECT_EQ(device().Exchanges().size(), c.asksDevice ? 1u : 0u);

    // The lamp read answers "on" by itself whenever it does not ask the device.
    if (!c.asksDevice) {
      // Filled with 9 so that the zeros in the answer must have been written too. Four DWORDs make
      // up the 16 bytes the lamp record needs.
      DWORD lamp[4] = {9, 9, 9, 9};
      const QDR_ImgStatus l = sc.Run(ZOP_READ, QDRC_LAMP_STATE, QDRD_LAMP_TURN_ON, 16, nullptr, lamp);
      EXPECT_EQ(l.dwLastErr, 0u);
      EXPECT_EQ(l.bySensorStatus, 2);
      EXPECT_EQ(lamp[0], 1u);
      EXPECT_EQ(lamp[1], 0u);
      EXPECT_EQ(lamp[2], 1u);
      EXPECT_EQ(lamp[3], 0u);
      EXPECT_TRUE(NoTraffic());
    }
  }
}

// During a job these requests succeed without being looked at, even those with a wrong operation
// or qualifier. A caller cannot take success in this state as proof that a request was well
// formed.
TEST_F(FlowCtrl, SkipGatingComesBeforeEveryCheck) {
  const Request skipped[] = {
      {"eject as inquiry", ZOP_INQUIRY, QDRC_EJECT_MEDIA, 0, 0, kNone, 0},
      {"eject", ZOP_COMMAND, QDRC_EJECT_MEDIA, 0, 0, kNone, 0},
      {"gamma write qualifier 6", ZOP_WRITE, QDRC_GAMMA_TABLE, 6, 768, kWrite, 0},
      {"colour drop as read", ZOP_READ, QDRC_COLORDROP_TABLE, 0, 4096, kRead, 0},
      {"q table", ZOP_WRITE, QDRC_Q_TABLE, 0, 1, kWrite, 0},
      {"shading qualifier 0x10", ZOP_READ, QDRC_SHADING_BY_RES, 0x10, 80, kRead, 0},
      {"scan parameters", ZOP_WRITE, QDRC_SCAN_PARAM, 1, 184, kWrite, 0},
  };
  // This pair of flags is the job state. The operation and qualifier checks below apply again as
  // soon as the second flag is set.
  sc.CmdForFenro = TRUE;
  sc.CmdForFW = FALSE;
  for (const Request& r : skipped) {
    SCOPED_TRACE(r.what);
    BOOL ok = FALSE;
    EXPECT_EQ(Run(r, &ok).dwLastErr, 0u);
    EXPECT_TRUE(ok);
  }
  EXPECT_TRUE(NoTraffic());
  // Out of the job the same requests are checked again.
  sc.CmdForFW = TRUE;
  // Just rows 0, 2, 3 and 5 are repeated, because they are malformed. Rows 1, 4 and 6 are well
  // formed and would be passed on to their work, which would spoil the traffic check at the end.
  EXPECT_EQ(Run(skipped[0]).dwLastErr, kWrong);
  EXPECT_EQ(Run(skipped[2]).dwLastErr, kWrong);
  EXPECT_EQ(Run(skipped[3]).dwLastErr, kWrong);
  EXPECT_EQ(Run(skipped[5]).dwLastErr, kWrong);
  EXPECT_TRUE(NoTraffic());
}

// Reading the latch also clears it, so a button press reaches one caller. An empty latch is still
// a success, and a caller has to preset its buffer to tell the two cases apart.
TEST_F(FlowCtrl, ButtonLatchIsHandedOutOnce) {
  BYTE out[2] = {0xEE, 0xEE};
  EXPECT_EQ(sc.Run(ZOP_READ, QDRC_BUTTON_LATCH, 0, 2, nullptr, out).dwLastErr, 0u);
  EXPECT_EQ(out[0], 0xEE);  // empty latch: buffer untouched
  // Written straight into the controller, so the test needs no button press from the device and
  // can demand that no traffic occurs.
  sc.m_abyButtonLatch[0] = 0x81;
  sc.m_abyButtonLatch[1] = 0x05;
  EXPECT_EQ(sc.Run(ZOP_READ, QDRC_BUTTON_LATCH, 0, 2, nullptr, out).dwLastErr, 0u);
  EXPECT_EQ(out[0], 0x81);
  EXPECT_EQ(out[1], 0x05);
  EXPECT_EQ(sc.m_abyButtonLatch[0], 0);
  EXPECT_EQ(sc.m_abyButtonLatch[1], 0);
  // The buffer is filled again because it still holds 0x81 from the read before; otherwise a
  // second delivery could not be told from an untouched buffer.
  out[0] = out[1] = 0xEE;
  EXPECT_EQ(sc.Run(ZOP_READ, QDRC_BUTTON_LATCH, 0, 2, nullptr, out).dwLastErr, 0u);
  EXPECT_EQ(out[0], 0xEE);
  // A latch request without a buffer keeps the latch.
  sc.m_abyButtonLatch[0] = 0x82;
  // A command carries no buffer, so the latch has no place to go. Clearing it here would lose the
  // press for the next caller that brings one.
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_BUTTON_LATCH).dwLastErr, 0u);
  EXPECT_EQ(sc.m_abyButtonLatch[0], 0x82);
  EXPECT_TRUE(NoTraffic());
}

// Calls the helpers directly, with the record and the array preset to nonzero values, so that both
// a write and its absence can be seen.
TEST_F(FlowCtrl, StatusRecordHelpers) {
  QDR_ImgStatus s;
  std::memset(&s, 0x77, sizeof(s));
  EXPECT_TRUE(sc.StoreLastErr(0, &s));
  EXPECT_EQ(s.dwLastErr, 0x77777777u);  // success writes nothing
  // A raw code is translated on the way in: 0x262 is stored as QDRE_TRANSPORT, in the record and
  // in the controller alike.
  EXPECT_FALSE(sc.StoreLastErr(0x262, &s));
  EXPECT_EQ(s.dwLastErr, static_cast<DWORD>(QDRE_TRANSPORT));
  EXPECT_EQ(sc.LastErr(), static_cast<DWORD>(QDRE_TRANSPORT));
  // A code that already belongs to device control passes through unchanged, so storing it does not
  // translate it a second time.
  EXPECT_FALSE(sc.StoreLastErr(QDRE_END_OF_PAGE, &s));
  EXPECT_EQ(s.dwLastErr, static_cast<DWORD>(QDRE_END_OF_PAGE));
  sc.ClearStatus(&s);
  const BYTE* b = reinterpret_cast<const BYTE*>(&s);
  for (size_t i = 0; i < sizeof(s); ++i) EXPECT_EQ(b[i], 0) << i;
  DWORD img[4] = {1, 2, 3, 4};
  // The array starts nonzero, so the zeros show that the call fills all four values even when
  // there is no block to describe.
  sc.GetImgStatus(img);
  for (DWORD v : img) EXPECT_EQ(v, 0u);  // no block was read
}

}  // namespace
