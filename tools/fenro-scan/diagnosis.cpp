#include "tools/fenro-scan/diagnosis.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "logging/error_names.h"
#include "platform/devio.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "tools/class_trouble.h"
#include "tools/fenro-scan/progress.h"
#include "tools/fenro-scan/signals.h"

namespace fenro_scan {
namespace {

// Device control's codes, as the status inquiry hands them on.
constexpr DWORD kDcNoDevice = 0x1002, kDcTransport = 0x1010, kDcHatchOpen = 0x1012, kDcPaperJam = 0x1013,
                kDcPickFailed = 0x1014, kDcPickFailed2 = 0x1015, kDcNoPaper = 0x1018, kDcMultiPick = 0x101B;

const char* ErrorText(DWORD code) {
  const char* name = ScannerErrorName(code);
  return name != nullptr ? name : "unknown error code";
}

// The words of a link failure.
constexpr char kStoppedAnswering[] = "the scanner stopped answering; is it switched on and connected?";
constexpr char kDisconnected[] = "the scanner was disconnected";
constexpr char kReplyUnusable[] = "the scanner's reply could not be used (cut short or garbled on the link)";

// What a scanner error code means to the user at the scanner, where words help. A feeder
// fault is named only from a code the scanner reported.
const char* Words(DWORD code) {
  switch (code) {
    case 3: return "no scanner of that name is connected";
    case 5: return "another program is using the scanner";
    case 9: return kReplyUnusable;
    case 10: return "the request was refused as one the scanner cannot do";
    case 12: return kStoppedAnswering;
    case 100:
    case 104: return "paper jammed in the feeder; clear the paper path";
    case 101: return "the feeder is empty";
    case 103:
    case 140: return "the feeder's cover is open; close it";
    case 108: return "the feeder could not pick a sheet";
    case 109: return "more than one sheet was fed at once";
    case 132: return "the scanner reports paper in its path or an open cover; clear the path and close the cover";
    default: return nullptr;
  }
}

// The codes a call gives without a cause of its own: the request failed in device control.
bool WithoutCause(DWORD code) { return code == 0 || code == 9; }

// Whether the registry's database fails its own check. A registry that is not there, or that
// another program holds, is not damaged.
bool DamagedDatabase(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  sqlite3* db = nullptr;
  bool damaged = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &check, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(check);
    if (rc == SQLITE_ROW) {
      const unsigned char* verdict = sqlite3_column_text(check, 0);
      damaged = verdict == nullptr || std::strcmp(reinterpret_cast<const char*>(verdict), "ok") != 0;
    } else {
      damaged = (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB;
    }
    sqlite3_finalize(check);
  }
  sqlite3_close_v2(db);
  return damaged;
}

}  // namespace

bool Reporter::Ok(const char* call, HRESULT hr, DWORD error, const std::string& because) {
  if (SUCCEEDED(hr) && error == 0) return true;
  // The transport's code for the failed request: a device that went away, or a reply that
  // did not come in time (the transfer left pending, then cancelled).
  const DWORD transport = GetLastError();
  const bool gone = transport == ERROR_DEVICE_NOT_CONNECTED;
  const bool silent = transport == ERROR_IO_PENDING || transport == ERROR_OPERATION_ABORTED ||
                      transport == ERROR_SEM_TIMEOUT || transport == WAIT_TIMEOUT || transport == ERROR_TIMEOUT;
  if (hr == E_NOTIMPL) {
    EndProgressLine();
    std::fprintf(stderr, "fenro-scan: %s is not available in this scanner library (HRESULT 0x%08X)\n", call,
                 static_cast<unsigned>(hr));
    return false;
  }
  std::string why;
  if (const char* words = Words(error)) why = words;
  // A lock that cannot be made is no other program's doing.
  if (const std::string lock = error == 5 ? platform::GlobalFolderTrouble() : std::string(); !lock.empty())
    why = "the scanner lock cannot be made: " + lock + " (see above how to mend it)";
  if (!because.empty()) why = because;
  if (gone && (WithoutCause(error) || error == 12)) {
    why = kDisconnected;
  } else if (error == 12 && transport == ERROR_SUCCESS && because.empty()) {
    // The transfer completed, short: the scanner answered, and its reply was cut.
    why = kReplyUnusable;
  } else if (silent && WithoutCause(error)) {
    // Nothing more is sent to a scanner that did not answer.
    why = kStoppedAnswering;
  } else if (WithoutCause(error) && !Interrupted()) {
    // A request that failed without the scanner's code or a silent link: the scanner is asked
    // once what it reports.
    const std::string told = AskScanner(error);
    if (!told.empty()) why = told;
  }
  char code[96] = "";
  if (error != 0) std::snprintf(code, sizeof code, ": error %u %s", static_cast<unsigned>(error), ErrorText(error));
  EndProgressLine();
  std::fprintf(stderr, "fenro-scan: %s failed%s (HRESULT 0x%08X)%s%s\n", call, code, static_cast<unsigned>(hr),
               why.empty() ? "" : ": ", why.c_str());
  return false;
}

// The status inquiry, which hands on the code the scanner reports, or device control's own
// when the request fails; what it says in words. A scanner that answers and reports nothing
// lost or cut the failed call's reply, or, where the call failed with error 9, may have
// replied with a code that has no name here.
std::string Reporter::AskScanner(DWORD failed) {
  DWORD code = 0;
  if (m_events == nullptr) return {};
  if (SUCCEEDED(m_events->SubscribeDriverEvents(m_session, nullptr, K_EVENT_LAMP_WARMUP, &code)))
    return failed == 9 ? "the scanner's reply could not be used (cut short, garbled, or with an error code this "
                         "driver does not know); it answers again, so try once more"
                       : "a reply from the scanner was lost or cut short; it answers again, so try once more";
  switch (code) {
    case kDcNoDevice:
    case kDcTransport: return GetLastError() == ERROR_DEVICE_NOT_CONNECTED ? kDisconnected : kStoppedAnswering;
    case kDcHatchOpen: return "the feeder's cover is open; close it";
    case kDcPaperJam: return "paper jammed in the feeder; clear the paper path";
    case kDcPickFailed:
    case kDcPickFailed2: return "the feeder could not pick a sheet";
    case kDcMultiPick: return "more than one sheet was fed at once";
    case kDcNoPaper: return "the feeder is empty";
    case 0: return {};
    default: {
      // A code of the scanner interface's own (a session or lock refusal) has its words.
      if (code < 0x1000) return Words(code) != nullptr ? Words(code) : std::string();
      char text[64];
      // The scanner's own code is not handed on, only device control's for it.
      std::snprintf(text, sizeof text, "the scanner reports an error (device control's code 0x%04X)",
                    static_cast<unsigned>(code));
      return text;
    }
  }
}

// Why a scanner that the scanner object did not find is not found: not served in the folders
// a name is looked for in, or there but not for this user; empty when it is there after all.
std::string NotFoundBecause(const std::string& device) {
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return {};
  }
  const DWORD error = GetLastError();
  // A folder passed over is no matter of group membership.
  if (const std::string folder = platform::DeviceFolderTrouble(); !folder.empty())
    return folder + " (see above how to mend it)";
  if (error == ERROR_ACCESS_DENIED)
    return "the scanner is there, but this user may not use it: a device in the system's folder is for root and "
           "the scanner group only (fenro-scan --list shows where each device is)";
  const std::string mine = platform::DeviceDirectory(), system = platform::SystemDeviceDirectory();
  const std::string name = device.rfind("\\\\.\\", 0) == 0 ? device.substr(4) : device;
  return "no scanner named " + name + " in " + mine + (system != mine ? " or " + system : std::string()) +
         "; fenro-scan --list shows the devices there";
}

