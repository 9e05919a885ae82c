// Connection and identity against the simulated scanner: adopting a lent handle, the search
// over the device names, ownership of handles, the driver state, the status inquiry and the
// capability record.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "device_control/device_ids.h"
#include "device_control/tests/transport_limits.h"
#include "scan_ctrl_fixture.h"
#include "simulator/scanner_commands.h"
#include "simulator/server.h"

namespace {

using fenro::sim::DeviceState;
using fenro::sim::Fault;
using fenro::sim::FaultKind;
using fenro::sim::Identity;
using sctest::Connected;
using sctest::OpenDevice;
using sctest::TestScanCtrl;

// The tests send requests through Run on a TestScanCtrl and compare the returned status with the
// handle the object reports and with whether that handle still answers. The Connect fixture starts
// with an object that is not yet initialized, so its tests initialize before they connect by
// either route, a lent handle or the search. Identified starts from an object that is already
// connected and also checks the exchanges the simulator recorded. Refused connections end in one
// code, kept here as a DWORD so that it compares directly with dwLastErr.
const DWORD kNoDevice = QDRE_NO_DEVICE;

// The handle still reaches its device.
bool Alive(HANDLE h) {
  // One descriptor serves as input and output buffer. Only the success of the call counts: it
  // fails on a closed handle, which is how the tests tell closed from open.
  DEVICE_DESCRIPTOR d;
  DWORD n = 0;
  return DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, &d, sizeof(d), &d, sizeof(d), &n, nullptr) != 0;
}

class Connect : public ::testing::Test {
 protected:
  void SetUp() override { platform::RegisterDeviceFiles(); }
  void TearDown() override {
    // Only Adopt stores a handle in lent. Members are destroyed after TearDown, so sc may still
    // hold this handle when it is closed here; that causes no second close, because sc does not
    // own an adopted handle.
    if (lent != INVALID_HANDLE_VALUE) CloseHandle(lent);
  }
  QDR_ImgStatus Init() { return sc.Run(ZOP_COMMAND, QDRC_INITIALIZEDRIVER); }
  QDR_ImgStatus Adopt() {
    // The handle is stored before the request is made, so TearDown closes it even if the
    // connection is refused. The check is an EXPECT because a fatal ASSERT can only be used in a
    // function returning void.
    lent = OpenDevice();
    EXPECT_NE(lent, INVALID_HANDLE_VALUE);
    // The request takes the address of a handle variable as its write data, so it gets a copy and
    // lent keeps its value.
    HANDLE h = lent;
    return sc.Run(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &h);
  }
  // The connect code under the inquiry operation carries no handle: the object opens a device
  // itself and then owns the handle, unlike after Adopt.
  QDR_ImgStatus Search() { return sc.Run(ZOP_INQUIRY, QDRC_CONNECTSCANNER); }

  // Declaration order matters in these members. The watchdog is built first and destroyed last, so
  // it spans the others' setup and teardown, and sc is destroyed first, while the simulated device
  // still exists.
  Watchdog watchdog{60};
  fenro::sim::TestDevice td;
  HANDLE lent = INVALID_HANDLE_VALUE;
  TestScanCtrl sc;
};

