/*
 * Reads the trace settings and writes the trace lines. ReadSettings runs at construction and again
 * on Reload, and it alone chooses the file name. The print methods take m_lock, return when
 * tracing is off, format into a shared member buffer and pass the text to WriteLine, which adds
 * the indent and appends to the file. The private helpers ReadSettings, WriteLine and ChangeDepth
 * take no lock themselves: m_lock is not recursive, so locking again inside them would break the
 * callers that already hold it.
 */
#include "device_control/zed_debug.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/debug.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/time.h"

namespace {

const char kKey[] = "SOFTWARE\\_ZED";

// A DWORD setting read as four bytes with no type check; a missing key or value, or data
// longer than four bytes, gives 0.
DWORD ReadDword(const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS) {
    // Drops whatever a failed query may have left in the variable, so that failure reads as 0.
    value = 0;
  }
  RegCloseKey(key);
  return value;
}

// A string setting of up to `size - 1` bytes, always terminated; FALSE when missing,
// empty or too long.
BOOL ReadString(const char* name, char* out, DWORD size) {
  out[0] = '\0';
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  // One byte is held back for the terminator: a 1024-byte buffer asks for at most 1023.
  DWORD got = size - 1;
  LONG rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &got);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    out[0] = '\0';
    return FALSE;
  }
  out[got < size ? got : size - 1] = '\0';
  return out[0] != '\0';
}

// The executable's folder with its final '/', or FALSE when it does not fit.
BOOL ExecutableFolder(char* out, size_t size) {
  char path[1024];
  out[0] = '\0';
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // A length equal to the buffer size means the path was cut, so it is refused like a failure.
  if (n == 0 || n >= sizeof path) return FALSE;
  char* slash = std::strrchr(path, '/');
  if (!slash) return FALSE;
  // The extra one keeps the slash: in "/opt/app/scan" the last slash is at index 8, so 9
  // characters, "/opt/app/", are copied.
  size_t len = static_cast<size_t>(slash - path) + 1;
  if (len >= size) return FALSE;
  std::memcpy(out, path, len);
  out[len] = '\0';
  return TRUE;
}

// The user's state folder's "fenro/Log/", made when missing (each new folder mode 0700), for
// an executable whose own folder cannot hold the trace; FALSE when it cannot be made.
BOOL StateLogFolder(char* out, size_t size) {
  out[0] = '\0';
  std::string base;
  // A relative XDG_STATE_HOME is ignored; HOME is tried next, then the password database.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const passwd* pw = getpwuid(getuid());
      home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') return FALSE;
    base = std::string(home) + "/.local/state";
  }
  const std::string dir = base + "/fenro/Log/";
  // Makes one folder per slash, parents first. The search starts at 1 to skip the root, and the
  // final slash brings in the last folder: "/s/fenro/Log/" makes "/s", "/s/fenro" and
  // "/s/fenro/Log".
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    if (mkdir(dir.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST) return FALSE;
  }
  // EEXIST is also what a plain file of that name gives; the trailing slash makes access fail on
  // it. The size test leaves room for the terminator copied below.
  if (access(dir.c_str(), W_OK) != 0 || dir.size() >= size) return FALSE;
  std::memcpy(out, dir.c_str(), dir.size() + 1);
  return TRUE;
}

}  // namespace

// Needs no lock, since no other thread can use the object while it is being built.
CZED_Debug::CZED_Debug() { ReadSettings(nullptr); }

CZED_Debug::~CZED_Debug() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_nDepth = 0;
}

// The lock is held for the whole read, so no thread prints with half-replaced settings.
void CZED_Debug::Reload(const char* moduleDir) {
  std::lock_guard<std::mutex> guard(m_lock);
  ReadSettings(moduleDir);
}

