// Service and diagnostic operations through the dispatcher against the simulated scanner:
// every operation's wire command as the device decoded it with the data it received or
// handed back, the pause handling of the feed-mechanism commands, the calibration command,
// and the two dumps to files (text, refusals, links, sizes and failures).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "device_control/tests/small_ops_fixture.h"
#include "device_control/tests/transport_limits.h"
#include "device_control/zed_service_ops.h"
#include "simulator/service_ops.h"

namespace {

using fenro::sim::Fault;
using fenro::sim::FaultKind;
using fenro::sim::ServiceModel;
using smallops::Bytes;
using smallops::Pattern;

// The using declarations make two inherited members public, so a test can set m_bLastNoPick by
// hand and read m_Pause directly. They add no state and change no behaviour of the controller
// under test.
class SvcCtrl : public smallops::Ctrl {
 public:
  using CZEDScanCtrl::m_bLastNoPick;
  using CZEDScanCtrl::m_Pause;
};

// The connected controller of the small operations with its pause state reachable, and a
// private folder for dump files.
class ServiceOps : public smallops::ConnectedTo<SvcCtrl> {
 protected:
  void SetUp() override {
    ConnectedTo::SetUp();
    // Both flags are set only after the base class has connected the controller. Reconnect sets
    // them again in the same order, so every case that follows it starts with the same settings;
    // the pause test is the one that varies CmdForFenro.
    sc.CmdForFenro = TRUE;
    sc.CmdForFW = TRUE;
    const char* base = std::getenv("TMPDIR");
    // mkdtemp writes the unique name over the six X characters in place, so the template must be a
    // writable string and not a literal. An unset or empty TMPDIR falls back to /tmp.
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/svc-dump-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    ConnectedTo::TearDown();
    // The folder goes with whatever a test left in it, including links, pipes and subfolders; rm
    // removes a link itself and not its target. The single quotes keep a folder name with spaces
    // as one argument.
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  }

  // A fresh link: what a failed exchange left in the old one goes with it.
  void Reconnect() {
    // The driver is terminated while the old handle is still open, and only then is the handle
    // closed and a new connection made. The closing Mark matters to callers: it drops the traffic
    // of reconnecting, so the exchange and bulk counts that follow belong to the case alone.
    ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER, 0, 0, nullptr, nullptr).dwLastErr, 0u);
    CloseHandle(handle);
    Connect();
    sc.CmdForFenro = TRUE;
    sc.CmdForFW = TRUE;
    Mark();
  }

  ServiceModel& model() { return device().Service(); }
  // A read request whose buffer carries a file path.
  QDR_ImgStatus Dump(BYTE code, WORD q, const std::string& path, BOOL* ok = nullptr) {
    std::vector<char> buf(path.begin(), path.end());
    // The terminator is counted in the request's length: a path of 20 characters is sent with
    // length 21. Without it the controller finds no end of string within the length and refuses
    // the request with QDRE_BUFFER_MISMATCH.
    buf.push_back('\0');
    return sc.Run(ZOP_READ, code, q, static_cast<DWORD>(buf.size()), nullptr, buf.data(), ok);
  }
  static bool Exists(const std::string& p) {
    struct stat st {};
    // lstat looks at the name itself, so a link whose target is missing still counts as existing.
    // A folder or a pipe counts too; the question is whether anything was left under that name.
    return lstat(p.c_str(), &st) == 0;
  }
  static std::string Slurp(const std::string& p) {
    std::string s;
    std::FILE* f = std::fopen(p.c_str(), "rb");
    // A missing file must not read as an empty one: the dump of an empty sample series is expected
    // to be an empty file, and returning an empty string here would let that check pass with no
    // file at all.
    if (f == nullptr) return "<missing>";
    // The data is appended by the count fread returns, not as a C string, so zero bytes survive.
    // The debug dump test depends on this, as its data holds all 256 byte values.
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof(b), f)) > 0) s.append(b, n);
    std::fclose(f);
    return s;
  }

  std::string dir;
};

// Data the model never received becomes two marker bytes, so the comparison fails and prints
// something recognisable, where value() would throw and cut the rest of the table short.
Bytes Slice(const std::optional<Bytes>& b) { return b.value_or(Bytes{0xDE, 0xAD}); }

// Writes: the command as the device decoded it, and the data it kept.
struct WriteCase {
  const char* what;
  BYTE code;
  WORD q;
  DWORD length;
  BYTE wireCode;
  WORD wireQ;
  // Whether the status record must carry the device handle in hDevice. In this table that holds
  // for the firmware, panel firmware and debug data writes; for the other rows the field must stay
  // 0.
  bool setsHandle;
  // Fetches the stored data from the model once the request is done. This checks what the device
  // kept, separately from what the exchange log says was transferred.
  std::function<Bytes(ServiceModel&)> kept;
};

