// The registry: hierarchical keys with named, typed values, kept in an SQLite database.
//
// Database: $FENRO_REGISTRY, else $XDG_STATE_HOME/fenro/registry.sqlite, else
// ~/.local/state/fenro/registry.sqlite (the default folder is created with mode 0700).
// Reading never creates the database: with no file, every key but the roots is missing.
//
// Roots: HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT, which is the key
// HKLM\Software\Classes itself. Paths use '\' between key names (empty parts are skipped).
// Key and value names compare case-insensitively with an ASCII fold (A-Z = a-z, other
// bytes exact) and keep the case they were first created with. The default value has the
// empty name (NULL or "").
//
// Data are stored as the bytes given. RegQueryValueExA:
//  - data NULL: the size is reported; a missing value is ERROR_FILE_NOT_FOUND;
//  - buffer too small: ERROR_MORE_DATA, the needed size in *lpcbData, nothing copied;
//  - no type check: a REG_DWORD read is the caller's business (2 stored bytes fill 2 bytes
//    and report 2; 8 stored bytes into 4 give ERROR_MORE_DATA and 8).
//  - a REG_SZ/REG_EXPAND_SZ stored without its NUL (a REG_MULTI_SZ without its closing
//    double NUL) is returned terminated when the buffer has room for the added NUL(s); the
//    size asked for counts them. A buffer that holds the stored bytes but not the NUL(s)
//    receives the stored bytes as they are, with their size.
//
// Every call is one transaction. Several processes may use one database at once (WAL
// journal): a read is a read transaction that needs no write access and never waits for a
// writer; a change waits at most 5 s of the process clock for another process's
// transaction, then fails with ERROR_BUSY. A change to a database the process may not
// write fails with ERROR_ACCESS_DENIED. A handle whose key was deleted (by this or another
// process) fails with ERROR_KEY_DELETED. Access rights are checked on opened handles:
// queries need KEY_QUERY_VALUE, changes KEY_SET_VALUE, subkey listing
// KEY_ENUMERATE_SUB_KEYS, creating below a handle KEY_CREATE_SUB_KEY. Roots have all rights.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

#if __has_include("platform/error.h")
#include "platform/error.h"
#else
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
#endif

// Registry-only answers: the database could not be read or written; the key behind an
// open handle was deleted.
inline constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_EXECUTE 0x20019u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_OPTION_VOLATILE 0x1u
#define REG_CREATED_NEW_KEY 0x1u
#define REG_OPENED_EXISTING_KEY 0x2u

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
// lpClass and lpSecurityAttributes are accepted and ignored; options other than
// REG_OPTION_NON_VOLATILE are refused with ERROR_INVALID_PARAMETER.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, void* lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);
LONG RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
LONG RegCloseKey(HKEY hKey);
LONG RegFlushKey(HKEY hKey);

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData);
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData);
LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);

// Deletes the subkey (or, with an empty name, the key itself). A key with subkeys is
// refused with ERROR_ACCESS_DENIED; so is a root.
LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
// Deletes the subkey with everything below it; with a NULL or empty name, deletes the
// values and subkeys of hKey and keeps hKey.
LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);

// Subkeys are listed in case-insensitive name order, values in creation order.
// *lpcchName is the buffer size in characters with room for the NUL; on success it is the
// name's length without the NUL. A short buffer gives ERROR_MORE_DATA. The class and
// last-write-time outputs are left untouched (class lengths are set to 0).
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPSTR lpClass, LPDWORD lpcchClass, void* lpftLastWriteTime);
LONG RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName);
// Data follow the RegQueryValueExA rules; a short name buffer gives ERROR_MORE_DATA.
LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                   LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// Counts and maximum lengths (names in characters without the NUL, data in bytes).
LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                      LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                      LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                      LPDWORD lpcbSecurityDescriptor, void* lpftLastWriteTime);

namespace platform {

// Switches to another database file (NULL: back to the environment's choice). Meant for
// tests and tools; handles opened before the switch become invalid (ERROR_INVALID_HANDLE).
void SetRegistryPath(const char* path);
// The database file in use, as chosen now.
std::string RegistryPath();

// A value's type and data exactly as stored (no terminator added), for tools that copy
// values. Needs KEY_QUERY_VALUE like RegQueryValueExA.
LONG RegQueryValueBytes(HKEY hKey, LPCSTR lpValueName, DWORD* type, std::vector<BYTE>* data);

// A batch makes every registry call of this thread, up to RegCommitBatch or
// RegRollbackBatch, one transaction (other threads of the process wait). Batches do not nest.
LONG RegBeginBatch();
// A batch of reads only: one snapshot, taken without the write lock; a change in it fails
// with ERROR_ACCESS_DENIED.
LONG RegBeginReadBatch();
LONG RegCommitBatch();
LONG RegRollbackBatch();

}  // namespace platform
