// Interrupt packets as the device sends them, to the two threads that wait for them: device
// control's button thread (its latch read by the polling requests) and the still-image
// driver's notification thread (button events by sub-type and mask, panel and
// device-management messages forwarded to their reader pipes).
//
// Input: u8 choice (even: button thread, odd: notification thread). Button thread: u8 number
// of latch reads, then the interrupt stream (the bulk stream starts with the descriptor and
// is the rest after a u16 length of the interrupt stream). Notification thread: u8 device
// sub-type, u16 interrupt block size, u16 length of the bulk stream (the channel records of
// each pass), the bulk stream, then the interrupt stream.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/connected_ctrl.h"
#include "fuzz/driver_world.h"
#include "fuzz/fuzz_input.h"
#include "platform/pipe.h"
#include "platform/sync.h"

namespace {

CFenroUsd* g_driver = nullptr;
int g_listeners[2] = {-1, -1};

// Takes every message the reader pipes were sent, so that they never fill.
void DrainPipes() {
  for (int fd : g_listeners) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) break;
      char buf[512];
      while (::recv(c, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      ::close(c);
    }
  }
}

void ButtonThread(fenro_fuzz::Input& in) {
  const int reads = in.U8() % 17;
  const size_t interruptBytes = in.U16();
  std::vector<uint8_t> interrupt = in.Bytes(interruptBytes);
  fenro_fuzz::ScriptedDevice::Instance().SetScript(in.Rest(), std::move(interrupt));
  fenro_fuzz::ConnectedCtrl c;
  if (!c.Connected()) return;
  if (!c.Ok(ZOP_COMMAND, QDRC_OPEN_BUTTON_THREAD, 0, 0, nullptr, nullptr)) return;
  for (int i = 0; i < reads; ++i) {
    BYTE latch[2] = {0xEE, 0xEE};
    c.Run(ZOP_READ, QDRC_BUTTON_LATCH, 0, sizeof latch, nullptr, latch);
    Sleep(1);
  }
}

void NotificationThread(fenro_fuzz::Input& in) {
  static const DWORD kSubTypes[5] = {DEVICE_SUBTYPE_INDEX, DEVICE_SUBTYPE_SIGNAL_ONLY, DEVICE_SUBTYPE_MASK,
                                     DEVICE_SUBTYPE_VALUE, 0};
  g_driver->SetDeviceSubType(kSubTypes[in.U8() % 5]);
  g_driver->SetInterruptBlockSize(in.U16() % (kMaxInterruptBlockSize + 1));
  std::vector<uint8_t> bulk = in.Bytes(in.U16());
  fenro_fuzz::ScriptedDevice::Instance().SetScript(std::move(bulk), in.Rest());
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (g_driver->SetNotificationHandle(event) == S_OK) {
    // The thread ends by itself: on an event, or after its empty passes once the streams
    // are used up. A thread that does neither is a hang the fuzzer reports.
    while (g_driver->NotificationThreadRunning()) {
      DrainPipes();
      Sleep(1);
    }
    STINOTIFY n;
    std::memset(&n, 0, sizeof n);
    g_driver->GetNotificationData(&n);
  }
  g_driver->SetNotificationHandle(nullptr);
  CloseHandle(event);
  DrainPipes();
  fenro_fuzz::ScriptedDevice::Instance().WaitIdle();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fenro_fuzz::SetUpDriverWorld("interrupt");
  fenro_fuzz::SetUpDeviceTarget();
  g_listeners[0] = platform::ListenNamedPipe("fuzzpanel");
  g_listeners[1] = platform::ListenNamedPipe("fuzzdevmgmt");
  HKEY key = fenro_fuzz::OpenDeviceKey();
  using fenro_fuzz::SetDword;
  using fenro_fuzz::SetString;
  SetString(key, "DeviceData", "FenroCLSID", fenro_fuzz::kNoSuchClass);
  SetDword(key, "DeviceData", "FenroIOType", 1);
  SetString(key, "DeviceData", "ModelString", "Q520RX");
  SetDword(key, "DeviceData", "VLCDmask", 0x40);
  SetDword(key, "DeviceData", "RKQmask", 0x20);
  SetString(key, "DeviceData", "NamedPipe", "fuzzpanel");
  SetString(key, "DeviceData", "RKQpipe", "fuzzdevmgmt");
  SetDword(key, "", "DeviceSubType", DEVICE_SUBTYPE_MASK);
  const char* events[3] = {"Events\\Scan", "Events\\Copy", "Events\\Mail"};
  for (DWORD i = 0; i < 3; ++i) {
    SetDword(key, events[i], "Index", i);
    SetString(key, events[i], "GUID", "{1111111" + std::to_string(i) + "-0000-0000-0000-000000000000}");
    SetDword(key, events[i], "Mask", 1u << i);
  }
  static fenro_fuzz::DeviceControl control(u"\\\\.\\usbscan0");
  g_driver = fenro_fuzz::NewDriver();
  if (g_driver == nullptr) std::abort();
  // No scanner object answers: the driver keeps its port and registry data all the same.
  g_driver->Initialize(&control, 0, key);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenro_fuzz::Input in(data, size);
  if ((in.U8() & 1) == 0)
    ButtonThread(in);
  else
    NotificationThread(in);
  return 0;
}
