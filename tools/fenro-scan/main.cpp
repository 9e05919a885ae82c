// fenro-scan: scans the sheets in the feeder through the scanner object's COM interface and
// writes each side to a file. It creates the object by its class identifier; the library
// that serves it is found through the registry.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "logging/error_names.h"
#include "tools/fenro-scan/device_list.h"
#include "platform/com.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/time.h"
#include "scanner_interface/scanif_interfaces.h"
#include "tools/class_trouble.h"

namespace {

const char kUsage[] =
    "usage: fenro-scan [options]\n"
    "Scans the sheets in the scanner's feeder and writes each side to a file.\n"
    "\n"
    "  --device NAME        device to open (default \\\\.\\usbscan0)\n"
    "  --output DIR         folder for the files, created with its parents when missing\n"
    "                       (default .)\n"
    "  --prefix TEXT        start of each file name (default page): TEXT-001-front.ppm,\n"
    "                       TEXT-001-back.ppm, ...\n"
    "  --batch-start N      number of the first sheet's files (default: one above the highest\n"
    "                       number among the files of the prefix in the folder, else 1)\n"
    "  --overwrite          replace files of the same name; without it no file is replaced\n"
    "  --resolution DPI     resolution in dots per inch, both directions, 1 to 600 (default\n"
    "                       300); the scanner scans 75, 100, 150, 200, 240, 300, 400, 500 and\n"
    "                       600 and takes the next one above for any other value\n"
    "  --mode MODE          lineart (1 bit), grey8, grey16, colour24 or colour48\n"
    "                       (default colour24); gray8, gray16, color24 and color48 too, and\n"
    "                       grey, gray (grey8) and colour, color (colour24), in any case\n"
    "  --area L,T,W,H       scan area in 1/300 inch: left, top, width, length\n"
    "                       (default 0,0,2550,3300, a letter page)\n"
    "  --simplex            the front of each sheet only (default)\n"
    "  --duplex             front and back of each sheet\n"
    "  --sheets N|all       scan N sheets, or every sheet in the feeder (default all)\n"
    "  --jpeg LEVEL         hardware JPEG at quality level 1 (finest, largest files) to 12\n"
    "                       (coarsest, smallest files); for grey8 and colour24 only\n"
    "  --quiet              no progress report\n"
    "  --register [PATH]    register the scanner library at PATH (default: the installed\n"
    "                       one) in the registry (FENRO_REGISTRY, else the default one)\n"
    "                       and exit\n"
    "  --list               list every device in the device folders (yours, then the\n"
    "                       system's): name, vendor:product, the model it reports, folder\n"
    "  --help               this text\n"
    "  --version            the version\n"
    "\n"
    "Files: raw data as PNM (line art PBM with the scanner's bits as they come, which PBM\n"
    "shows 1 as black; grey PGM; colour PPM; 16-bit samples big-endian, as PNM has them),\n"
    "hardware JPEG as the scanner sent it (.jpg). Line art at a resolution\n"
    "the scanner adapts comes as 8-bit grey and is written as PGM. Each page is written to a\n"
    "temporary file in the folder and takes its name only when it is whole.\n"
    "The folder, the names and the options are checked before the first sheet is fed.\n"
    "Ctrl-C (or SIGTERM) stops the scan after the scanner's current request and leaves the\n"
    "scanner idle; a second one ends at once, as does a scanner that has not stopped within\n"
    "5 seconds.\n"
    "\n"
    "Exit status: 0 done (also when the feeder ran empty after the first sheet); 1 an error,\n"
    "named with the interface's error code; 2 bad options; 3 no sheet in the feeder; 130 or\n"
    "143 interrupted by SIGINT or SIGTERM.\n";

struct Options {
  std::string device = "\\\\.\\usbscan0";
  std::string output = ".";
  std::string prefix = "page";
  unsigned resolution = 300;
  DWORD mode = K_SCANMODE_COLOR;
  BYTE bits = 8;
  DWORD area[4] = {0, 0, 2550, 3300};
  bool duplex = false;
  unsigned sheets = 0;  // 0: all
  unsigned jpeg = 0;    // 0: raw
  bool quiet = false;
  unsigned batchStart = 0;  // 0: after the highest existing number
  bool overwrite = false;
  std::string registerPath;
  bool list = false;
};

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoSheet = 3;

// The longest name part after the prefix: "-" + the largest sheet number + "-front.jpg".
constexpr size_t kNameTail = sizeof("-9999999-front.jpg") - 1;
constexpr unsigned kMaxSheetNumber = 9999999;

constexpr DWORD kErrAdfEmpty = 101;
constexpr DWORD kErrEndOfPage = 102;
constexpr DWORD kErrCancel = 16;

const char* ErrorText(DWORD code) {
  const char* name = ScannerErrorName(code);
  return name != nullptr ? name : "unknown error code";
}

// The first SIGINT or SIGTERM asks for a clean stop; a second one ends the process at once,
// and so does a scanner that has not let the stop through within the grace time (a request
// to a scanner that does not answer lasts its whole time-out).
constexpr DWORD kStopGraceMs = 5000;
volatile sig_atomic_t g_signal = 0;
itimerval g_stopGrace{};
// The page file being written and a name taken for it, removed when the process ends at once.
char g_temp[PATH_MAX] = "";
char g_reserved[PATH_MAX] = "";
void Say(const char* text) {
  if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) {
  }
}
[[noreturn]] void EndNow(int sig) {
  if (g_temp[0] != '\0') ::unlink(g_temp);
  // The name taken is removed only while it is still the empty file, not yet the page.
  struct stat st {};
  if (g_reserved[0] != '\0' && ::stat(g_reserved, &st) == 0 && st.st_size == 0) ::unlink(g_reserved);
  _exit(128 + sig);
}
void OnSignal(int sig) {
  if (g_signal != 0) EndNow(sig);
  g_signal = sig;
  Say("\nfenro-scan: interrupted; stopping the scanner (once more to quit at once)\n");
  ::setitimer(ITIMER_REAL, &g_stopGrace, nullptr);
}
void OnStopGraceOver(int) {
  Say("\nfenro-scan: the scanner did not stop in time; quitting\n");
  EndNow(g_signal);
}
bool Interrupted() { return g_signal != 0; }