TEST_F(ServiceOps, WritesReachTheDeviceAsSent) {
  const WriteCase cases[] = {
      {"firmware boot code", QDRC_FW_CODE, 1, 4000, 0x08, 1, true, [](ServiceModel& m) { return Slice(m.Firmware(1)); }},
      {"firmware program code", QDRC_FW_CODE, 2, 777, 0x08, 2, true, [](ServiceModel& m) { return Slice(m.Firmware(2)); }},
      {"firmware boot code Ex", QDRC_FW_CODE, 0x11, 33, 0x08, 0x11, true,
       [](ServiceModel& m) { return Slice(m.Firmware(0x11)); }},
      {"firmware program code Ex", QDRC_FW_CODE, 0x12, 65536, 0x08, 0x12, true,
       [](ServiceModel& m) { return Slice(m.Firmware(0x12)); }},
      {"test options", QDRC_TEST_OPTIONS, 1, 24, 0x0A, 1, false, [](ServiceModel& m) { return m.TestOptions(); }},
      {"debug options", QDRC_DEBUG_OPTIONS, 1, 20, 0x0B, 1, false, [](ServiceModel& m) { return m.DebugOptions(); }},
      {"motor curve", QDRC_MOTOR_SETTING, 1, 300, 0x11, 1, false, [](ServiceModel& m) { return Slice(m.MotorCurve(1)); }},
      {"motor description", QDRC_MOTOR_SETTING, 2, 4, 0x11, 2, false,
       [](ServiceModel& m) { return Slice(m.MotorDescrip(2)); }},
      {"motor curve 2", QDRC_MOTOR_SETTING, 3, 128, 0x11, 3, false, [](ServiceModel& m) { return Slice(m.MotorCurve(3)); }},
      {"motor description 2", QDRC_MOTOR_SETTING, 4, 4, 0x11, 4, false,
       [](ServiceModel& m) { return Slice(m.MotorDescrip(4)); }},
      {"panel value", QDRC_PANEL_LCD_STRING, 1, 5, 0x25, 1, false,
       [](ServiceModel& m) { return m.PanelValues().back().second; }},
      {"panel text, other qualifier", QDRC_PANEL_LCD_STRING, 0x1234, 40, 0x25, 0x1234, false,
       [](ServiceModel& m) { return m.PanelValues().back().second; }},
      {"LCM profiles", QDRC_LCM, 1, 3360, 0x2E, 1, false, [](ServiceModel& m) { return Slice(m.LCM(1)); }},
      {"LCM character patterns", QDRC_LCM, 2, 64, 0x2E, 2, false, [](ServiceModel& m) { return Slice(m.LCM(2)); }},
      {"LCM bit mask", QDRC_LCM, 3, 2, 0x2E, 3, false, [](ServiceModel& m) { return Slice(m.LCM(3)); }},
      {"LCM profile count", QDRC_LCM, 5, 2, 0x2E, 5, false, [](ServiceModel& m) { return Slice(m.LCM(5)); }},
      {"LCM language", QDRC_LCM, 7, 1, 0x2E, 7, false, [](ServiceModel& m) { return Slice(m.LCM(7)); }},
      {"panel firmware", QDRC_FW_PANEL_CODE, 0, 9000, 0x31, 0, true, [](ServiceModel& m) { return Slice(m.FWPanelCode()); }},
      {"pick pressure", QDRC_PICK_PRESSURE, 0, 20, 0x32, 0, false, [](ServiceModel& m) { return Slice(m.PickPressure()); }},
      {"debug data to the firmware", QDRC_DEBUG_PC2FW, 0x77, 50, 0x36, 0x77, true,
       [](ServiceModel& m) { return Slice(m.DebugFromHost(0x77)); }},
  };
  uint32_t seed = 1;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts its own count, so exactly one exchange and two bulk writes must follow,
    // whatever the earlier rows sent.
    Mark();
    // The seed moves on with each row, from 1 to 20, so that data left over from an earlier row is
    // not what the next row expects to find.
    const Bytes data = Pattern(c.length, seed++);
    const QDR_ImgStatus s = sc.Run(ZOP_WRITE, c.code, c.q, c.length, data.data(), nullptr);
    ASSERT_EQ(s.dwLastErr, 0u);
    EXPECT_EQ(s.hDevice, c.setsHandle ? reinterpret_cast<uintptr_t>(handle) : 0u);
    const auto ex = device().Exchanges();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].command.op, 0x2A);
    EXPECT_EQ(ex[0].command.code, c.wireCode);
    EXPECT_EQ(ex[0].command.qualifier, c.wireQ);
    EXPECT_EQ(ex[0].command.length, c.length);
    EXPECT_TRUE(ex[0].writeComplete);
    EXPECT_EQ(ex[0].writeData, data);
    // The command and the data, each in one transfer (also the 64-KiB firmware image).
    EXPECT_EQ(BulkOuts(), 2u);
    EXPECT_EQ(c.kept(model()), data);
  }
}

