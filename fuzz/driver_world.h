// The still-image driver's surroundings in a fuzz target: a private registry, pipe folder and
// temporary folder, the device key, the service's device-control object that lends the port
// name, and the driver as its class factory makes it.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/com.h"
#include "platform/com_module.h"
#include "platform/registry.h"
#include "platform/time.h"
#include "sti_driver/fenro_usd.h"
#include "sti_driver/sti_interfaces.h"

namespace fenro_fuzz {

inline constexpr char kDeviceKeyPath[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\Image\\0000";
// A class that no registry knows: the driver's scanner thread finds no scanner object.
inline constexpr char kNoSuchClass[] = "{6B1D2E40-3C55-4F0A-9E21-7A8B9C0D1E2F}";

// Once per process.
inline void SetUpDriverWorld(const char* tag) {
  const std::string dir = ProcessDir(tag);
  ::mkdir((dir + "/tmp").c_str(), 0700);
  ::mkdir((dir + "/pipe").c_str(), 0700);
  ::setenv("FENRO_REGISTRY", (dir + "/registry.sqlite").c_str(), 1);
  platform::SetRegistryPath((dir + "/registry.sqlite").c_str());
  ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
  ::setenv("FENRO_GLOBAL_DIR", (dir + "/global").c_str(), 1);
  ::setenv("FENRO_PIPE_DIR", (dir + "/pipe").c_str(), 1);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
}

// The device key, created when missing; the caller closes it.
inline HKEY OpenDeviceKey() {
  HKEY h = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDeviceKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) != 0)
    std::abort();
  return h;
}

inline void SetValue(HKEY root, const char* sub, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY h = nullptr;
  if (RegCreateKeyExA(root, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) != 0) std::abort();
  RegSetValueExA(h, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(h);
}
inline void SetString(HKEY root, const char* sub, const char* name, const std::string& text) {
  SetValue(root, sub, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}
inline void SetDword(HKEY root, const char* sub, const char* name, DWORD v) {
  SetValue(root, sub, name, REG_DWORD, &v, sizeof v);
}

class DeviceControl final : public IStiDeviceControl {
 public:
  explicit DeviceControl(std::u16string port) : m_port(std::move(port)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  HRESULT GetMyDevicePortName(WCHAR* psz, DWORD cch) override {
    size_t i = 0;
    for (; i + 1 < cch && i < m_port.size(); ++i) psz[i] = m_port[i];
    psz[i] = 0;
    return S_OK;
  }

 private:
  std::u16string m_port;
  std::atomic<ULONG> m_refs{1};
};

// The driver with one reference, or null.
inline CFenroUsd* NewDriver() {
  IStiUSD* p = nullptr;
  if (FAILED(platform::CreateComInstance<CFenroUsd>(nullptr, IID_IStiUSD, reinterpret_cast<void**>(&p))))
    return nullptr;
  return static_cast<CFenroUsd*>(p);
}

}  // namespace fenro_fuzz