// Everything goes back to its default before the enable test, so a disabled trace has mode 0 and
// no file path. Each early return after that leaves the trace enabled, with m_szFilePath empty
// unless a name was already built.
void CZED_Debug::ReadSettings(const char* moduleDir) {
  m_szFilePath[0] = '\0';
  m_szText[0] = '\0';
  m_szFormat[0] = '\0';
  m_szModuleDir[0] = '\0';
  m_nDepth = 0;
  m_dwMode = 0;
  m_dwMask = 3;
  std::snprintf(m_szIndent, sizeof m_szIndent, "\t");
  std::snprintf(m_szOpen, sizeof m_szOpen, "{ \n");
  std::snprintf(m_szClose, sizeof m_szClose, "} \n");

  m_bEnable = ReadDword("DebugIsEnable");
  if (!m_bEnable) return;
  m_dwMode = ReadDword("DebugMode");
  m_dwMask = ReadDword("DebugMask");
  // A missing mask reads as 0, which would filter out every masked line; 3 lets the chip and
  // scan-control layers through.
  if (m_dwMask == 0) m_dwMask = 3;

  SYSTEMTIME now{};
  GetLocalTime(&now);
  char stamp[32];
  // Month and day, then the time to the second. Two loads within one second get the same name and
  // append to the same file.
  std::snprintf(stamp, sizeof stamp, "%02d%02d_%02d%02d%02d", now.wMonth, now.wDay, now.wHour, now.wMinute,
                now.wSecond);

  // A path that does not fit is dropped rather than cut to another file's name.
  char folder[1024];
  if (ReadString("SaveFilePath", folder, sizeof folder)) {
    // Nothing is put between folder and stamp, so the setting must end in '/'; otherwise its last
    // part becomes the start of the file name.
    int n = std::snprintf(m_szFilePath, sizeof m_szFilePath, "%s%s.log", folder, stamp);
    if (n < 0 || static_cast<size_t>(n) >= sizeof m_szFilePath) m_szFilePath[0] = '\0';
    return;
  }
  if (moduleDir) {
    int n = std::snprintf(m_szModuleDir, sizeof m_szModuleDir, "%s", moduleDir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof m_szModuleDir) m_szModuleDir[0] = '\0';
  } else {
    ExecutableFolder(m_szModuleDir, sizeof m_szModuleDir);
  }
  if (m_szModuleDir[0] == '\0') return;
  char logDir[1024];
  int n = std::snprintf(logDir, sizeof logDir, "%sLog/", m_szModuleDir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof logDir) return;
  char pattern[1024];
  n = std::snprintf(pattern, sizeof pattern, "%s*.*", logDir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof pattern) return;
  WIN32_FIND_DATAA found;
  // The search serves only as a test for the folder. The result of creating it is not needed,
  // because the write check below decides whether it can be used.
  HANDLE find = FindFirstFileA(pattern, &found);
  if (find != INVALID_HANDLE_VALUE) {
    FindClose(find);
  } else if (GetLastError() == ERROR_PATH_NOT_FOUND) {
    CreateDirectoryA(logDir, nullptr);
  }
  // An installed executable's folder is not writable: the user's state folder serves then.
  if (access(logDir, W_OK) != 0 && !StateLogFolder(logDir, sizeof logDir)) return;
  n = std::snprintf(m_szFilePath, sizeof m_szFilePath, "%s%s.log", logDir, stamp);
  if (n < 0 || static_cast<size_t>(n) >= sizeof m_szFilePath) m_szFilePath[0] = '\0';
}

// Needs m_lock held. The file is opened and closed for each line, so a finished line is out of the
// stdio buffer before the next one starts.
void CZED_Debug::WriteLine(const char* text) {
  if (m_dwMode != 2 && m_dwMode != 3) return;
  char line[1024];
  size_t used = 0;
  const size_t indentLen = std::strlen(m_szIndent);
  // The strict comparison keeps a byte for the terminator. With a one-byte tab and a depth of 2000
  // the loop stops at used = 1023, and the room computed for the text is then 0 rather than a
  // wrapped size.
  for (INT i = 0; i < m_nDepth && used + indentLen < sizeof line; ++i) {
    std::memcpy(line + used, m_szIndent, indentLen);
    used += indentLen;
  }
  size_t textLen = std::strlen(text);
  if (textLen > sizeof line - 1 - used) textLen = sizeof line - 1 - used;
  std::memcpy(line + used, text, textLen);
  used += textLen;
  line[used] = '\0';

  if (m_dwMode == 3) OutputDebugStringA(line);
  // Appended without following links, and only to a regular file.
  FILE* file = m_szFilePath[0] ? platform::OpenAppendRegularFile(m_szFilePath) : nullptr;
  if (!file) {
    OutputDebugStringA("Open file failed");
    return;
  }
  std::fwrite(line, 1, used, file);
  std::fclose(file);
}