TEST_F(ServiceOps, WritesWithoutDataSendOnlyTheCommand) {
  Bytes unused(4, 0);
  // Motor 1 and 2 start first, so that the stops are seen to stop them.
  const Bytes speed = {0x34, 0x12};
  // Qualifier 5 starts motor 1 and qualifier 9 starts motor 2. The speed is a 16-bit word with its
  // low byte first, so 0x34, 0x12 means 0x1234.
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_MOTOR_SETTING, 5, 2, speed.data(), nullptr).dwLastErr, 0u);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_MOTOR_SETTING, 9, 2, speed.data(), nullptr).dwLastErr, 0u);
  ASSERT_TRUE(model().Motor(1).running);
  ASSERT_TRUE(model().Motor(2).running);
  const struct {
    const char* what;
    WORD q;
    BYTE wireCode;
    WORD wireQ;
  } cases[] = {
      {"motor 1 stop", 6, 0x11, 6},
      {"motor 2 stop", 10, 0x11, 0x0A},
      {"LCM default profile", 4, 0x2E, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mark();
    // The table holds only the wire code, and the host's code is derived from it: 0x11 belongs to
    // the motor settings, and the one remaining value, 0x2E, to the LCM.
    const BYTE code = c.wireCode == 0x11 ? QDRC_MOTOR_SETTING : QDRC_LCM;
    // The request still carries a write buffer; nothing of it is sent.
    ASSERT_EQ(sc.Run(ZOP_WRITE, code, c.q, 4, unused.data(), nullptr).dwLastErr, 0u);
    const auto ex = device().Exchanges();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].command.op, 0x2A);
    EXPECT_EQ(ex[0].command.code, c.wireCode);
    EXPECT_EQ(ex[0].command.qualifier, c.wireQ);
    // The request asked for 4 bytes, yet the command on the wire must announce 0. If it announced
    // 4, the device would be told to expect a data phase that never comes.
    EXPECT_EQ(ex[0].command.length, 0u);
    EXPECT_EQ(BulkOuts(), 1u);  // the 16-byte command only
    EXPECT_EQ(BulkIns(), 1u);   // its reply
  }
  EXPECT_FALSE(model().Motor(1).running);
  EXPECT_FALSE(model().Motor(2).running);
  EXPECT_EQ(model().LCMDefaultProfiles(), 1u);
}

TEST_F(ServiceOps, MotorStartSpeedAndStatus) {
  // Low byte first, these are 0x2710 = 10000, 0x4E20 = 20000 and 5. Motor 1 is started at 10000
  // and then given 20000 through qualifier 8, so the model must end with 20000; motor 2 keeps its
  // starting speed of 5.
  const Bytes start = {0x10, 0x27}, faster = {0x20, 0x4E}, start2 = {0x05, 0x00};
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_MOTOR_SETTING, 5, 2, start.data(), nullptr).dwLastErr, 0u);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_MOTOR_SETTING, 8, 2, faster.data(), nullptr).dwLastErr, 0u);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_MOTOR_SETTING, 9, 2, start2.data(), nullptr).dwLastErr, 0u);
  const auto wire = device().Exchanges();
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_EQ(wire[0].command.qualifier, 5);
  EXPECT_EQ(wire[1].command.qualifier, 8);
  EXPECT_EQ(wire[2].command.qualifier, 9);
  for (const auto& e : wire) EXPECT_EQ(e.command.length, 2u);
  EXPECT_EQ(model().Motor(1).speed, 20000);
  EXPECT_EQ(model().Motor(2).speed, 5);

  // The two status reads: host qualifiers 7 and 11, wire 7 and 0x0B.
  const struct {
    WORD q;
    WORD wireQ;
    // Three bytes: a 1 for both motors, which were started and not stopped, then the current speed
    // with its low byte first. For motor 1 that is 0x20, 0x4E, the 20000 set last and not the
    // 10000 it started with.
    Bytes expected;
  } reads[] = {{7, 7, {1, 0x20, 0x4E}}, {11, 0x0B, {1, 0x05, 0x00}}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.q);
    Mark();
    Bytes got(3, 0xEE);
    ASSERT_EQ(sc.Run(ZOP_READ, QDRC_MOTOR_SETTING, r.q, 3, nullptr, got.data()).dwLastErr, 0u);
    const auto ex = device().Exchanges();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].command.op, 0x28);
    EXPECT_EQ(ex[0].command.code, 0x11);
    EXPECT_EQ(ex[0].command.qualifier, r.wireQ);
    EXPECT_EQ(ex[0].command.length, 3u);
    EXPECT_EQ(got, r.expected);
  }
}

// Reads: the command as the device decoded it, and the bytes it handed back.
struct ReadCase {
  const char* what;
  BYTE code;
  WORD q;
  DWORD length;
  BYTE wireCode;
  WORD wireQ;
  bool setsHandle;
  // Called only after the read. The lambdas that capture refer to locals of the test by reference,
  // so the table must not outlive them.
  std::function<Bytes()> expected;
};