constexpr const char* kNoAnswer = "the scanner does not answer; is it switched on and connected?";

// What a scanner error code means to the user at the scanner, where words help.
const char* Words(DWORD code) {
  switch (code) {
    case 3: return "no scanner of that name is connected";
    case 5: return "another program is using the scanner";
    case 12: return kNoAnswer;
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
bool ParseUnsigned(const char* s, unsigned long max, unsigned long* out) {
  if (s == nullptr || *s == '\0' || *s == '-' || *s == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// The scanner library of the install this tool belongs to: beside it when the install was
// moved or made into another prefix, else where the build meant to put it.
std::string InstalledScanif() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    const std::string beside = dir + FENRO_SCANIF_FROM_BIN;
    struct stat st {};
    if (stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      char real[PATH_MAX];
      return realpath(beside.c_str(), real) != nullptr ? real : beside;
    }
  }
  return FENRO_INSTALLED_SCANIF;
}

// Why a scanner that the scanner object did not find is not found, when it is there but this
// user may not open it; empty otherwise.
std::string NotFoundBecause(const std::string& device) {
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return {};
  }
  if (GetLastError() != ERROR_ACCESS_DENIED) return {};
  return "the scanner is there, but this user may not use it: a device in the system's folder is for root and "
         "the scanner group only (fenro-scan --list shows where each device is)";
}

// Whether a scanner that stopped answering has gone from its folder: unplugged, not silent.
bool Disconnected(const std::string& device) {
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND;
}

[[noreturn]] void BadOption(const std::string& what) {
  std::fprintf(stderr, "fenro-scan: %s\n(fenro-scan --help lists the options)\n", what.c_str());
  std::exit(kExitUsage);
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) BadOption(a + " needs a value");
      return argv[++i];
    };
    unsigned long v = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("fenro-scan %s\n", FENRO_VERSION);
      std::exit(0);
    } else if (a == "--device") {
      o.device = value();
      if (o.device.empty()) BadOption("--device needs a device name");
    } else if (a == "--output") {
      o.output = value();
      if (o.output.empty()) BadOption("--output needs a folder");
    } else if (a == "--prefix") {
      o.prefix = value();
      if (o.prefix.empty() || o.prefix.find('/') != std::string::npos) BadOption("--prefix must be a plain name");
      if (o.prefix.size() + kNameTail > NAME_MAX)
        BadOption("--prefix is too long for a file name (at most " + std::to_string(NAME_MAX - kNameTail) +
                  " bytes)");
    } else if (a == "--batch-start") {
      if (!ParseUnsigned(value(), kMaxSheetNumber, &v) || v == 0)
        BadOption("--batch-start takes 1 to " + std::to_string(kMaxSheetNumber));
      o.batchStart = static_cast<unsigned>(v);
    } else if (a == "--overwrite") {
      o.overwrite = true;
    } else if (a == "--resolution") {
      if (!ParseUnsigned(value(), 600, &v) || v == 0) BadOption("--resolution takes 1 to 600 (the scanner's most)");
      o.resolution = static_cast<unsigned>(v);
    } else if (a == "--mode") {
      const std::string m = Lower(value());
      if (m == "lineart") {
        o.mode = K_SCANMODE_BW;
        o.bits = 1;
      } else if (m == "grey8" || m == "gray8" || m == "grey" || m == "gray") {
        o.mode = K_SCANMODE_GREYSCALE;
        o.bits = 8;
      } else if (m == "grey16" || m == "gray16") {
        o.mode = K_SCANMODE_GREYSCALE;
        o.bits = 16;
      } else if (m == "colour24" || m == "color24" || m == "colour" || m == "color") {
        o.mode = K_SCANMODE_COLOR;
        o.bits = 8;
      } else if (m == "colour48" || m == "color48") {
        o.mode = K_SCANMODE_COLOR;
        o.bits = 16;
      } else {
        BadOption("unknown --mode " + m);
      }
    } else if (a == "--area") {
      std::string s = value();
      size_t pos = 0;
      for (int k = 0; k < 4; ++k) {
        const size_t comma = s.find(',', pos);
        const std::string part = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!ParseUnsigned(part.c_str(), 0xFFFFFFFFul, &v) || (k < 3) != (comma != std::string::npos))
          BadOption("--area takes L,T,W,H in 1/300 inch");
        o.area[k] = static_cast<DWORD>(v);
        pos = comma + 1;
      }
    } else if (a == "--simplex") {
      o.duplex = false;
    } else if (a == "--duplex") {
      o.duplex = true;
    } else if (a == "--sheets") {
      const char* s = value();
      if (std::strcmp(s, "all") == 0) {
        o.sheets = 0;
      } else if (ParseUnsigned(s, 1000000, &v) && v > 0) {
        o.sheets = static_cast<unsigned>(v);
      } else {
        BadOption("--sheets takes a count or all");
      }
    } else if (a == "--jpeg") {
      if (!ParseUnsigned(value(), 12, &v) || v == 0) BadOption("--jpeg takes a level of 1 to 12");
      o.jpeg = static_cast<unsigned>(v);
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--register") {
      o.registerPath = i + 1 < argc && argv[i + 1][0] != '-' ? argv[++i] : InstalledScanif();
    } else if (a == "--list") {
      o.list = true;
    } else {
      BadOption("unknown option " + a);
    }
  }
  if (o.jpeg != 0 && o.mode == K_SCANMODE_BW) BadOption("--jpeg is not for line art");
  if (o.jpeg != 0 && o.bits != 8) BadOption("--jpeg takes 8-bit modes only (grey8 or colour24)");
  return o;
}