// Each row tries both routes on the same device. The second product separates them: its lent
// handle is refused with kNoDevice and the object holds nothing, yet the search accepts it and
// ends with an owned handle.
TEST_F(Connect, IdentityDecidesAdoptionAndSearch) {
  struct Case {
    const char* what;
    Identity identity;
    DWORD adopt, search;
  };
  const Case cases[] = {
      {"first product", Identity::kFirstProduct, 0, 0},
      {"second product", Identity::kSecondProduct, kNoDevice, 0},
      {"foreign device", Identity::kForeign, kNoDevice, kNoDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before any handle is opened, so that adoption and search both meet this identity.
    fenro::sim::SetIdentity(td.device(), c.identity);
    TestScanCtrl ctrl;
    ASSERT_EQ(ctrl.Run(ZOP_COMMAND, QDRC_INITIALIZEDRIVER).dwLastErr, 0u);

    HANDLE h = OpenDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE given = h;
    QDR_ImgStatus s = ctrl.Run(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &given);
    EXPECT_EQ(s.dwLastErr, c.adopt);
    // On success the object holds the very value it was lent, not a duplicate. After a refusal it
    // holds null, which the status repeats as hDevice 0.
    EXPECT_EQ(ctrl.DeviceHandle(), c.adopt == 0 ? h : nullptr);
    EXPECT_EQ(s.hDevice, reinterpret_cast<uintptr_t>(ctrl.DeviceHandle()));
    EXPECT_TRUE(Alive(h));  // a refused handle stays the caller's, open
    // Needed even after a refused connection: the driver is still initialized, and the next
    // initialize would be turned down without this.
    ASSERT_EQ(ctrl.Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER).dwLastErr, 0u);
    EXPECT_TRUE(Alive(h));
    CloseHandle(h);

    ASSERT_EQ(ctrl.Run(ZOP_COMMAND, QDRC_INITIALIZEDRIVER).dwLastErr, 0u);
    s = ctrl.Run(ZOP_INQUIRY, QDRC_CONNECTSCANNER);
    EXPECT_EQ(s.dwLastErr, c.search);
    EXPECT_EQ(s.hDevice, reinterpret_cast<uintptr_t>(ctrl.DeviceHandle()));
    EXPECT_EQ(ctrl.DeviceHandle() != nullptr, c.search == 0);
    // Only a successful search gives ownership; a failed one must leave the flag FALSE along with
    // the null handle.
    EXPECT_EQ(ctrl.OwnsDeviceHandle(), c.search == 0 ? TRUE : FALSE);
    ASSERT_EQ(ctrl.Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER).dwLastErr, 0u);
  }
}

// Goes through release, terminate and destruction in turn. Release keeps the driver initialized,
// which is why the second adoption needs no new Init.
TEST_F(Connect, AdoptedHandleIsNeverClosedByDeviceControl) {
  ASSERT_EQ(Init().dwLastErr, 0u);
  ASSERT_EQ(Adopt().dwLastErr, 0u);
  EXPECT_FALSE(sc.OwnsDeviceHandle());
  EXPECT_EQ(sc.Run(ZOP_INQUIRY, QDRC_RELEASE_SCANNER).dwLastErr, 0u);
  EXPECT_EQ(sc.DeviceHandle(), nullptr);
  EXPECT_TRUE(Alive(lent));

  // Adopted again, then terminated: forgotten, not closed.
  HANDLE h = lent;
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &h).dwLastErr, 0u);
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER).dwLastErr, 0u);
  EXPECT_EQ(sc.DeviceHandle(), nullptr);
  EXPECT_TRUE(Alive(lent));

  // And an object destroyed while holding it leaves it open too.
  {
    TestScanCtrl other;
    ASSERT_EQ(other.Run(ZOP_COMMAND, QDRC_INITIALIZEDRIVER).dwLastErr, 0u);
    HANDLE again = lent;
    ASSERT_EQ(other.Run(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &again).dwLastErr, 0u);
  }
  // Checked outside the block, because the destructor of the inner object runs at its closing
  // brace.
  EXPECT_TRUE(Alive(lent));
}

TEST_F(Connect, FoundHandleIsClosedOnRelease) {
  ASSERT_EQ(Init().dwLastErr, 0u);
  ASSERT_EQ(Search().dwLastErr, 0u);
  // Saved because release clears the object's own copy, and the closing can only be observed
  // through the old value. The Alive check before the release shows that the later failure comes
  // from the release.
  HANDLE found = sc.DeviceHandle();
  ASSERT_TRUE(Alive(found));
  EXPECT_TRUE(sc.OwnsDeviceHandle());
  EXPECT_EQ(sc.Run(ZOP_INQUIRY, QDRC_RELEASE_SCANNER).dwLastErr, 0u);
  EXPECT_EQ(sc.DeviceHandle(), nullptr);
  EXPECT_FALSE(Alive(found));
  // Release keeps the driver state: initialize is still refused.
  EXPECT_EQ(Init().dwLastErr, kNoDevice);
}

// Terminate is called with no release before it, so it has to close the found handle itself.
TEST_F(Connect, FoundHandleIsClosedOnTerminate) {
  ASSERT_EQ(Init().dwLastErr, 0u);
  ASSERT_EQ(Search().dwLastErr, 0u);
  HANDLE found = sc.DeviceHandle();
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER).dwLastErr, 0u);
  EXPECT_EQ(sc.DeviceHandle(), nullptr);
  EXPECT_FALSE(Alive(found));
}