TEST_F(ServiceOps, ReadsHandBackWhatTheDeviceHas) {
  // What the device holds: written through the host, or set on the device.
  const Bytes boot = Pattern(500, 11), program = Pattern(1024, 12), bootEx = Pattern(8, 13), progEx = Pattern(96, 14);
  // Each block has its own seed, so an answer taken from the wrong store, such as the program code
  // for a boot code request, does not match. The writes must come before the table is run, because
  // the reads return what these writes stored.
  const Bytes test = Pattern(24, 15), debug = Pattern(20, 16), curve = Pattern(200, 17), descrip = Pattern(4, 18);
  const Bytes language = {3};
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_FW_CODE, 1, 500, boot.data(), nullptr).dwLastErr, 0u);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_FW_CODE, 2, 1024, program.data(), nullptr).dwLastErr, 0u);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_FW_CODE, 0x11, 8, bootEx.data(), nullptr).dwLastErr, 0u);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_FW_CODE, 0x12, 96, progEx.data(), nullptr).dwLastErr, 0u);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_TEST_OPTIONS, 1, 24, test.data(), nullptr).dwLastErr, 0u);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_DEBUG_OPTIONS, 1, 20, debug.data(), nullptr).dwLastErr, 0u);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_MOTOR_SETTING, 1, 200, curve.data(), nullptr).dwLastErr, 0u);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_MOTOR_SETTING, 2, 4, descrip.data(), nullptr).dwLastErr, 0u);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_LCM, 7, 1, language.data(), nullptr).dwLastErr, 0u);
  // These two values are placed in the model directly and not through a host write, so the reads
  // below test the read path alone.
  model().SetLCMProfileIndex(9);
  model().SetUSBSpeed(0x03);
  // Builds the expected bytes with the simulator's own ReadoutByte, from the wire code and the
  // position of each byte, so the long readouts need no table of constants here.
  auto readout = [](BYTE code, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = fenro::sim::ReadoutByte(code, i);
    return b;
  };

  const ReadCase cases[] = {
      {"firmware boot code", QDRC_FW_CODE, 1, 500, 0x08, 1, true, [&] { return boot; }},
      {"firmware program code", QDRC_FW_CODE, 2, 1024, 0x08, 2, true, [&] { return program; }},
      {"firmware boot code Ex", QDRC_FW_CODE, 0x11, 8, 0x08, 0x11, true, [&] { return bootEx; }},
      {"firmware program code Ex", QDRC_FW_CODE, 0x12, 96, 0x08, 0x12, true, [&] { return progEx; }},
      {"part of the program code", QDRC_FW_CODE, 2, 100, 0x08, 2, true, [&] { return Bytes(program.begin(), program.begin() + 100); }},
      {"test options", QDRC_TEST_OPTIONS, 1, 24, 0x0A, 1, false, [&] { return test; }},
      {"debug options", QDRC_DEBUG_OPTIONS, 1, 20, 0x0B, 1, false, [&] { return debug; }},
      {"motor curve", QDRC_MOTOR_SETTING, 1, 200, 0x11, 1, false, [&] { return curve; }},
      {"motor description", QDRC_MOTOR_SETTING, 2, 4, 0x11, 2, false, [&] { return descrip; }},
      {"USB speed", QDRC_USB_SPEED, 0, 1, 0x29, 0, false, [] { return Bytes{0x03}; }},
      {"exposure times", QDRC_EXPOSE_TIME, 0, 64, 0x2C, 0, false, [&] { return readout(0x2C, 64); }},
      {"DSP reference", QDRC_DSP_REFERENCE, 0, 1040, 0x35, 0, false, [&] { return readout(0x35, 1040); }},
      {"LCM profile index", QDRC_LCM, 6, 1, 0x2E, 6, false, [] { return Bytes{9}; }},
      {"LCM language", QDRC_LCM, 7, 1, 0x2E, 7, false, [&] { return language; }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Mark();
    // Eight guard bytes follow the requested length. For the 64-byte exposure read the buffer has
    // 72 bytes, and bytes 64 to 71 must still be 0xEE afterwards, which catches a reply copied
    // beyond what the caller asked for.
    Bytes got(c.length + 8, 0xEE);
    const QDR_ImgStatus s = sc.Run(ZOP_READ, c.code, c.q, c.length, nullptr, got.data());
    ASSERT_EQ(s.dwLastErr, 0u);
    EXPECT_EQ(s.hDevice, c.setsHandle ? reinterpret_cast<uintptr_t>(handle) : 0u);
    const auto ex = device().Exchanges();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].command.op, 0x28);
    EXPECT_EQ(ex[0].command.code, c.wireCode);
    EXPECT_EQ(ex[0].command.qualifier, c.wireQ);
    EXPECT_EQ(ex[0].command.length, c.length);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + c.length), c.expected());
    EXPECT_EQ(Bytes(got.begin() + c.length, got.end()), Bytes(8, 0xEE));  // nothing past the length
  }
}

TEST_F(ServiceOps, CommandsAndTheFirmwareInquiry) {
  const struct {
    const char* what;
    BYTE code;
    BYTE wireCode;
  } cases[] = {
      {"refresh setting", QDRC_REFRESH_SETTING, 0x15}, {"diagnosis mode", QDRC_DIAGNOSIS_MODE, 0x1A},
      {"factory shading", QDRC_FACTORY_SHADING, 0x1B}, {"shading refresh", QDRC_SHADING_REFRESH, 0x1C},
      {"NVRAM refresh", QDRC_NVRAM_REFRESH, 0x1D},     {"TWAIN open", QDRC_TWAIN_OPEN, 0x2F},
      {"TWAIN close", QDRC_TWAIN_CLOSE, 0x30},         {"pick-up test", QDRC_ME_PICKUP, 0x38},
      {"torque test", QDRC_ME_TORQUE, 0x39},           {"calibration", QDRC_CALIBRATION, 0x3A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mark();
    // The pick-up and torque commands reach the device here because no pause is pending. After a
    // pause the first of them would be consumed by the controller and no exchange would be logged.
    ASSERT_EQ(sc.Run(ZOP_COMMAND, c.code, 0, 0, nullptr, nullptr).dwLastErr, 0u);
    const auto ex = device().Exchanges();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].command.op, 0x14);
    EXPECT_EQ(ex[0].command.code, c.wireCode);
    EXPECT_EQ(ex[0].command.qualifier, 0);
    EXPECT_EQ(ex[0].command.length, 0u);
    // The count is 1 because each wire code occurs once in the table; adding a second row with the
    // same wire code would break this check.
    EXPECT_EQ(model().CommandCount(c.wireCode), 1u);
  }

  // The firmware status comes back in the reply.
  Mark();
  // The third field is the firmware status, and its 5 is the value byFWInfo must return. It
  // differs from the other fields, so a value taken from the wrong place in the reply shows.
  device().SetState({0x02, 0x00, 0x05, 0, 0, 0, 0});
  const QDR_ImgStatus s = sc.Run(ZOP_INQUIRY, QDRC_FW_CODE, 0, 0, nullptr, nullptr);
  ASSERT_EQ(s.dwLastErr, 0u);
  EXPECT_EQ(s.byFWInfo, 5);
  const auto ex = device().Exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].command.op, 0x12);
  EXPECT_EQ(ex[0].command.code, 0x08);
  EXPECT_EQ(ex[0].command.length, 0u);
}