int Register(const std::string& path) {
  HMODULE lib = LoadLibraryA(path.c_str());
  if (lib == nullptr) {
    std::fprintf(stderr, "fenro-scan: cannot load %s\n", path.c_str());
    return 1;
  }
  auto reg = reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(lib, "DllRegisterServer")));
  if (reg == nullptr) {
    std::fprintf(stderr, "fenro-scan: %s has no DllRegisterServer\n", path.c_str());
    return 1;
  }
  // The library stays loaded until the process ends a moment later.
  const HRESULT hr = reg();
  if (FAILED(hr)) {
    std::fprintf(stderr, "fenro-scan: registering %s failed (HRESULT 0x%08X)\n", path.c_str(),
                 static_cast<unsigned>(hr));
    return 1;
  }
  return 0;
}

// The process's umask, read once before any other thread runs.
mode_t g_umask = 022;

std::vector<WCHAR> Wide(const std::string& s) {
  std::vector<WCHAR> w(s.begin(), s.end());
  w.push_back(0);
  return w;
}

// The interface's answer, reported when it failed.
class Reporter {
 public:
  // Set once the session is locked: a failure that comes without an error code is then
  // explained by the feeder's extended error.
  // The device, to tell an unplugged scanner from a silent one.
  void Device(const std::string& device) { m_device = device; }
  void Feeder(IADF4* feeder, IEventNotify* events, DWORD session) {
    m_feeder = feeder;
    m_events = events;
    m_session = session;
  }
  // `because`, when given, says why in place of the error's own words.
  bool Ok(const char* call, HRESULT hr, DWORD error, const std::string& because = {}) {
    if (SUCCEEDED(hr) && error == 0) return true;
    if (hr == E_NOTIMPL) {
      std::fprintf(stderr, "\nfenro-scan: %s is not available in this scanner library (HRESULT 0x%08X)\n", call,
                   static_cast<unsigned>(hr));
      return false;
    }
    std::string why;
    if (const char* words = Words(error)) why = words;
    if (!because.empty()) why = because;
    if (error == 0 && m_feeder != nullptr && !Interrupted()) why = AskFeeder();
    if (why == kNoAnswer && !m_device.empty() && Disconnected(m_device)) why = "the scanner was disconnected";
    std::fprintf(stderr, "\nfenro-scan: %s failed: error %u %s (HRESULT 0x%08X)%s%s\n", call,
                 static_cast<unsigned>(error), ErrorText(error), static_cast<unsigned>(hr), why.empty() ? "" : ": ",
                 why.c_str());
    return false;
  }

