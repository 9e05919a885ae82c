// Loadable modules over dlopen.
//
// LoadLibraryA: a name holding '/' loads that path; "name.dll" is a built-in system
// module when the layer provides one (advapi32.dll: the security-descriptor conversion),
// else a resource library when the resource folder holds "name.dll.strings" (data only:
// its strings are read, no code is loaded), otherwise "libname.so" by the usual search;
// any other name is searched as given.
//
// A strings file has one string per line, "ID=text" (ID 0 to 65535), where a backslash
// escapes n (new line), t (tab) or another backslash; '#' lines and blank lines are
// skipped. A malformed file is refused (ERROR_BAD_FORMAT). The resource folder is
// $FENRO_RESOURCE_DIR, else /usr/share/fenro/resources.
#pragma once

#include "platform/types.h"

HMODULE LoadLibraryA(LPCSTR name);
// With LOAD_LIBRARY_AS_DATAFILE only a resource library "name.dll" is loaded, never code: no
// strings file, no module (ERROR_MOD_NOT_FOUND). Flags 0 load as LoadLibraryA does; hFile
// must be null and other flags are refused (ERROR_INVALID_PARAMETER).
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
HMODULE LoadLibraryExA(LPCSTR name, HANDLE hFile, DWORD dwFlags);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
// NULL: the executable. Otherwise a module already loaded (not loaded by this call, and
// its count not raised), or NULL with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR name);
// NULL: the executable's path. A module: its file's path. The result is cut to fit and
// NUL-terminated (then the return is size and the error ERROR_INSUFFICIENT_BUFFER);
// otherwise the length without the NUL. 0 on failure.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

// Copies string resource id of a resource library into buffer (at most size - 1 bytes,
// NUL-terminated); returns the length copied, 0 when the module has no such string.
int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size);

namespace platform {

// The module (loaded object) that contains addr, for GetModuleFileNameA; NULL when none.
HMODULE ModuleFromAddress(const void* addr);

}  // namespace platform