TEST_F(ServiceOps, FailuresAreReportedAndMoveNoData) {
  Bytes buf(1040, 0xEE);
  const struct {
    const char* what;
    BYTE op, code;
    WORD q;
    DWORD length;
    // The optional last member of the fault selects the transfer within the exchange, counted from
    // 0. Left out, the fault hits the command or its reply; with 1, as in the firmware write, the
    // command goes through and the data phase after it fails.
    Fault fault;
    DWORD expected;
    uint64_t bulkIns;  // the reply only, or also a data phase
  } cases[] = {
      {"expose time, hatch open", ZOP_READ, QDRC_EXPOSE_TIME, 0, 64, {FaultKind::kDeviceError, 0x101, 1, {}, {}}, QDRE_HATCH_OPEN, 1},
      {"LCM language, no reply", ZOP_READ, QDRC_LCM, 7, 1, {FaultKind::kNoReply, 0, 1, {}, {}}, QDRE_TRANSPORT, 1},
      {"firmware write, data refused", ZOP_WRITE, QDRC_FW_CODE, 2, 256, {FaultKind::kWriteError, 31, 1, {}, {}, 1},
       QDRE_TRANSPORT, 1},
      {"calibration, device says no", ZOP_COMMAND, QDRC_CALIBRATION, 0, 0, {FaultKind::kDeviceError, 0x10A, 1, {}, {}},
       QDRE_CALIBRATION, 1},
      {"test options, reply cut short", ZOP_READ, QDRC_TEST_OPTIONS, 1, 24, {FaultKind::kShortReply, 8, 1, {}, {}}, QDRE_TRANSPORT, 1},
  };
  const dctest::ShortReplyWait shortWait;  // the reply wait of a silent device
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed exchange can leave a late reply or unread data in the link, which the next case
    // would take for its own answer. Reconnecting comes before the fault is added, so the fault
    // cannot strike the connection commands instead of the request under test.
    Reconnect();
    device().AddFault(c.fault);
    // Refilled for every case, so the check of the first byte after a failed read cannot be upset
    // by an earlier case.
    std::fill(buf.begin(), buf.end(), 0xEE);
    // Starts as TRUE, so finding FALSE afterwards shows that the call really set the result.
    BOOL ok = TRUE;
    // The operation decides where the buffer goes: a write passes it as the source, a read as the
    // destination, and a command passes neither.
    const QDR_ImgStatus s = c.op == ZOP_WRITE  ? sc.Run(c.op, c.code, c.q, c.length, buf.data(), nullptr, &ok)
                            : c.op == ZOP_READ ? sc.Run(c.op, c.code, c.q, c.length, nullptr, buf.data(), &ok)
                                               : sc.Run(c.op, c.code, c.q, c.length, nullptr, nullptr, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.dwLastErr, c.expected);
    EXPECT_EQ(BulkIns(), c.bulkIns);
    if (c.op == ZOP_READ) {
      EXPECT_EQ(buf[0], 0xEE);
    }
  }
}

TEST_F(ServiceOps, BufferShorterThanItsRecordIsRefusedBeforeAnyTraffic) {
  // The real buffer is larger than every length in the list, so a refusal can only come from the
  // length stated in the request. Each of those lengths is one byte under its record, for example
  // 23 for the 24-byte test options and 1039 for the 1040-byte DSP reference.
  Bytes buf(2000, 0);
  ExpectRefusedBeforeAnyTraffic(buf, {
      {"test options", ZOP_READ, QDRC_TEST_OPTIONS, 1, 23},     {"debug options", ZOP_WRITE, QDRC_DEBUG_OPTIONS, 1, 19},
      {"motor description", ZOP_READ, QDRC_MOTOR_SETTING, 2, 3}, {"motor start", ZOP_WRITE, QDRC_MOTOR_SETTING, 5, 1},
      {"expose time", ZOP_READ, QDRC_EXPOSE_TIME, 0, 63},       {"DSP reference", ZOP_READ, QDRC_DSP_REFERENCE, 0, 1039},
      {"pick pressure", ZOP_WRITE, QDRC_PICK_PRESSURE, 0, 19},  {"USB speed", ZOP_READ, QDRC_USB_SPEED, 0, 0},
      {"LCM profile count", ZOP_WRITE, QDRC_LCM, 5, 1},
  });
}

