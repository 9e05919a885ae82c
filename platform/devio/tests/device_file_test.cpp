// Device files against the in-process simulated device.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device_control/device_ids.h"
#include "platform/devio.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "simulator/test_device.h"
#include "watchdog.h"

namespace {

using fenro::sim::Fault;
using fenro::sim::FaultKind;

// The simulated device answers this command with 16 bytes, so a test that writes it once has one
// reply to collect. A test that skips the write has nothing to read, and its reads stay pending.
const uint8_t kInquiry[16] = {0x00, 0x02, 0, 0, 0x12, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The flags hold no FILE_FLAG_OVERLAPPED, yet the tests expect requests on this handle to go
// pending when they pass an OVERLAPPED. The caller owns the handle and closes it.
HANDLE Open(const char* name = "\\\\.\\usbscan0") {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM, nullptr);
}

// The base is zeroed before the event is put in. The event is auto-reset unless TRUE is passed, so
// one successful wait uses up its signal. The destructor closes the event without cancelling
// anything, so a request must be finished or cancelled before its Overlapped goes out of scope.
struct Overlapped : OVERLAPPED {
  explicit Overlapped(BOOL manual = FALSE) : OVERLAPPED{} {
    hEvent = CreateEventA(nullptr, manual, FALSE, nullptr);
  }
  ~Overlapped() { CloseHandle(hEvent); }
};

// Each test gets its own device and one open handle to it. The device is a member, so it is still
// there when TearDown closes the handle.
class DeviceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    // A test that closes the handle itself must set it back to INVALID_HANDLE_VALUE, or it would
    // be closed twice here.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // A bulk write that completes; returns the count the device took.
  DWORD Write(const void* p, DWORD n) {
    Overlapped ov;
    DWORD done = 0;
    // A write is expected to go pending even when the device is ready, so the count that matters
    // comes from GetOverlappedResult below.
    BOOL r = WriteFile(h, p, n, &done, &ov);
    EXPECT_FALSE(r);
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
    // The wait above has already taken the auto-reset signal. This call must answer from the
    // finished request and not wait for the event again.
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &done, TRUE)) << GetLastError();
    return done;
  }

  fenro::sim::TestDevice td;
  HANDLE h = INVALID_HANDLE_VALUE;
};