// One held handle blocks both routes, and neither failed attempt may replace it. The object never
// takes over the second handle, so the test closes it.
TEST_F(Connect, ConnectingWhileHoldingAHandleIsRefused) {
  ASSERT_EQ(Init().dwLastErr, 0u);
  ASSERT_EQ(Adopt().dwLastErr, 0u);
  HANDLE second = OpenDevice();
  HANDLE h = second;
  EXPECT_EQ(sc.Run(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &h).dwLastErr, kNoDevice);
  EXPECT_EQ(Search().dwLastErr, kNoDevice);
  EXPECT_EQ(sc.DeviceHandle(), lent);
  CloseHandle(second);
}

// Null is also what DeviceHandle reports when nothing is connected, so it must be refused as an
// argument instead of counting as a connection.
TEST_F(Connect, NullHandleIsRefused) {
  ASSERT_EQ(Init().dwLastErr, 0u);
  HANDLE none = nullptr;
  EXPECT_EQ(sc.Run(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &none).dwLastErr, kNoDevice);
  EXPECT_EQ(sc.DeviceHandle(), nullptr);
}

TEST_F(Connect, DriverStateLife) {
  EXPECT_EQ(Init().dwLastErr, 0u);
  EXPECT_EQ(Init().dwLastErr, kNoDevice);  // a second initialize
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER).dwLastErr, 0u);
  EXPECT_FALSE(sc.IsInitialized());
  EXPECT_EQ(Init().dwLastErr, 0u);
  ASSERT_EQ(Adopt().dwLastErr, 0u);
  // Moved off its starting value by hand, so that the check after the next initialize proves a
  // reset and not a value that never changed. The terminate that follows also runs with the
  // adopted handle still held.
  sc.m_bNeedSendReadScanCmd = FALSE;
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER).dwLastErr, 0u);
  // A terminated object starts its next session from a clean read state.
  EXPECT_EQ(Init().dwLastErr, 0u);
  EXPECT_EQ(sc.NeedSendReadScanCmd(), 1u);
  // The end lines start with all bits set, not at zero, and each entry is checked.
  for (DWORD e : sc.ReadParam().dwEndLines) EXPECT_EQ(e, 0xFFFFFFFFu);
}

// Number 0 opens but is refused for its identity, and that ends the search: the supported device
// at number 1 is never asked for its descriptor, as its counter of 0 shows.
TEST_F(Connect, SearchStopsAtTheFirstDeviceThatOpens) {
  // A foreign device at number 0, a supported one at number 1.
  fenro::sim::SetIdentity(td.device(), Identity::kForeign);
  fenro::sim::ScannerDevice second;
  fenro::sim::Server server(second);
  std::string error;
  ASSERT_TRUE(server.Start("usbscan1", td.dir(), &error)) << error;
  ASSERT_EQ(Init().dwLastErr, 0u);
  EXPECT_EQ(Search().dwLastErr, kNoDevice);
  EXPECT_EQ(sc.DeviceHandle(), nullptr);
  EXPECT_GE(td.device().Counters().descriptors, 1u);
  EXPECT_EQ(second.Counters().descriptors, 0u);
  server.Stop();
}

TEST_F(Connect, SearchFindsADeviceAtAHigherNumber) {
  fenro::sim::ScannerDevice later;
  fenro::sim::SetIdentity(later, Identity::kSecondProduct);
  fenro::sim::Server server(later);
  std::string error;
  // Only number 7 is served in a folder of its own.
  char tmpl[] = "/tmp/fenro-dev-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name from here on.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ASSERT_TRUE(server.Start("usbscan7", tmpl, &error)) << error;
  // Copied into a string because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  const std::string old = std::getenv("FENRO_DEVICE_DIR");
  setenv("FENRO_DEVICE_DIR", tmpl, 1);
  ASSERT_EQ(Init().dwLastErr, 0u);
  EXPECT_EQ(Search().dwLastErr, 0u);
  EXPECT_EQ(later.Counters().connections, 1u);
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER).dwLastErr, 0u);
  // The order of the cleanup matters: terminate has closed the found handle, then the server
  // stops, and rmdir comes last because it removes only an empty folder.
  server.Stop();
  setenv("FENRO_DEVICE_DIR", old.c_str(), 1);
  rmdir(tmpl);
}