TEST_F(ServiceOps, PauseTakesThePlaceOfOneFeedMechanismCommand) {
  for (BYTE code : {BYTE{QDRC_ME_TORQUE}, BYTE{QDRC_ME_PICKUP}}) {
    // Both modes are run because with CmdForFenro off the request takes another way through the
    // gate, which puts 2 in the sensor status. The consumed command must return 0 there as well.
    for (DWORD fenro : {DWORD{TRUE}, DWORD{FALSE}}) {
      SCOPED_TRACE(::testing::Message() << "code " << int(code) << ", normal mode " << fenro);
      sc.CmdForFenro = fenro;
      // Each round needs a fresh pause, since the command that consumes it also clears m_Pause.
      // That clearing is also what lets the pause of the next round be sent, as a second pause on
      // top of a pending one sends nothing.
      ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_PAUSE_SCAN, 0, 0, nullptr, nullptr).dwLastErr, 0u);
      ASSERT_TRUE(sc.m_Pause);
      // The pause itself is a command to the device, so the mark must come after it; otherwise
      // NoTraffic below would see the pause and fail.
      Mark();
      const QDR_ImgStatus paused = sc.Run(ZOP_COMMAND, code, 0, 0, nullptr, nullptr);
      EXPECT_EQ(paused.dwLastErr, 0u);
      EXPECT_EQ(paused.bySensorStatus, 0);  // also where the gate had set it to 2
      EXPECT_FALSE(sc.m_Pause);
      EXPECT_TRUE(NoTraffic());
      // The next one goes to the device.
      ASSERT_EQ(sc.Run(ZOP_COMMAND, code, 0, 0, nullptr, nullptr).dwLastErr, 0u);
      ASSERT_EQ(device().Exchanges().size(), 1u);
      EXPECT_EQ(device().Exchanges()[0].command.code, code == QDRC_ME_TORQUE ? 0x39 : 0x38);
    }
  }
}

TEST_F(ServiceOps, CalibrationClearsThePauseAndTheSkippedPick) {
  ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_PAUSE_SCAN, 0, 0, nullptr, nullptr).dwLastErr, 0u);
  // Set by hand, which spares the test a scan job that would leave a pick to be skipped.
  sc.m_bLastNoPick = TRUE;
  Mark();
  ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_CALIBRATION, 0, 0, nullptr, nullptr).dwLastErr, 0u);
  EXPECT_FALSE(sc.m_Pause);
  EXPECT_FALSE(sc.LastNoPick());
  EXPECT_EQ(model().CommandCount(0x3A), 1u);
  // With the pause gone the torque command is sent again, and so is the pick.
  ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_ME_TORQUE, 0, 0, nullptr, nullptr).dwLastErr, 0u);
  EXPECT_EQ(model().CommandCount(0x39), 1u);
  // A refused calibration still clears both.
  sc.m_bLastNoPick = TRUE;
  // The device's error 0x10A must come back as QDRE_CALIBRATION. The flag was set again just
  // before, so finding it cleared afterwards is the work of this refused command and not of the
  // successful one above.
  device().AddFault(Fault{FaultKind::kDeviceError, 0x10A, 1, {}, {}});
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_CALIBRATION, 0, 0, nullptr, nullptr).dwLastErr, QDRE_CALIBRATION);
  EXPECT_FALSE(sc.LastNoPick());
}

// ---- ultrasonic samples -------------------------------------------------------------------

std::string SampleText(const std::vector<std::pair<int16_t, int16_t>>& s) {
  std::string t;
  for (const auto& p : s) {
    char line[32];
    // The width of 4 pads but never cuts: 1 becomes three spaces and a 1, while -32768 keeps its
    // six characters. The longest line is 6 + 1 + 6 + 1 characters plus the terminator, 15 bytes,
    // so the 32-byte buffer is enough.
    std::snprintf(line, sizeof(line), "%4d\t%4d\n", p.first, p.second);
    t += line;
  }
  return t;
}

TEST_F(ServiceOps, UltrasonicSamplesToAFile) {
  const std::vector<std::vector<std::pair<int16_t, int16_t>>> series = {
      {{1, -2}, {1234, -999}, {-32768, 32767}},
      {},
      {{7, 7}},
      std::vector<std::pair<int16_t, int16_t>>(3000, {-5, 12345}),
  };
  int n = 0;
  for (const auto& s : series) {
    SCOPED_TRACE(s.size());
    Mark();
    model().SetUltraSonic(s);
    // Each series has its own file, numbered from 0, while the three qualifiers of one series
    // share it. The check after the loop relies on this: the three-sample dump must still be in
    // sonic-0.txt when the later series have been written.
    const std::string path = dir + "/sonic-" + std::to_string(n++) + ".txt";
    for (WORD q : {WORD{0}, WORD{1}, WORD{0x55}}) {
      // Any qualifier but 3 writes the file; an existing file is replaced.
      ASSERT_EQ(Dump(QDRC_ULTRASONIC_DATA, q, path).dwLastErr, 0u);
      EXPECT_EQ(Slurp(path), SampleText(s));
    }
    // One exchange for each of the three qualifiers. With samples each exchange takes four bulk
    // reads, 12 in all; an empty series stops after the reply and the count, which makes 6. The
    // host's qualifier does not reach the wire, where it is 0 each time.
    const auto ex = device().Exchanges();
    ASSERT_EQ(ex.size(), 3u);
    for (const auto& e : ex) {
      EXPECT_EQ(e.command.op, 0x28);
      EXPECT_EQ(e.command.code, 0x2D);
      EXPECT_EQ(e.command.qualifier, 0);
      EXPECT_EQ(e.command.length, 2u);
    }
    // Reply, count, and the two series when there are samples.
    EXPECT_EQ(BulkIns(), 3u * (s.empty() ? 2 : 4));
  }
  // The three-sample dump is exactly the lines the edge case names.
  EXPECT_EQ(Slurp(dir + "/sonic-0.txt"), "   1\t  -2\n1234\t-999\n-32768\t32767\n");
}

