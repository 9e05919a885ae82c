// Why a COM class could not be created, in words for the tools' messages.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/registry.h"

// Empty when the reason is none of the registration faults.
inline std::string ClassTrouble(HRESULT hr) {
  switch (hr) {
    case REGDB_E_CLASSNOTREG: return "is not registered in the registry " + platform::RegistryPath();
    case CO_E_DLLNOTFOUND: return "is registered, but its library does not load";
    case CO_E_ERRORINDLL: return "is registered, but its library lacks DllGetClassObject";
    default: return std::string();
  }
}