// With an empty device folder no name can be opened. The caller sees the same code as for a
// foreign device, with hDevice 0.
TEST_F(Connect, SearchWithNoDeviceFails) {
  char tmpl[] = "/tmp/fenro-dev-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string old = std::getenv("FENRO_DEVICE_DIR");
  setenv("FENRO_DEVICE_DIR", tmpl, 1);
  ASSERT_EQ(Init().dwLastErr, 0u);
  const QDR_ImgStatus s = Search();
  EXPECT_EQ(s.dwLastErr, kNoDevice);
  EXPECT_EQ(s.hDevice, 0u);
  setenv("FENRO_DEVICE_DIR", old.c_str(), 1);
  rmdir(tmpl);
}

// ---- requests on a connected device -------------------------------------------------------

class Identified : public Connected {};

TEST_F(Identified, ProductIdentifierReadBack) {
  WORD pid = 0;
  EXPECT_EQ(sc.Run(ZOP_READ, QDRC_CONNECTSCANNER, 0, 2, nullptr, &pid).dwLastErr, 0u);
  EXPECT_EQ(pid, fenro_ids::kProductId1);

  // The 0xEE fill shows whether a failed read touched the buffer. A length of 4 is refused because
  // the identifier is a WORD of 2 bytes.
  BYTE buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(sc.Run(ZOP_READ, QDRC_CONNECTSCANNER, 0, 4, nullptr, buf).dwLastErr,
            static_cast<DWORD>(QDRE_WRONG_CODE));
  EXPECT_EQ(buf[0], 0xEE);

  // The length is right this time, so the failure comes from the descriptor request itself and is
  // reported as a transport error, again with the buffer untouched.
  td.device().AddFault({FaultKind::kDescriptorError, 0, 1, std::nullopt, std::nullopt});
  EXPECT_EQ(sc.Run(ZOP_READ, QDRC_CONNECTSCANNER, 0, 2, nullptr, buf).dwLastErr,
            static_cast<DWORD>(QDRE_TRANSPORT));
  EXPECT_EQ(buf[0], 0xEE);
}

TEST_F(Identified, StatusInquiryCarriesTheLiveBytes) {
  // Both flags are on so that the inquiry goes to the device; the single recorded exchange below
  // confirms that it did.
  sc.SetFlag_CmdForFenro(TRUE);
  sc.SetFlag_CmdForFW(TRUE);
  DeviceState st;
  // The six values all differ, so two status fields swapped on the way would show.
  st.sensor = 0x6E;
  st.buttons = 0x05;
  st.fwInfo = 7;
  st.pageCount = 3;
  st.panelCount = 9;
  st.panelError = 4;
  device().SetState(st);
  const QDR_ImgStatus s = sc.Run(ZOP_INQUIRY, QDRC_DEVICE_STATUS);
  EXPECT_EQ(s.dwLastErr, 0u);
  EXPECT_EQ(s.bySensorStatus, 0x6E);
  EXPECT_EQ(s.byButtonStatus, 0x05);
  EXPECT_EQ(s.byFWInfo, 7);
  EXPECT_EQ(s.byPageCount, 3);
  EXPECT_EQ(s.byPanelCount, 9);
  EXPECT_EQ(s.byPanelErrCode, 4);
  EXPECT_EQ(s.hDevice, reinterpret_cast<uintptr_t>(handle));
  auto ex = device().Exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].command.op, 0x12);
  EXPECT_EQ(ex[0].command.code, 0x02);
  EXPECT_EQ(ex[0].command.length, 0u);
}

// Each row pairs a condition set in the device with the code the caller gets. For 0x103, Run
// yields FALSE and both the status and LastErr hold QDRE_PAPER_JAM, while the sensor byte 0x06
// still arrives.
TEST_F(Identified, DeviceConditionsEndAsTheirDeviceControlCodes) {
  struct Case {
    uint32_t device;
    DWORD expected;
  };
  const Case cases[] = {{0x101, QDRE_HATCH_OPEN},  {0x103, QDRE_PAPER_JAM}, {0x108, QDRE_NO_PAPER},
                        {0x110, QDRE_STATUS_FAILED}, {0x201, QDRE_WRONG_CODE}, {0x150, QDRE_DEVICE}};
  sc.SetFlag_CmdForFenro(TRUE);
  sc.SetFlag_CmdForFW(TRUE);
  for (const Case& c : cases) {
    DeviceState st;
    st.condition = c.device;
    st.sensor = 0x06;
    device().SetState(st);
    // Starts as TRUE so that the FALSE expected below must come from the call.
    BOOL r = TRUE;
    const QDR_ImgStatus s = sc.Run(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0, nullptr, nullptr, &r);
    EXPECT_FALSE(r) << std::hex << c.device;
    EXPECT_EQ(s.dwLastErr, c.expected) << std::hex << c.device;
    EXPECT_EQ(s.bySensorStatus, 0x06);  // the reply stays readable
    EXPECT_EQ(sc.LastErr(), c.expected);
  }
}