TEST_F(ServiceOps, UltrasonicSamplesIntoTheBuffer) {
  const struct {
    const char* what;
    std::vector<std::pair<int16_t, int16_t>> samples;
    DWORD room;
    DWORD code;
    // The first word is the count, and after it come the second values of the samples except the
    // last, low byte first. Three samples therefore fill 6 bytes: 3, then 0x0102, then -3 as 0xFD,
    // 0xFF, while 0x7F00 is left out. This is why one sample gives the count alone and why 5 bytes
    // are too few for three.
    Bytes expected;  // the buffer's first bytes
  } cases[] = {
      {"three samples", {{1, 0x0102}, {2, -3}, {3, 0x7F00}}, 6, 0, {3, 0, 0x02, 0x01, 0xFD, 0xFF}},
      {"one sample: the count alone", {{9, 9}}, 2, 0, {1, 0}},
      {"no samples: a count of one", {}, 2, 0, {1, 0}},
      {"room to spare", {{1, 4}, {2, 5}}, 100, 0, {2, 0, 4, 0}},
      {"a buffer too small", {{1, 4}, {2, 5}, {3, 6}}, 5, QDRE_BUFFER_MISMATCH, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mark();
    model().SetUltraSonic(c.samples);
    Bytes buf(c.room + 4, 0xEE);
    const QDR_ImgStatus s = sc.Run(ZOP_READ, QDRC_ULTRASONIC_DATA, 3, c.room, nullptr, buf.data());
    EXPECT_EQ(s.dwLastErr, c.code);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.expected.size()), c.expected);
    // Nothing past the count word and its samples.
    for (size_t i = c.expected.size(); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
    // The refusal of a small buffer also comes after one exchange, because the host learns the
    // number of samples only from the device. The buffer must stay untouched all the same.
    ASSERT_EQ(device().Exchanges().size(), 1u);
    EXPECT_EQ(device().Exchanges()[0].command.code, 0x2D);
  }
}

// ---- firmware debug data ------------------------------------------------------------------

TEST_F(ServiceOps, FirmwareDebugDataToAFile) {
  // Covers line feeds, zero bytes and bytes above 0x7F, so a dump that treated the data as text or
  // stopped at a zero byte would differ from the source.
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);  // every byte, with \n and \0
  const struct {
    const char* what;
    WORD q;
    Bytes data;
  } cases[] = {
      {"every byte value", 1, all},
      {"a larger block", 0x20, Pattern(200000, 5)},
      {"nothing", 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mark();
    // Unlike the ultrasonic dump, the qualifier is passed on to the device and chooses the block
    // it returns, so the data is registered under the same qualifier that the request uses.
    model().SetDebugToHost(c.q, c.data);
    const std::string path = dir + "/debug-" + std::to_string(c.q) + ".bin";
    ASSERT_EQ(Dump(QDRC_DEBUG_FW2PC, c.q, path).dwLastErr, 0u);
    EXPECT_EQ(Slurp(path), std::string(c.data.begin(), c.data.end()));
    const auto ex = device().Exchanges();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].command.op, 0x28);
    EXPECT_EQ(ex[0].command.code, 0x37);
    EXPECT_EQ(ex[0].command.qualifier, c.q);
    EXPECT_EQ(ex[0].command.length, 4u);
    // The reads are the reply, the four-byte size announced by the command's length, and the data.
    // When the size is 0 there is no third read, and the file is still created, empty.
    EXPECT_EQ(BulkIns(), c.data.empty() ? 2u : 3u);
  }
}

