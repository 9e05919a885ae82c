// Image paths and interface-map lookup.
#include "platform/com_module.h"

#include <limits.h>
#include <stdlib.h>

#include "platform/module.h"

namespace platform {

std::string ImagePathOf(const void* address) {
  HMODULE image = ModuleFromAddress(address);
  if (image == nullptr) return "";
  char path[4096];
  DWORD n = GetModuleFileNameA(image, path, sizeof path);
  if (n == 0 || n >= sizeof path) return "";
  // The canonical absolute form: what the registry records must not depend on how the image
  // was named when it was loaded.
  char real[PATH_MAX];
  if (realpath(path, real) == nullptr) return path[0] == '/' ? std::string(path, n) : "";
  return real;
}

HRESULT ComMapQueryInterface(void* pThis, const ComMapEntry* map, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (map == nullptr || map[0].piid == nullptr) return E_NOINTERFACE;
  const ComMapEntry* hit = nullptr;
  if (riid == IID_IUnknown) {
    hit = &map[0];
  } else {
    for (const ComMapEntry* e = map; e->piid != nullptr; ++e) {
      if (*e->piid == riid) {
        hit = e;
        break;
      }
    }
  }
  if (hit == nullptr || hit->cast == nullptr) return E_NOINTERFACE;
  IUnknown* p = hit->cast(pThis);
  if (p == nullptr) return E_NOINTERFACE;
  p->AddRef();
  *ppv = p;
  return S_OK;
}

}  // namespace platform