TEST_F(Identified, SilentDeviceFailsWithinTheTransportLimitAndRecovers) {
  sc.SetFlag_CmdForFenro(TRUE);
  sc.SetFlag_CmdForFW(TRUE);
  // This fault stays in force until ClearFaults, so the device is silent for as long as the test
  // wants.
  device().AddFault({FaultKind::kNoReply, 0, 0, 0x12, 0x02});
  constexpr DWORD kWait = 300;
  const DWORD t0 = GetTickCount();
  QDR_ImgStatus s;
  {
    const dctest::ShortReplyWait wait(kWait);
    s = sc.Run(ZOP_INQUIRY, QDRC_DEVICE_STATUS);
    EXPECT_EQ(s.dwLastErr, static_cast<DWORD>(QDRE_TRANSPORT));
    // Only a lower bound is checked. The unsigned difference stays right even if the tick count
    // wraps between the two readings.
    EXPECT_GE(GetTickCount() - t0, kWait);  // the reply wait ran its whole limit
    device().ClearFaults();
    // It answers again: used from one reply wait after it was found silent.
    Sleep(kWait);
  }
  EXPECT_EQ(sc.Run(ZOP_INQUIRY, QDRC_DEVICE_STATUS).dwLastErr, 0u);
}

// Expected built-in bytes of the capability record: offset, width, value.
struct CapField {
  // Offset and width are in bytes; the value is stored low byte first, as At reads it.
  int offset, width;
  uint32_t value;
};
// The row {52, 4, 3510} says that bytes 52 to 55 hold B6 0D 00 00, which is 0x0DB6. The table ends
// at byte 129; the words read from the device begin at byte 188.
const CapField kBuiltIn[] = {
    {0, 1, 0},     {1, 1, 1},     {2, 4, 0x30303030}, {6, 1, 0},   {18, 1, 0},   {19, 1, 0},
    {20, 2, 0},    {22, 2, 1},    {24, 4, 47},        {28, 2, 1},  {30, 1, 1},   {31, 1, 1},
    {32, 1, 1},    {33, 1, 1},    {34, 2, 0},         {36, 2, 600}, {38, 2, 600}, {40, 2, 600},
    {42, 2, 150},  {44, 4, 2550}, {48, 4, 10},        {52, 4, 3510}, {56, 4, 10},  {60, 4, 2550},
    {64, 4, 10},   {68, 4, 7020}, {72, 4, 20},        {76, 2, 1},  {78, 2, 1},   {80, 4, 7},
    {84, 4, 2},    {88, 4, 256},  {92, 4, 255},       {96, 1, 8},  {97, 1, 16},  {98, 1, 0},
    {104, 1, 8},   {105, 1, 16},  {106, 1, 0},        {112, 2, 31}, {114, 2, 1},  {116, 2, 8},
    {118, 2, 1},   {120, 2, 0},   {122, 2, 600},      {124, 2, 50}, {126, 2, 2},  {128, 2, 1},
};

// Building the value by shifts makes it independent of alignment and host byte order: bytes 58 02
// give 0x0258, or 600. The width must not exceed 4, the size of the result.
uint32_t At(const BYTE* p, int offset, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(p[offset + i]) << (8 * i);
  return v;
}

// The untouched positions are the first and last bytes of the four gaps in the table: 7 to 17, 99
// to 103, 107 to 111 and 130 to 187. Bytes from 188 on are left to the calling test, since they
// depend on whether the device read succeeded.
void ExpectBuiltIns(const BYTE* rec) {
  for (const CapField& f : kBuiltIn) EXPECT_EQ(At(rec, f.offset, f.width), f.value) << "byte " << f.offset;
  // Positions the record does not list keep the caller's bytes.
  for (int i : {7, 17, 99, 103, 107, 111, 130, 187}) EXPECT_EQ(rec[i], 0xAA) << "byte " << i;
}

