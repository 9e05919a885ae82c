// What the registry holds, as its three readers take it: the trace log's settings, device
// control's debug trace settings and the still-image driver's device data (its device key,
// DeviceData and Events subkeys), each value of any type and size.
//
// Input: values, each u8 name (index into the table below, the event subkeys by the high
// bits), u8 type, u16 size, then the data.
#include <cstdint>
#include <string>
#include <vector>

#include "device_control/zed_debug.h"
#include "fuzz/driver_world.h"
#include "fuzz/fuzz_input.h"
#include "logging/log_settings.h"

namespace {

constexpr char kLogKey[] = "Software\\Corvane\\Orvella\\Fenro\\{0E1F2A3B-4C5D-6E7F-8091-A2B3C4D5E6F7}";
constexpr GUID kLogClass = platform::MakeGuid("0E1F2A3B-4C5D-6E7F-8091-A2B3C4D5E6F7");
constexpr char kTraceKey[] = "SOFTWARE\\_ZED";

struct Name {
  int where;  // 0 log key, 1 trace key, 2 device key, 3 DeviceData, 4 an Events subkey
  const char* name;
};
constexpr Name kNames[] = {
    {0, "LogEnabled"},      {0, "LogLevel"},         {0, "LogDestination"},   {0, "LogFile"},
    {1, "DebugIsEnable"},   {1, "DebugMode"},        {1, "DebugMask"},        {1, "SaveFilePath"},
    {2, "DeviceSubType"},   {2, "Vendor"},           {3, "FenroCLSID"},       {3, "InstallCLSID"},
    {3, "ModelString"},     {3, "FenroDriver"},      {3, "FenroIOType"},      {3, "NetworkDeviceID"},
    {3, "LoadSettingsOnce"}, {3, "VLCDmask"},        {3, "RKQmask"},          {3, "InterruptBlockSize"},
    {3, "NamedPipe"},       {3, "NamedPipe2"},       {3, "RKQpipe"},          {3, "InstalledOSLang"},
    {3, "InstallRegPath"},  {4, "Index"},            {4, "GUID"},             {4, "Mask"},
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fenro_fuzz::SetUpDriverWorld("registry");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenro_fuzz::Input in(data, size);
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kLogKey);
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kTraceKey);
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, fenro_fuzz::kDeviceKeyPath);
  HKEY device = fenro_fuzz::OpenDeviceKey();
  for (int i = 0; i < 24 && !in.Empty(); ++i) {
    const uint8_t pick = in.U8();
    const Name& n = kNames[pick % kNameCount];
    const DWORD type = in.U8() % 12;
    std::vector<uint8_t> bytes = in.Bytes(in.U16() % 4097);
    const std::string event = "Events\\E" + std::to_string(pick / kNameCount);
    const BYTE* p = bytes.empty() ? nullptr : bytes.data();
    const DWORD cb = static_cast<DWORD>(bytes.size());
    switch (n.where) {
      case 0: fenro_fuzz::SetValue(HKEY_LOCAL_MACHINE, kLogKey, n.name, type, p, cb); break;
      case 1: fenro_fuzz::SetValue(HKEY_LOCAL_MACHINE, kTraceKey, n.name, type, p, cb); break;
      case 2: fenro_fuzz::SetValue(device, "", n.name, type, p, cb); break;
      case 3: fenro_fuzz::SetValue(device, "DeviceData", n.name, type, p, cb); break;
      default: fenro_fuzz::SetValue(device, event.c_str(), n.name, type, p, cb); break;
    }
  }

  // The trace log's settings.
  if (CLogSettings* settings = CLogSettings::GetInstance(kLogClass)) {
    char file[MAX_PATH];
    settings->GetLogFile(file, sizeof file);
    char small[8];
    settings->GetLogFile(small, sizeof small);
    settings->IsEnabled();
    settings->IsLevelEnabled(0x80000001);
    LogSettingsSnapshot snap;
    if (CLogSettings::TakeSnapshot(&snap) && snap.pSink != nullptr) snap.pSink->Release();
    CLogSettings::ReleaseInstance();
  }
  // The debug trace's settings (read only: a trace line would go to the folder they name).
  {
    CZED_Debug trace;
    trace.Reload(nullptr);
  }
  // The driver's device data. No scanner object answers, so Initialize reads the registry
  // and stops there.
  fenro_fuzz::DeviceControl control(u"\\\\.\\usbscan0");
  if (CFenroUsd* driver = fenro_fuzz::NewDriver()) {
    driver->Initialize(&control, 0, device);
    driver->Release();
  }
  RegCloseKey(device);
  return 0;
}