 private:
  // The feeder's extended error first; when the scanner cannot give it, a status inquiry,
  // which reports device control's own code for the last request.
  std::string AskFeeder() {
    DWORD code = 0;
    if (SUCCEEDED(m_feeder->GetADFExtendedErrorInfo(m_session, &code))) {
      const char* words = Words(code);
      if (words != nullptr) return std::string(words) + " (" + ErrorText(code) + ")";
      return code != 0 ? std::string("the feeder reports ") + ErrorText(code) : std::string();
    }
    if (m_events == nullptr || SUCCEEDED(m_events->SubscribeDriverEvents(m_session, nullptr, K_EVENT_LAMP_WARMUP, &code)))
      return std::string();
    switch (code) {
      case kDcNoDevice:
      case kDcTransport: return kNoAnswer;
      case kDcHatchOpen: return "the feeder's cover is open; close it";
      case kDcPaperJam: return "paper jammed in the feeder; clear the paper path";
      case kDcPickFailed:
      case kDcPickFailed2: return "the feeder could not pick a sheet";
      case kDcMultiPick: return "more than one sheet was fed at once";
      case kDcNoPaper: return "the feeder is empty";
      default: {
        char text[64];
        std::snprintf(text, sizeof text, "the scanner reports device error 0x%04X", static_cast<unsigned>(code));
        return text;
      }
    }
  }

  // Device control's codes, as the status inquiry hands them on.
  static constexpr DWORD kDcNoDevice = 0x1002, kDcTransport = 0x1010, kDcHatchOpen = 0x1012, kDcPaperJam = 0x1013,
                         kDcPickFailed = 0x1014, kDcPickFailed2 = 0x1015, kDcNoPaper = 0x1018, kDcMultiPick = 0x101B;

  std::string m_device;
  IADF4* m_feeder = nullptr;
  IEventNotify* m_events = nullptr;
  DWORD m_session = 0;
};

struct SideFormat {
  const char* magic;  // P4, P5, P6 or nullptr for JPEG
  const char* ext;
  unsigned maxval;
  bool wide;  // 16-bit samples, sent little-endian
};

SideFormat FormatOf(const Options& o, const BUFFER_INFO& info) {
  if (o.jpeg != 0) return {nullptr, "jpg", 0, false};
  switch (o.mode) {
    case K_SCANMODE_BW:
      // Adapted line art arrives one byte a pixel.
      if (info.dwBytesPerLine == info.dwPixelWidth) return {"P5", "pgm", 255, false};
      return {"P4", "pbm", 1, false};
    case K_SCANMODE_GREYSCALE: return o.bits == 16 ? SideFormat{"P5", "pgm", 65535, true} : SideFormat{"P5", "pgm", 255, false};
    default: return o.bits == 16 ? SideFormat{"P6", "ppm", 65535, true} : SideFormat{"P6", "ppm", 255, false};
  }
}

