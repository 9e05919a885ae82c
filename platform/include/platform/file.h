// Files, folders and the device namespace.
//
// Paths are POSIX paths. CreateFileA opens plain files itself; a name that begins with a
// prefix claimed through platform::RegisterDeviceNamespace (for example "\\.\") goes to
// that prefix's opener instead (the longest matching prefix wins). ReadFile and WriteFile
// work on any handle whose object is a platform::FileObject.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/handle.h"
#include "platform/security.h"
#include "platform/types.h"

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

struct OVERLAPPED {
  ULONG_PTR Internal;      // status of the request (ERROR_IO_PENDING while pending)
  ULONG_PTR InternalHigh;  // bytes transferred
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
static_assert(sizeof(OVERLAPPED) == 32);

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES sa,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
// With an OVERLAPPED on a plain file: the transfer uses its offset, completes at once
// and signals its event.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ov);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov);

// Length of the temporary folder path (TMPDIR, else /tmp) with its final '/', not
// counting the NUL; when the buffer is too small, the size needed with the NUL.
DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);
// FALSE with ERROR_ALREADY_EXISTS or ERROR_PATH_NOT_FOUND as on the system.
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES sa);
// The pattern is "folder/name" where name may hold '*' and '?' ("*.*" matches every
// name). A missing folder gives ERROR_PATH_NOT_FOUND, no match ERROR_FILE_NOT_FOUND.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE find);
DWORD GetFileAttributesA(LPCSTR path);

namespace platform {

// A handle kind that ReadFile and WriteFile reach. Implementations set the last error
// and follow the system's rules (FALSE with ERROR_IO_PENDING for a pending overlapped
// request, and so on).
class FileObject : public KernelObject {
 public:
  virtual BOOL Read(LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ov) = 0;
  virtual BOOL Write(LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov) = 0;
};

// Opens a name of a claimed namespace: returns a handle (from MakeHandle) or
// INVALID_HANDLE_VALUE with the last error set.
using DeviceOpener = std::function<HANDLE(LPCSTR name, DWORD access, DWORD shareMode,
                                          DWORD disposition, DWORD flagsAndAttributes)>;
// Claims names beginning with prefix (compared exactly). A second call for the same
// prefix replaces the opener; a null opener releases the prefix.
void RegisterDeviceNamespace(const char* prefix, DeviceOpener opener);

// An opener's last step for a file object around a connected descriptor: a handle for the
// object that make builds (make may throw, for example when the object starts a thread), or
// INVALID_HANDLE_VALUE with ERROR_NOT_ENOUGH_MEMORY, fd closed when no object took it.
HANDLE HandleForDescriptor(int fd, const std::function<std::shared_ptr<FileObject>()>& make);

// Opens path for appending without following a final symbolic link, and only when it is
// (or is created as) a regular file; never blocks on a FIFO. The file is created with
// mode (less the umask) when missing. Returns null with the last error set.
FILE* OpenAppendRegularFile(const char* path, unsigned mode = 0644);

// The user's private runtime folder ($XDG_RUNTIME_DIR when it is ours and private, else
// /tmp/fenro-<uid>, created mode 0700 and checked to be ours and private), without a
// final '/'. Empty with the last error set when no safe folder can be had.
std::string RuntimeDirectory();

}  // namespace platform