TEST(DeviceNames, MissingDevicesAreMissingFiles) {
  fenro::sim::TestDevice td;
  // Device 0 exists, so these fail for their spelling or number: another number, no number, a
  // letter, "0000", which must not pass for 0, and a path that tries to climb out of the device
  // folder.
  const char* names[] = {"\\\\.\\usbscan1", "\\\\.\\usbscan", "\\\\.\\usbscanX",
                         "\\\\.\\usbscan0000", "\\\\.\\usbscan0/../x"};
  for (const char* n : names) {
    // Cleared so that the code left by the previous name cannot satisfy the check for this one.
    SetLastError(0);
    EXPECT_EQ(Open(n), INVALID_HANDLE_VALUE) << n;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << n;
  }
  // A socket left behind by a device that is gone.
  td.server().Stop();
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(DeviceNames, TheirCaseDoesNotMatter) {
  fenro::sim::TestDevice td;
  for (const char* n : {"\\\\.\\usbscan0", "\\\\.\\Usbscan0", "\\\\.\\USBSCAN0"}) {
    HANDLE h = Open(n);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << n;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

TEST(DeviceNames, NoDeviceFolderAndForeignFolder) {
  fenro::sim::TestDevice td;
  // A folder that does not exist counts as a missing device, while one that exists but is open to
  // other writers is refused with ERROR_ACCESS_DENIED.
  setenv("FENRO_DEVICE_DIR", (td.dir() + "/none").c_str(), 1);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  setenv("FENRO_DEVICE_DIR", td.dir().c_str(), 1);
  chmod(td.dir().c_str(), 0777);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_NE(platform::DeviceFolderTrouble().find("the device folder \"" + td.dir() + "\" is not used: "
                                                 "others may write in it (mode 0777)"),
            std::string::npos);
  // Once the mode is mended the next open must succeed and the trouble text must go, so an earlier
  // refusal may not stick.
  chmod(td.dir().c_str(), 0700);
  HANDLE h = Open();
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(platform::DeviceFolderTrouble(), "");
}

// A device folder of the user's that is refused hides no device of the system folder.
TEST(DeviceNames, ARefusedFolderOfTheUsersIsPassedOverForTheSystemFolder) {
  fenro::sim::TestDevice td;
  const std::string own = td.dir() + "-own";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  // chmod sets the mode outright, whereas the mode given to mkdir is cut by the umask: under 022,
  // 0777 would come out as 0755 and others could not write.
  ASSERT_EQ(chmod(own.c_str(), 0777), 0);
  setenv("FENRO_SYSTEM_DEVICE_DIR", td.dir().c_str(), 1);
  setenv("FENRO_DEVICE_DIR", own.c_str(), 1);
  HANDLE h = Open();
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // The refusal is still reported although the open succeeded through the system folder.
  EXPECT_EQ(platform::DeviceFolderTrouble(),
            "the device folder \"" + own + "\" is not used: others may write in it (mode 0777)");
  // A name in neither folder: the one passed over may have had it.
  EXPECT_EQ(Open("\\\\.\\usbscan7"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The environment belongs to the whole process, so both variables are put back for what runs
  // next.
  unsetenv("FENRO_SYSTEM_DEVICE_DIR");
  setenv("FENRO_DEVICE_DIR", td.dir().c_str(), 1);
  rmdir(own.c_str());
}

// The mend a user is told to run names the folder as one shell word, whatever it holds.
TEST(DeviceNames, TheMendOfARefusedFolderQuotesItsPath) {
  fenro::sim::TestDevice td;
  // The space would split an unquoted path into two shell words, which is what the quotes checked
  // below prevent.
  const std::string own = td.dir() + "-my scans";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(chmod(own.c_str(), 0777), 0);
  setenv("FENRO_SYSTEM_DEVICE_DIR", td.dir().c_str(), 1);
  setenv("FENRO_DEVICE_DIR", own.c_str(), 1);
  ::testing::internal::CaptureStderr();
  HANDLE h = Open();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  EXPECT_NE(said.find("(sudo rm -r '" + own + "')"), std::string::npos) << said;
  unsetenv("FENRO_SYSTEM_DEVICE_DIR");
  setenv("FENRO_DEVICE_DIR", td.dir().c_str(), 1);
  rmdir(own.c_str());
}

TEST_F(DeviceFile, ExchangeCompletesThroughTheEvent) {
  EXPECT_EQ(Write(kInquiry, 16), 16u);
  Overlapped ov;
  uint8_t reply[16];
  // The fill and the 123 below differ from the expected 0x02 and 16, so the checks pass only if
  // the read really stored its results.
  std::memset(reply, 0xCC, sizeof(reply));
  DWORD n = 123;
  EXPECT_FALSE(ReadFile(h, reply, 16, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  // The event is auto-reset: the wait takes its signal, the result is there all the same.
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(reply[4], 0x02);  // paper in the feeder
  // Asking for the result must not signal the event a second time.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));  // still answers
}

TEST_F(DeviceFile, ZeroLengthReadCompletesAtOnceAndSignals) {
  Overlapped ov;
  DWORD n = 7;
  // No reply is waiting, yet a read of zero bytes succeeds instead of going pending, and accepts a
  // null buffer. The event is signalled too, for callers that wait on it regardless.
  EXPECT_TRUE(ReadFile(h, nullptr, 0, &n, &ov));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
}

TEST_F(DeviceFile, PendingRequestIsIncompleteUntilCancelled) {
  Watchdog w;
  Overlapped ov(TRUE);
  auto buf = std::make_unique<uint8_t[]>(64);
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(h, buf.get(), 64, &n, &ov));  // nothing to read: stays pending
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  // The same OVERLAPPED cannot start a second request while the first is pending.
  EXPECT_FALSE(ReadFile(h, buf.get(), 64, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CancelIoEx(h, &ov));
  // A wait of zero milliseconds succeeds only if the cancel had completed the request before it
  // returned.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  // A request that has already ended cannot be cancelled again.
  EXPECT_FALSE(CancelIoEx(h, &ov));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST_F(DeviceFile, WaitingThreadIsReleasedByACancelFromAnother) {
  Watchdog w;
  Overlapped ov;
  uint8_t out[8] = {};
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, out, 8, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  DWORD result = 1, err = 0;
  std::thread waiter([&] {
    DWORD k = 0;
    result = GetOverlappedResult(h, &ov, &k, TRUE);
    // The last error is kept per thread, so it must be read here and not after the join.
    err = GetLastError();
  });
  // The waiter may or may not have begun to wait by now; either way it must see the aborted
  // request.
  CancelIo(h);
  waiter.join();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(err, ERROR_OPERATION_ABORTED);
}

TEST_F(DeviceFile, CancelledReadNeverReachesItsBuffer) {
  // The reply arrives after the cancel; it must go to the next read, not the freed buffer.
  // Half a second late, so the read and its cancel come first on a loaded machine.
  td.device().AddFault({FaultKind::kDelayReply, 500, 1, {}, {}});
  EXPECT_EQ(Write(kInquiry, 16), 16u);
  {
    Overlapped ov;
    std::vector<uint8_t> doomed(16, 0xAB);
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, doomed.data(), 16, &n, &ov));
    EXPECT_TRUE(CancelIoEx(h, &ov));
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(std::vector<uint8_t>(16, 0xAB), doomed);
  }
  Overlapped ov;
  uint8_t reply[16] = {};
  DWORD n = 0;
  // The return value is left unchecked because the late reply may or may not be in yet; the next
  // call waits in both cases.
  ReadFile(h, reply, 16, &n, &ov);
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 16u);
}

TEST_F(DeviceFile, IoControls) {
  DEVICE_DESCRIPTOR d{};
  DWORD n = 0;
  // Without an OVERLAPPED the call finishes before it returns, and the count comes back in n.
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, &d, sizeof(d), &d, sizeof(d), &n, nullptr))
      << GetLastError();
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(d.usVendorId, fenro_ids::kVendorId);
  EXPECT_EQ(d.usProductId, fenro_ids::kProductId1);

  // One byte short of the 8-byte descriptor.
  uint8_t small[7];
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, small, 7, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(DeviceIoControl(h, 0x80002010u, nullptr, 0, small, 7, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

  Overlapped ov;
  CHANNEL_INFO ch{};
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_GET_CHANNEL_ALIGN_RQST, nullptr, 0, &ch, sizeof(ch), &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(n, 12u);
  EXPECT_EQ(ch.EventChannelSize, 8u);

  uint8_t pkt[8] = {};
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, pkt, 8, &n, &ov));
  // Queued after the request, so it completes one that is already waiting. The 2-byte packet ends
  // an 8-byte request with a count of 2, not 8.
  td.device().QueueInterrupt({0x00, 0x05});
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(pkt[0], 0x00);
  EXPECT_EQ(pkt[1], 0x05);

  // An interrupt packet larger than the buffer fails its request.
  uint8_t two[2];
  td.device().QueueInterrupt(fenro::sim::Bytes(6, 1));
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, two, 2, &n, &ov));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // An event is a valid handle but no device, so it gets a different error from the null handle
  // below.
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(ev, IOCTL_GET_DEVICE_DESCRIPTOR, &d, 8, &d, 8, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(ev);
  EXPECT_FALSE(DeviceIoControl(nullptr, IOCTL_GET_DEVICE_DESCRIPTOR, &d, 8, &d, 8, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceFile, HostileCompletionsNeverOverrunTheBuffer) {
  EXPECT_EQ(Write(kInquiry, 16), 16u);
  td.device().AddFault({FaultKind::kOversizeRead, 8, 1, {}, {}});
  // The read asks for 16 of the 32 bytes, so the upper half would show an overrun. The loop below
  // also demands that the lower half stays untouched when the read fails.
  std::array<uint8_t, 32> guard;
  guard.fill(0x5A);
  Overlapped ov;
  DWORD n = 0;
  ReadFile(h, guard.data(), 16, &n, &ov);
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  for (uint8_t b : guard) EXPECT_EQ(b, 0x5A);
  // The connection goes on: the reply is still there.
  ReadFile(h, guard.data(), 16, &n, &ov);
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 16u);

  // A frame that cannot be parsed ends the connection.
  td.device().AddFault({FaultKind::kHostileLength, 0, 1, {}, {}});
  ReadFile(h, guard.data(), 16, &n, &ov);
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  // The read in progress was told of the bad data; later requests learn only that the connection
  // is gone.
  EXPECT_FALSE(WriteFile(h, kInquiry, 16, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(DeviceFile, UnpluggedDeviceFailsPendingThenAtOnce) {
  Watchdog w;
  DEVICE_DESCRIPTOR d;
  DWORD n = 0;
  // Served once, so the device has taken the connection before it drops it.
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, &d, 8, &d, 8, &n, nullptr));
  Overlapped ov;
  uint8_t buf[16];
  EXPECT_FALSE(ReadFile(h, buf, 16, &n, &ov));
  td.server().DropConnections();
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  // With the connection known to be lost, a new request fails at once and does not go pending.
  EXPECT_FALSE(ReadFile(h, buf, 16, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(WriteFile(h, kInquiry, 16, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(DeviceFile, CloseCompletesPendingRequests) {
  Overlapped ov(TRUE);
  uint8_t buf[16];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(h, buf, 16, &n, &ov));
  // Taken while the read is pending and the event is open, so closing must lower the count by
  // exactly one.
  const size_t before = platform::HandleCount();
  EXPECT_TRUE(CloseHandle(h));
  h = INVALID_HANDLE_VALUE;
  EXPECT_EQ(platform::HandleCount(), before - 1);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  // The file handle is closed and can no longer be asked, so the outcome is read from the
  // OVERLAPPED itself, where Internal holds the error code.
  EXPECT_EQ(ov.Internal, ERROR_OPERATION_ABORTED);
}

TEST_F(DeviceFile, SeveralOpensAreSeparateConnections) {
  HANDLE second = Open();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Write(kInquiry, 16), 16u);
  // The reply belongs to the first handle: the second has nothing to read.
  Overlapped ov;
  uint8_t buf[16];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(second, buf, 16, &n, &ov));
  // Ends the pending read so that the same OVERLAPPED and buffer can serve the first handle next.
  EXPECT_TRUE(CancelIoEx(second, &ov));
  ReadFile(h, buf, 16, &n, &ov);
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 16u);
  CloseHandle(second);
}

}  // namespace