TEST_F(Identified, CapabilityRecordCarriesTheDeviceWords) {
  // Seven distinct words make the reordering visible: word n lands at byte 184 + 4n for n from 1
  // to 6, and word 0 goes to byte 212.
  device().SetCapabilityWords({0x10, 0x11, 0x12, 0x13, 0x01234567, 0x15, 0x16});
  BYTE rec[216];
  std::memset(rec, 0xAA, sizeof(rec));
  const QDR_ImgStatus s = sc.Run(ZOP_READ, QDRC_CAPABILITIES, QDRD_CAP_GANNET, 216, nullptr, rec);
  ASSERT_EQ(s.dwLastErr, 0u);
  EXPECT_EQ(s.hDevice, reinterpret_cast<uintptr_t>(handle));
  ExpectBuiltIns(rec);
  EXPECT_EQ(At(rec, 188, 4), 0x11u);
  EXPECT_EQ(At(rec, 192, 4), 0x12u);
  EXPECT_EQ(At(rec, 196, 4), 0x13u);
  EXPECT_EQ(At(rec, 200, 4), 0x01234567u);  // word 4: the firmware version
  EXPECT_EQ(At(rec, 204, 4), 0x15u);
  EXPECT_EQ(At(rec, 208, 4), 0x16u);
  EXPECT_EQ(At(rec, 212, 4), 0x10u);  // word 0 last
  auto ex = device().Exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].command.op, 0x28);
  EXPECT_EQ(ex[0].command.code, 0x01);
  EXPECT_EQ(ex[0].command.qualifier, 1);
  // Seven words of 4 bytes. Only this tail is asked of the device, not the 216 bytes the caller
  // requested.
  EXPECT_EQ(ex[0].command.length, 28u);
}

// The built-in part is filled in even though the request fails, while the device words stay as the
// caller left them, whether the device refused the command or the reply was lost.
TEST_F(Identified, FailedCapabilityReadKeepsTheBuiltInValues) {
  struct Case {
    const char* what;
    Fault fault;
    DWORD expected;
  };
  const Case cases[] = {
      {"device refuses", {FaultKind::kDeviceError, 0x109, 1, 0x28, 0x01}, QDRE_STATUS_FAILED},
      {"reply read fails", {FaultKind::kReadError, 0, 1, std::nullopt, std::nullopt}, QDRE_TRANSPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device().AddFault(c.fault);
    BYTE rec[216];
    std::memset(rec, 0xAA, sizeof(rec));
    const QDR_ImgStatus s = sc.Run(ZOP_READ, QDRC_CAPABILITIES, 1, 216, nullptr, rec);
    EXPECT_EQ(s.dwLastErr, c.expected);
    ExpectBuiltIns(rec);
    for (int i = 188; i < 216; ++i) EXPECT_EQ(rec[i], 0xAA) << "byte " << i;
    device().ClearFaults();
  }
}

// One byte too few and an unknown qualifier are both refused before the record is touched: byte 1
// would hold the built-in 1 otherwise.
TEST_F(Identified, CapabilityRequestNeedsAWholeRecord) {
  BYTE rec[216];
  std::memset(rec, 0xAA, sizeof(rec));
  EXPECT_EQ(sc.Run(ZOP_READ, QDRC_CAPABILITIES, 1, 215, nullptr, rec).dwLastErr,
            static_cast<DWORD>(QDRE_WRONG_CODE));
  EXPECT_EQ(sc.Run(ZOP_READ, QDRC_CAPABILITIES, 2, 216, nullptr, rec).dwLastErr,
            static_cast<DWORD>(QDRE_WRONG_CODE));
  EXPECT_EQ(rec[1], 0xAA);
  EXPECT_TRUE(NoTraffic());
  QDR_ImgStatus s;
  // The null buffer is tried on the method itself, not through Run, and has an error code of its
  // own.
  EXPECT_FALSE(sc.GetCap_Gannet(handle, nullptr, &s));
  EXPECT_EQ(s.dwLastErr, static_cast<DWORD>(QDRE_NULL_BUFFER));
}

}  // namespace
