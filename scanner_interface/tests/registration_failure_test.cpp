// Registration that cannot write reports the failure; nothing claims success.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/module.h"
#include "platform/registry.h"

namespace {

TEST(ScanifRegistration, UnwritableRegistryFailsRegistration) {
  // A database path below a regular file can be neither created nor opened.
  setenv("FENRO_REGISTRY", "/dev/null/registry.sqlite", 1);
  platform::SetRegistryPath(nullptr);
  HMODULE library = LoadLibraryA(FENRO_SCANIF_LIBRARY);
  ASSERT_NE(library, nullptr);
  auto reg = reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(library, "DllRegisterServer")));
  ASSERT_NE(reg, nullptr);
  const HRESULT hr = reg();
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  HKEY h = nullptr;
  EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, "scanif.scanner", 0, KEY_READ, &h), ERROR_SUCCESS);
}

}  // namespace