TEST_F(ServiceOps, DumpFilesAreCreatedSafely) {
  model().SetUltraSonic({{1, 2}});
  model().SetDebugToHost(0, Bytes{'x'});
  const std::string victim = dir + "/victim";
  {
    std::FILE* f = std::fopen(victim.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep", f);
    std::fclose(f);
  }
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);

  // Both dumps get the same list of paths, because each must apply the same rules to the file it
  // opens.
  for (BYTE code : {BYTE{QDRC_ULTRASONIC_DATA}, BYTE{QDRC_DEBUG_FW2PC}}) {
    SCOPED_TRACE(int(code));
    const struct {
      const char* what;
      std::string path;
    } refused[] = {
        {"a link to a file", link},
        {"a named pipe", fifo},  // would block a writer without a reader
        {"a folder", sub},
        {"in a folder that is not there", dir + "/none/file"},
    };
    for (const auto& r : refused) {
      SCOPED_TRACE(r.what);
      BOOL ok = TRUE;
      EXPECT_EQ(Dump(code, 0, r.path, &ok).dwLastErr, QDRE_BUFFER_MISMATCH);
      EXPECT_FALSE(ok);
    }
    // Checked after all refusals: the link's target must be neither overwritten nor emptied.
    // Opening through the link with truncation would lose the text even if the dump failed later.
    EXPECT_EQ(Slurp(victim), "keep");
  }

  // A new file gets 0644 less the umask.
  const mode_t old = umask(027);
  // With a umask of 027 the mode 0644 loses all rights of others and leaves 0640. The umask holds
  // for the whole process, so the old one is put back before the next file is created.
  ASSERT_EQ(Dump(QDRC_DEBUG_FW2PC, 0, dir + "/masked").dwLastErr, 0u);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/masked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(Dump(QDRC_DEBUG_FW2PC, 0, dir + "/plain").dwLastErr, 0u);
  ASSERT_EQ(stat((dir + "/plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0133, 0u);  // never executable, never writable by others
}

TEST_F(ServiceOps, DumpPathsThatAreNoPathsAreRefusedBeforeAnyTraffic) {
  // The file name alone has kZedDumpPathMax characters, so with the folder in front the path is
  // over the limit however short the folder's name is. The string is properly terminated, which
  // leaves its length as the only ground for refusal.
  const std::string longPath = dir + "/" + std::string(kZedDumpPathMax, 'a');
  std::vector<char> unterminated(16, 'b');
  std::vector<char> empty(8, '\0');
  for (BYTE code : {BYTE{QDRC_ULTRASONIC_DATA}, BYTE{QDRC_DEBUG_FW2PC}}) {
    SCOPED_TRACE(int(code));
    const struct {
      const char* what;
      char* buf;
      // The length as stated in the request, which is what the search for the terminator must
      // respect. The text abc with length 3 has its terminator at index 3, one past the end, so it
      // is refused although the memory behind it holds a zero.
      DWORD length;
    } cases[] = {
        {"empty", empty.data(), 8},
        {"no end within the request's length", unterminated.data(), 16},
        {"end just past the request's length", const_cast<char*>("abc"), 3},
        {"longer than a path may be", const_cast<char*>(longPath.c_str()), static_cast<DWORD>(longPath.size() + 1)},
        {"a length of zero", const_cast<char*>("abc"), 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Mark();
      BOOL ok = TRUE;
      EXPECT_EQ(sc.Run(ZOP_READ, code, 0, c.length, nullptr, c.buf, &ok).dwLastErr, QDRE_BUFFER_MISMATCH);
      EXPECT_FALSE(ok);
      // The path is judged before the device is asked for anything, so no data is left in the pipe
      // and the cases can follow one another without a reconnect.
      EXPECT_TRUE(NoTraffic());
    }
  }
}

TEST_F(ServiceOps, DumpThatFailsOnTheWayWritesNoFile) {
  model().SetUltraSonic({{1, 2}, {3, 4}});
  model().SetDebugToHost(0, Pattern(100, 1));
  // The third argument is the size the device announces: 1000 bytes against the 10 it has, so the
  // data read comes up short and the dump must end as a transport failure, not as a 10-byte file.
  model().SetDebugToHost(1, Pattern(10, 2), 1000);               // claims more than it sends
  model().SetDebugToHost(2, Bytes(kZedDebugDumpMax + 1, 7));      // more than a dump may be
  const struct {
    const char* what;
    BYTE code;
    WORD q;
    // The ultrasonic exchange reads the reply, the count, the first series and the second series,
    // as transfers 0 to 3. The fault with a 3 at its end therefore strikes when half of the
    // samples have already arrived.
    std::optional<Fault> fault;
    DWORD failAllocs;
    DWORD expected;
  } cases[] = {
      {"ultrasonic, device says no", QDRC_ULTRASONIC_DATA, 0, Fault{FaultKind::kDeviceError, 0x101, 1, {}, {}}, 0, QDRE_HATCH_OPEN},
      {"ultrasonic, second series lost", QDRC_ULTRASONIC_DATA, 0, Fault{FaultKind::kReadError, 31, 1, {}, {}, 3}, 0,
       QDRE_TRANSPORT},
      {"ultrasonic, no memory", QDRC_ULTRASONIC_DATA, 0, std::nullopt, 1, QDRE_NO_MEMORY},
      {"debug data, short", QDRC_DEBUG_FW2PC, 1, std::nullopt, 0, QDRE_TRANSPORT},
      {"debug data, too large", QDRC_DEBUG_FW2PC, 2, std::nullopt, 0, QDRE_DEVICE},
      {"debug data, no memory", QDRC_DEBUG_FW2PC, 0, std::nullopt, 1, QDRE_NO_MEMORY},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed dump may leave the rest of the device's data in the pipe.
    Reconnect();
    if (c.fault) device().AddFault(*c.fault);
    // Armed after Reconnect, so that no allocation made while connecting can use up the failure
    // meant for the dump. A count of 0 leaves allocations alone.
    CZEDScanCtrl::FailNextAllocations(c.failAllocs);
    const std::string path = dir + "/failed-" + std::to_string(n++);
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    BOOL ok = TRUE;
    const QDR_ImgStatus s =
        sc.Run(ZOP_READ, c.code, c.q, static_cast<DWORD>(buf.size()), nullptr, buf.data(), &ok);
    // Disarmed at once, so a failure that the request did not use up cannot hit the next case.
    CZEDScanCtrl::FailNextAllocations(0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.dwLastErr, c.expected);
    // Not even an empty file may remain. Each case has its own file name, so a file left by one
    // case cannot be blamed on another.
    EXPECT_FALSE(Exists(path));
  }
}

}  // namespace
