// Loadable modules over dlopen.
//
// LoadLibraryA: a name holding '/' loads that path; "name.dll" is a built-in system
// module when the layer provides one (advapi32.dll: the security-descriptor conversion),
// otherwise "libname.so" by the usual search; any other name is searched as given.
#pragma once

#include "platform/types.h"

HMODULE LoadLibraryA(LPCSTR name);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
// NULL: the executable. Otherwise a module already loaded (not loaded by this call, and
// its count not raised), or NULL with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR name);
// NULL: the executable's path. A module: its file's path. The result is cut to fit and
// NUL-terminated (then the return is size and the error ERROR_INSUFFICIENT_BUFFER);
// otherwise the length without the NUL. 0 on failure.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

namespace platform {

// The module (loaded object) that contains addr, for GetModuleFileNameA; NULL when none.
HMODULE ModuleFromAddress(const void* addr);

}  // namespace platform