std::string RegistryTrouble() {
  HKEY key = nullptr;
  const LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  const std::string path = platform::RegistryPath();
  // A database damaged inside opens and reads in parts; elsewhere a key or value then seems
  // missing, deleted or unreadable.
  if ((rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) && DamagedDatabase(path))
    return "the registry " + path + " cannot be read: it is damaged or not a registry";
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return {};
  switch (rc) {
    case ERROR_REGISTRY_IO_FAILED: return "the registry " + path + " cannot be read: it is damaged or not a registry";
    case ERROR_ACCESS_DENIED: return "the registry " + path + " cannot be read: permission denied";
    case ERROR_BUSY: return "the registry " + path + " is held by another program";
    default: return "the registry " + path + " cannot be read (error " + std::to_string(rc) + ")";
  }
}

std::string RegistrationTrouble(HRESULT hr) {
  if (const std::string why = RegistryTrouble(); !why.empty()) return why;
  // A registry error handed on as an HRESULT.
  if ((static_cast<unsigned>(hr) >> 16) == 0x8007) {
    const std::string path = platform::RegistryPath();
    switch (static_cast<unsigned>(hr) & 0xFFFF) {
      case ERROR_ACCESS_DENIED: return "the registry " + path + " may not be written: permission denied";
      case ERROR_REGISTRY_IO_FAILED: return "the registry " + path + " cannot be written";
      case ERROR_BUSY: return "the registry " + path + " is held by another program";
      default: break;
    }
  }
  return {};
}

void SayNoScannerObject(HRESULT hr) {
  // A registry that cannot be read finds no class in it either: that is the cause.
  const std::string registry = RegistryTrouble();
  const std::string why = registry.empty() ? ClassTrouble(hr) : std::string();
  std::fprintf(stderr, "fenro-scan: the scanner object cannot be created (HRESULT 0x%08X)%s%s%s%s%s\n",
               static_cast<unsigned>(hr), why.empty() ? "" : ": its class ", why.c_str(),
               registry.empty() ? "" : ": ", registry.c_str(),
               registry.empty() && hr == REGDB_E_CLASSNOTREG ? " (fenro-scan --register PATH registers the library)"
                                                              : "");
}

void SayMissingInterface() {
  std::fprintf(stderr, "fenro-scan: the scanner object lacks the feeder, compression or event interface\n");
}

void SayNoSheet() { std::fprintf(stderr, "fenro-scan: no sheet in the feeder; nothing scanned\n"); }

void SayCancelledAtScanner() {
  EndProgressLine();
  std::fprintf(stderr, "fenro-scan: cancelled at the scanner\n");
}

void SayNoCom() { std::fprintf(stderr, "fenro-scan: COM cannot be initialised\n"); }

}  // namespace fenro_scan