// The page as its file holds it: the PNM header, then the data of its whole lines.
std::string PnmHeader(const SideFormat& f, const BUFFER_INFO& info, std::vector<BYTE>& data, const std::string& path) {
  if (f.magic == nullptr) return std::string();
  const uint64_t bpl = info.dwBytesPerLine;
  const uint64_t lines = bpl == 0 ? 0 : data.size() / bpl;
  if (bpl != 0 && data.size() % bpl != 0)
    std::fprintf(stderr, "\nfenro-scan: %s: %llu bytes past the last whole line dropped\n", path.c_str(),
                 static_cast<unsigned long long>(data.size() % bpl));
  data.resize(static_cast<size_t>(lines * bpl));
  if (f.wide)
    for (size_t i = 0; i + 1 < data.size(); i += 2) std::swap(data[i], data[i + 1]);
  char header[96];
  if (f.maxval == 1)
    std::snprintf(header, sizeof header, "%s\n%u %llu\n", f.magic, static_cast<unsigned>(info.dwPixelWidth),
                  static_cast<unsigned long long>(lines));
  else
    std::snprintf(header, sizeof header, "%s\n%u %llu\n%u\n", f.magic, static_cast<unsigned>(info.dwPixelWidth),
                  static_cast<unsigned long long>(lines), f.maxval);
  return header;
}

bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Gives the whole page file its name without replacing a file of that name: by a rename
// that refuses an existing name, or, where the file system has none (and no hard links
// either, as on many removable media), by taking the name with a new empty file first and
// renaming over that. 0 or the cause.
int PlaceNew(const std::string& temp, const std::string& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (path.size() >= sizeof g_reserved) return ENAMETOOLONG;
  std::memcpy(g_reserved, path.c_str(), path.size() + 1);
  const int fd = ::open(g_reserved, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    g_reserved[0] = '\0';
    return errno;
  }
  ::close(fd);
  const int err = ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  if (err != 0) ::unlink(g_reserved);
  g_reserved[0] = '\0';
  return err;
}

// Writes the page to a temporary file in the folder and gives it its name only when it is
// whole, so that no cut page is ever left under a page's name. Without `overwrite` an
// existing file keeps its place.
bool WriteSide(const std::string& folder, const std::string& path, const SideFormat& f, const BUFFER_INFO& info,
               std::vector<BYTE>& data, bool overwrite) {
  const std::string header = PnmHeader(f, info, data, path);
  std::string temp = folder + "/.fenro-scan-XXXXXX";
  if (temp.size() >= sizeof g_temp) {
    std::fprintf(stderr, "\nfenro-scan: cannot write %s: %s\n", path.c_str(), std::strerror(ENAMETOOLONG));
    return false;
  }
  std::memcpy(g_temp, temp.c_str(), temp.size() + 1);
  const int fd = ::mkstemp(g_temp);
  if (fd < 0) {
    g_temp[0] = '\0';
    std::fprintf(stderr, "\nfenro-scan: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  temp = g_temp;
  ::fchmod(fd, 0666 & ~g_umask);
  bool ok = WriteAll(fd, header.data(), header.size()) && WriteAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) {
    err = overwrite ? (::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno) : PlaceNew(temp, path);
    ok = err == 0;
    if (err == EEXIST) {
      ::unlink(temp.c_str());
      g_temp[0] = '\0';
      std::fprintf(stderr, "\nfenro-scan: %s appeared meanwhile and is kept; the page was not written\n", path.c_str());
      return false;
    }
  }
  if (!ok) ::unlink(temp.c_str());
  g_temp[0] = '\0';
  if (!ok) std::fprintf(stderr, "\nfenro-scan: writing %s failed: %s\n", path.c_str(), std::strerror(err));
  return ok;
}

class Progress {
 public:
  explicit Progress(bool quiet) : m_quiet(quiet), m_tty(isatty(STDERR_FILENO) == 1) {}
  void Update(unsigned sheet, const char* side, uint64_t bytes) {
    if (m_quiet || !m_tty) return;
    std::fprintf(stderr, "\rsheet %u %s: %llu bytes, %u pages and %llu bytes in all   ", sheet, side,
                 static_cast<unsigned long long>(bytes), m_pages, static_cast<unsigned long long>(m_total + bytes));
    std::fflush(stderr);
  }
  void Written(const std::string& path, uint64_t bytes) {
    ++m_pages;
    m_total += bytes;
    if (m_quiet) return;
    if (m_tty) std::fprintf(stderr, "\r%-78s\r", "");
    std::fprintf(stderr, "wrote %s (%llu bytes)\n", path.c_str(), static_cast<unsigned long long>(bytes));
  }
  void Done() {
    if (m_quiet) return;
    std::fprintf(stderr, "%u pages, %llu bytes\n", m_pages, static_cast<unsigned long long>(m_total));
  }

 private:
  bool m_quiet;
  bool m_tty;
  unsigned m_pages = 0;
  uint64_t m_total = 0;
};

// Makes the folder and its parents as `mkdir -p` does.
bool MakeFolders(const std::string& path) {
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) return true;
  }
}