void CZED_Debug::ChangeDepth(INT delta) {
  // Added in a wider type so that the sum cannot overflow INT before it is clamped: depth 1 with
  // delta -3 gives 0.
  long long depth = static_cast<long long>(m_nDepth) + delta;
  if (depth < 0) depth = 0;
  if (depth > INT_MAX) depth = INT_MAX;
  m_nDepth = static_cast<INT>(depth);
}

// Skips the mask but not the mode, which WriteLine still tests. Text beyond 1023 characters is
// cut.
void CZED_Debug::Print(const char* format, ...) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_bEnable) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_szText, sizeof m_szText, format, args);
  va_end(args);
  WriteLine(m_szText);
}

void CZED_Debug::PrintMask(DWORD mask, const char* format, ...) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_bEnable) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_szFormat, sizeof m_szFormat, format, args);
  va_end(args);
  // Any shared bit is enough: 0x12 & 3 is 2, so the line is written, while 0x10 & 3 is 0 and it is
  // not.
  if (mask & m_dwMask) WriteLine(m_szFormat);
}

void CZED_Debug::PrintBlock(INT delta, const char* format, ...) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_bEnable) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_szFormat, sizeof m_szFormat, format, args);
  va_end(args);
  // A closing block writes before the depth drops and an opening one after it rises, so both ends
  // get the same indent: from depth 0, +1 writes at depth 1, and the matching -1 also writes at 1
  // before returning to 0. A delta of 0 opens a block without changing the depth.
  if (delta < 0) {
    WriteLine(m_szFormat);
    WriteLine(m_szClose);
    ChangeDepth(delta);
  } else {
    ChangeDepth(delta);
    WriteLine(m_szFormat);
    WriteLine(m_szOpen);
  }
}

// Has no effect while tracing is off, and lasts only until Reload reads the mode again.
void CZED_Debug::SetMode(DWORD mode) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_bEnable) return;
  m_dwMode = mode;
}

// The names must stay in record order, since the index gives the offset: name 39 is read at byte
// 156. Bytes 160 to 183 are not shown. Each line takes the lock separately, so lines from other
// threads may fall in between.
void CZED_Debug::ShowScanParameterFields(const void* record) {
  static const char* const kNames[40] = {
      "ADF", "TPA", "Endorser", "OpticalXResolution", "OpticalYResolution", "BedWidth", "BedHeight",
      "IntensityRange.lMin", "IntensityRange.lMax", "IntensityRange.lStep", "ContrastRange.lMin",
      "ContrastRange.lMax", "ContrastRange.lStep", "SupportedCompressionType", "SupportedDataTypes",
      "WidthPixels", "WidthBytes", "Lines", "DataType", "PixelBits", "Intensity", "Contrast", "Xresolution",
      "Yresolution", "Window.xPos", "Window.yPos", "Window.xExtent", "Window.yExtent", "DitherPattern",
      "Negative", "Mirror", "AutoBack", "ColorDitherPattern", "ToneMap", "Compression", "RawDataFormat",
      "RawPixelOrder", "bNeedDataAlignment", "DelayBetweenRead", "MaxBufferSize"};
  PrintMask(0x12, "%s", "----------- Show ScanParameter by WIA -----------\n");
  const BYTE* bytes = static_cast<const BYTE*>(record);
  for (int i = 0; i < 40; ++i) {
    int32_t v;
    std::memcpy(&v, bytes + i * 4, sizeof v);
    PrintMask(0x12, "%s\t= %d\n", kNames[i], static_cast<int>(v));
  }
}