// The files PREFIX-NNN-front/back.EXT in the folder, by sheet number (one name a number).
std::map<unsigned, std::string> SheetFiles(const std::string& folder, const std::string& prefix) {
  std::map<unsigned, std::string> files;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] != '-')
      continue;
    size_t i = prefix.size() + 1, digits = 0;
    unsigned long n = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 8; ++i, ++digits) n = n * 10 + (name[i] - '0');
    if (digits < 3 || i >= name.size() || n > kMaxSheetNumber) continue;
    const std::string rest = name.substr(i);
    if (rest.rfind("-front.", 0) == 0 || rest.rfind("-back.", 0) == 0) files[static_cast<unsigned>(n)] = name;
  }
  ::closedir(dir);
  return files;
}

// Everything that can be checked before a sheet is fed: the folder, that files can be made
// in it, and the sheet numbers. On success *first is the first sheet's number.
bool CheckOutput(const Options& o, unsigned* first) {
  if (!MakeFolders(o.output)) {
    std::fprintf(stderr, "fenro-scan: cannot make the folder %s: %s\n", o.output.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::stat(o.output.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "fenro-scan: %s is not a folder\n", o.output.c_str());
    return false;
  }
  std::string probe = o.output + "/.fenro-scan-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    std::fprintf(stderr, "fenro-scan: cannot write files in %s: %s\n", o.output.c_str(), std::strerror(errno));
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  const std::map<unsigned, std::string> existing = SheetFiles(o.output, o.prefix);
  *first = o.batchStart != 0 ? o.batchStart : (existing.empty() ? 1 : existing.rbegin()->first + 1);
  if (o.batchStart != 0 && !o.overwrite) {
    // A file numbered within the batch would be in its way.
    const unsigned last = o.sheets == 0 ? kMaxSheetNumber : o.batchStart + o.sheets - 1;
    const auto inWay = existing.lower_bound(o.batchStart);
    if (inWay != existing.end() && inWay->first <= last) {
      std::fprintf(stderr,
                   "fenro-scan: %s/%s exists; --overwrite replaces it, or leave out --batch-start to number after "
                   "it\n",
                   o.output.c_str(), inWay->second.c_str());
      return false;
    }
  }
  if (*first > kMaxSheetNumber || (o.sheets != 0 && *first + o.sheets - 1 > kMaxSheetNumber)) {
    std::fprintf(stderr, "fenro-scan: sheet numbers past %u\n", kMaxSheetNumber);
    return false;
  }
  return true;
}

// The exit status of a run that ended on a signal.
int SignalStatus() { return 128 + static_cast<int>(g_signal); }

int Scan(const Options& o) {
  unsigned firstSheet = 1;
  if (!CheckOutput(o, &firstSheet)) return kExitFailed;
  if (o.resolution < 600 && !o.quiet) {
    static const unsigned kScanned[] = {75, 100, 150, 200, 240, 300, 400, 500, 600};
    for (unsigned dpi : kScanned) {
      if (dpi < o.resolution) continue;
      if (dpi != o.resolution) std::fprintf(stderr, "scanning at %u dpi, the next the scanner has above %u\n", dpi, o.resolution);
      break;
    }
  }
  IScanner* scanner = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_SCANIF, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                reinterpret_cast<void**>(&scanner));
  if (FAILED(hr) || scanner == nullptr) {
    const std::string why = ClassTrouble(hr);
    std::fprintf(stderr, "fenro-scan: the scanner object cannot be created (HRESULT 0x%08X)%s%s%s\n",
                 static_cast<unsigned>(hr), why.empty() ? "" : ": its class ", why.c_str(),
                 hr == REGDB_E_CLASSNOTREG ? " (fenro-scan --register PATH registers the library)" : "");
    return kExitFailed;
  }
  IADF4* feeder = nullptr;
  ICompression* compression = nullptr;
  IEventNotify* events = nullptr;
  Reporter r;
  r.Device(o.device);
  Progress progress(o.quiet);
  DWORD err = 0, session = 0;
  bool ok = false, open = false, locked = false, noSheet = false;
  std::vector<WCHAR> name = Wide(o.device);
  do {
    if (FAILED(scanner->QueryInterface(IID_IADF4, reinterpret_cast<void**>(&feeder))) ||
        FAILED(scanner->QueryInterface(IID_ICompression, reinterpret_cast<void**>(&compression))) ||
        FAILED(scanner->QueryInterface(IID_IEventNotify, reinterpret_cast<void**>(&events)))) {
      std::fprintf(stderr, "fenro-scan: the scanner object lacks the feeder, compression or event interface\n");
      break;
    }
    if (Interrupted()) break;
    hr = scanner->OpenScannerSession(name.data(), 0, &session, &err);
    if (!r.Ok("OpenScannerSession", hr, err, err == 3 ? NotFoundBecause(o.device) : std::string())) break;
    open = true;
    if (Interrupted()) break;
    hr = scanner->LockScanner(session, 1, 20000, &err);
    if (!r.Ok("LockScanner", hr, err)) break;
    locked = true;
    r.Feeder(feeder, events, session);
    if (Interrupted()) break;
    hr = scanner->InitializeScanner(session, &err);
    if (!r.Ok("InitializeScanner", hr, err)) break;
    if (Interrupted()) break;
    hr = compression->SetCompressionType(session, o.jpeg != 0 ? 4 : 1, &err);
    if (!r.Ok("SetCompressionType", hr, err)) break;
    if (o.jpeg != 0) {
      hr = compression->SetCompressionOption(session, 1, o.jpeg, &err);
      if (!r.Ok("SetCompressionOption", hr, err)) break;
    }
    if (Interrupted()) break;
    // Every sheet: one job that feeds the stack. A count: one job a sheet, so that the
    // scanner feeds no sheet past it.
    const DWORD adf = (o.duplex ? K_ADF_DUPLEX : 0) | (o.sheets == 0 ? K_ADF_MULTIPAGE_FLOW : K_ADF_SINGLEPAGE_FLOW);
    hr = feeder->SetADFOptions(session, adf, &err);
    if (!r.Ok("SetADFOptions", hr, err)) break;
    if (Interrupted()) break;
    SCANNER_PARAMETERS p{};
    p.dwLeft = o.area[0];
    p.dwTop = o.area[1];
    p.dwWidth = o.area[2];
    p.dwLength = o.area[3];
    p.dwScanMode = o.mode;
    p.byBitsPerChannel = o.bits;
    p.wXResolution = static_cast<WORD>(o.resolution);
    p.wYResolution = static_cast<WORD>(o.resolution);
    p.wGreyChannel = K_GREY_GREEN;
    p.wScanMethod = K_SCAN_METHOD_ADF;
    hr = scanner->SetScannerParameters(session, &p, &err);
    if (!r.Ok("SetScannerParameters", hr, err)) break;
    if (Interrupted()) break;
    BUFFER_INFO info{};
    hr = scanner->GetBufferInfo(session, &p, &info, &err);
    if (!r.Ok("GetBufferInfo", hr, err)) break;
    const SideFormat format = FormatOf(o, info);
    // Reads of about 64 lines.
    const uint64_t chunk64 = static_cast<uint64_t>(info.dwBytesPerLine) * 64;
    const DWORD chunk = static_cast<DWORD>(chunk64 < 65536 ? 65536 : (chunk64 > (16u << 20) ? (16u << 20) : chunk64));
    std::vector<BYTE> buffer(chunk);
    bool failed = false;
    // Each start serves one page: in duplex the front and then the back of each sheet.
    const unsigned sidesPerSheet = o.duplex ? 2 : 1;
    const char* sides[] = {"front", "back"};
    for (unsigned page = 0; !failed && (o.sheets == 0 || page < o.sheets * sidesPerSheet); ++page) {
      const unsigned sheet = firstSheet + page / sidesPerSheet;
      const char* side = sides[page % sidesPerSheet];
      if (Interrupted()) {
        failed = true;
        break;
      }
      hr = scanner->StartScan(session, &err);
      if (FAILED(hr) && err == kErrAdfEmpty) {
        if (page == 0) {
          std::fprintf(stderr, "fenro-scan: no sheet in the feeder; nothing scanned\n");
          noSheet = true;
        }
        break;
      }
      if (!r.Ok("StartScan", hr, err)) {
        failed = true;
        break;
      }
      std::vector<BYTE> data;
      for (;;) {
        if (Interrupted()) {
          // The job is cancelled, so that the stop below aborts it and the scanner is idle.
          events->SendAppEvent(session, K_EVENT_SW_CANCEL, &err);
          failed = true;
          break;
        }
        DWORD got = 0;
        hr = scanner->ReadScanEx(session, buffer.data(), chunk, &got, &err);
        if (got > chunk) got = chunk;
        if (SUCCEEDED(hr) && err == kErrCancel) {
          if (!Interrupted()) std::fprintf(stderr, "\nfenro-scan: cancelled at the scanner\n");
          failed = true;
          break;
        }
        if (FAILED(hr) && err != kErrEndOfPage) {
          r.Ok("ReadScanEx", hr, err);
          failed = true;
          break;
        }
        data.insert(data.end(), buffer.begin(), buffer.begin() + got);
        progress.Update(sheet, side, data.size());
        if (FAILED(hr)) break;  // the end of the page
      }
      if (!failed && Interrupted()) failed = true;
      if (!failed) {
        char file[64];
        std::snprintf(file, sizeof file, "-%03u-%s.%s", sheet, side, format.ext);
        const std::string path = o.output + "/" + o.prefix + file;
        const uint64_t bytes = data.size();
        if (WriteSide(o.output, path, format, info, data, o.overwrite))
          progress.Written(path, bytes);
        else
          failed = true;
      }
      hr = scanner->StopScan(session, &err);
      if (!failed && !r.Ok("StopScan", hr, err)) failed = true;
    }
    if (failed || Interrupted()) break;
    progress.Done();
    ok = !noSheet;
  } while (false);
  if (locked) scanner->UnlockScanner(session, &err);
  if (open) scanner->CloseScannerSession(session, &err);
  if (events != nullptr) events->Release();
  if (compression != nullptr) compression->Release();
  if (feeder != nullptr) feeder->Release();
  scanner->Release();
  if (Interrupted()) return SignalStatus();
  if (noSheet) return kExitNoSheet;
  return ok ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  g_umask = ::umask(022);
  ::umask(g_umask);
  const Options o = ParseOptions(argc, argv);
  if (!o.registerPath.empty()) return Register(o.registerPath);
  if (o.list) return ListDevices(stdout);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;  // the library's threads keep their calls
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  const int64_t grace = platform::ScaledNanoseconds(kStopGraceMs) / 1000;
  g_stopGrace.it_value.tv_sec = static_cast<time_t>(grace / 1000000);
  g_stopGrace.it_value.tv_usec = static_cast<suseconds_t>(grace % 1000000);
  if (grace <= 0) g_stopGrace.it_value.tv_usec = 1;
  sa.sa_handler = OnStopGraceOver;
  sigaction(SIGALRM, &sa, nullptr);
  // A file-size limit makes the write fail with its reason instead of killing the process.
  ::signal(SIGXFSZ, SIG_IGN);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "fenro-scan: COM cannot be initialised\n");
    return kExitFailed;
  }
  const int rc = Scan(o);
  CoUninitialize();
  return rc;
}
