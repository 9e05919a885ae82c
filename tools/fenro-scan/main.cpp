// fenro-scan: scans the sheets in the feeder through the scanner object's COM interface and
// writes each side to a file. It creates the object by its class identifier; the library
// that serves it is found through the registry.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logging/error_names.h"
#include "platform/com.h"
#include "platform/module.h"
#include "scanner_interface/scanif_interfaces.h"

namespace {

// Turns the command line into Options, then either registers a library or runs one scan job. Scan
// opens and locks a session, sets compression, feeder and scan parameters in that order, and asks
// for the buffer layout, which decides the file format and the read size. Each page is then
// started, read into memory, written by WriteSide and stopped. Failures go through Reporter and
// lead to a single cleanup block that undoes just what was reached. A signal handler sets a flag
// that the read loop polls, so an interrupted scan still unlocks and closes its session.
const char kUsage[] =
    "usage: fenro-scan [options]\n"
    "Scans the sheets in the scanner's feeder and writes each side to a file.\n"
    "\n"
    "  --device NAME        device to open (default \\\\.\\usbscan0)\n"
    "  --output DIR         folder for the files, created when missing (default .)\n"
    "  --prefix TEXT        start of each file name (default page): TEXT-001-front.ppm,\n"
    "                       TEXT-001-back.ppm, ...\n"
    "  --resolution DPI     resolution in dots per inch, both directions (default 300);\n"
    "                       the scanner scans 75, 100, 150, 200, 240, 300, 400, 500 and\n"
    "                       600 and takes the next one above for any other value\n"
    "  --mode MODE          lineart (1 bit), grey8, grey16, colour24 or colour48\n"
    "                       (default colour24; gray and color are accepted too)\n"
    "  --area L,T,W,H       scan area in 1/300 inch: left, top, width, length\n"
    "                       (default 0,0,2550,3300, a letter page)\n"
    "  --simplex            the front of each sheet only (default)\n"
    "  --duplex             front and back of each sheet\n"
    "  --sheets N|all       scan N sheets, or every sheet in the feeder (default all)\n"
    "  --jpeg LEVEL         hardware JPEG at quality level 1 (smallest) to 12 (best);\n"
    "                       not for line art\n"
    "  --quiet              no progress report\n"
    "  --register PATH      register the scanner library at PATH in the registry\n"
    "                       (FENRO_REGISTRY, else the default one) and exit\n"
    "  --help               this text\n"
    "\n"
    "Files: raw data as PNM (line art PBM with the scanner's bits as they come, which PBM\n"
    "shows 1 as black; grey PGM; colour PPM; 16-bit samples big-endian, as PNM has them),\n"
    "hardware JPEG as the scanner sent it (.jpg). Line art at a resolution\n"
    "the scanner adapts comes as 8-bit grey and is written as PGM.\n"
    "An empty feeder ends the scan normally. Errors name the interface's error code and exit\n"
    "with status 1; bad options exit with status 2.\n";

// The defaults repeat what kUsage promises, so the two have to change together.
struct Options {
  std::string device = "\\\\.\\usbscan0";
  std::string output = ".";
  std::string prefix = "page";
  unsigned resolution = 300;
  // Mode and bits together make one --mode choice: colour24 is K_SCANMODE_COLOR with 8 bits per
  // channel, colour48 the same mode with 16.
  DWORD mode = K_SCANMODE_COLOR;
  BYTE bits = 8;
  // Left, top, width and length in 1/300 inch: 2550 / 300 is 8.5 inches and 3300 / 300 is 11.
  DWORD area[4] = {0, 0, 2550, 3300};
  bool duplex = false;
  unsigned sheets = 0;  // 0: all
  unsigned jpeg = 0;    // 0: raw
  bool quiet = false;
  std::string registerPath;
};

// Codes that Scan does not treat as plain failures: 101 from StartScan ends the job normally, 102
// from ReadScanEx ends a page, and 16 beside a succeeding HRESULT means the scan was cancelled.
constexpr DWORD kErrAdfEmpty = 101;
constexpr DWORD kErrEndOfPage = 102;
constexpr DWORD kErrCancel = 16;

// The fallback keeps a null pointer away from the %s in Reporter's message.
const char* ErrorText(DWORD code) {
  const char* name = ScannerErrorName(code);
  return name != nullptr ? name : "unknown error code";
}

// volatile sig_atomic_t is the type a handler may write while the main code reads it. The handler
// does nothing else, and Scan does the reporting and cleanup.
volatile sig_atomic_t g_interrupted = 0;
void OnSignal(int) { g_interrupted = 1; }

// Accepts a whole decimal number up to max. A leading sign is refused because strtoul would turn
// -1 into a huge value; text after the digits, as in 12x, and overflow fail too. On failure *out
// is left alone.
bool ParseUnsigned(const char* s, unsigned long max, unsigned long* out) {
  if (s == nullptr || *s == '\0' || *s == '-' || *s == '+') return false;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an older error would look
  // like one of its own.
  errno = 0;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// Status 2 sets bad options apart from a failed scan or registration, which gives 1. Because this
// does not return, callers can use the value they have just checked.
[[noreturn]] void BadOption(const std::string& what) {
  std::fprintf(stderr, "fenro-scan: %s\n(fenro-scan --help lists the options)\n", what.c_str());
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it again as an
    // option. Whatever follows is taken as the value, even if it starts with dashes.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) BadOption(a + " needs a value");
      return argv[++i];
    };
    unsigned long v = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--device") {
      o.device = value();
    } else if (a == "--output") {
      o.output = value();
    } else if (a == "--prefix") {
      o.prefix = value();
      // The prefix is pasted between the output folder and the page number, so a slash would point
      // into a subfolder that Scan does not create.
      if (o.prefix.empty() || o.prefix.find('/') != std::string::npos) BadOption("--prefix must be a plain name");
    } else if (a == "--resolution") {
      // 65535 is the largest value that fits the WORD fields this number is later cast to.
      if (!ParseUnsigned(value(), 65535, &v) || v == 0) BadOption("--resolution takes 1 to 65535");
      o.resolution = static_cast<unsigned>(v);
    } else if (a == "--mode") {
      const std::string m = value();
      if (m == "lineart") {
        o.mode = K_SCANMODE_BW;
        o.bits = 1;
      } else if (m == "grey8" || m == "gray8") {
        o.mode = K_SCANMODE_GREYSCALE;
        o.bits = 8;
      } else if (m == "grey16" || m == "gray16") {
        o.mode = K_SCANMODE_GREYSCALE;
        o.bits = 16;
      } else if (m == "colour24" || m == "color24") {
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
      // The first three parts must be followed by a comma and the fourth must not. So 1,2,3 fails
      // at the third part, where a comma is missing, and 1,2,3,4,5 fails at the fourth, where one
      // is left over. An empty part fails in ParseUnsigned.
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
      // Stored as 0, which is why a typed count of 0 is refused below: it would otherwise mean the
      // whole feeder.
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
      o.registerPath = value();
    } else {
      BadOption("unknown option " + a);
    }
  }
  // Checked after the loop, so the order of --mode and --jpeg on the command line makes no
  // difference.
  if (o.jpeg != 0 && o.mode == K_SCANMODE_BW) BadOption("--jpeg is not for line art");
  return o;
}

// Loads the library and calls its own registration function. The result is used directly as the
// exit status.
int Register(const std::string& path) {
  HMODULE lib = LoadLibraryA(path.c_str());
  if (lib == nullptr) {
    std::fprintf(stderr, "fenro-scan: cannot load %s\n", path.c_str());
    return 1;
  }
  // The generic pointer is given the signature COM defines for this export: no arguments, HRESULT
  // result.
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

std::vector<WCHAR> Wide(const std::string& s) {
  std::vector<WCHAR> w(s.begin(), s.end());
  w.push_back(0);
  return w;
}

// The interface's answer, reported when it failed.
class Reporter {
 public:
  // A call counts as good when its HRESULT succeeds and its error code is 0, so a success with a
  // code set is reported as well. E_NOTIMPL gets its own wording, without the code.
  bool Ok(const char* call, HRESULT hr, DWORD error) {
    // The message below starts with a newline so that it does not run into a progress line still
    // on the terminal.
    if (SUCCEEDED(hr) && error == 0) return true;
    if (hr == E_NOTIMPL)
      std::fprintf(stderr, "\nfenro-scan: %s is not available in this scanner library (HRESULT 0x%08X)\n", call,
                   static_cast<unsigned>(hr));
    else
      std::fprintf(stderr, "\nfenro-scan: %s failed: error %u %s (HRESULT 0x%08X)\n", call,
                   static_cast<unsigned>(error), ErrorText(error), static_cast<unsigned>(hr));
    return false;
  }
};

struct SideFormat {
  const char* magic;  // P4, P5, P6 or nullptr for JPEG
  const char* ext;
  // Goes into the PNM header, except that 1 marks a PBM, which has no such field. It is 0 and
  // unused for JPEG.
  unsigned maxval;
  bool wide;  // 16-bit samples, sent little-endian
};

// The buffer layout tells the two kinds of line art apart: 1200 pixels in 150 bytes are packed
// bits and become PBM, while 1200 pixels in 1200 bytes are grey samples and become PGM.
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

// JPEG data is written unchanged. Raw data first loses an incomplete last line and has wide
// samples swapped, both in the caller's vector, so the caller must not rely on its contents
// afterwards.
bool WriteSide(const std::string& path, const SideFormat& f, const BUFFER_INFO& info, std::vector<BYTE>& data) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "\nfenro-scan: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = true;
  if (f.magic != nullptr) {
    const uint64_t bpl = info.dwBytesPerLine;
    // The height comes from the data received, not from the area asked for. With 3600 bytes a
    // line, 7300 bytes make 2 lines and the remaining 100 are dropped.
    const uint64_t lines = bpl == 0 ? 0 : data.size() / bpl;
    if (bpl != 0 && data.size() % bpl != 0)
      std::fprintf(stderr, "\nfenro-scan: %s: %llu bytes past the last whole line dropped\n", path.c_str(),
                   static_cast<unsigned long long>(data.size() % bpl));
    data.resize(static_cast<size_t>(lines * bpl));
    // PNM wants the high byte first, so the bytes 34 12 become 12 34.
    if (f.wide)
      for (size_t i = 0; i + 1 < data.size(); i += 2) std::swap(data[i], data[i + 1]);
    if (f.maxval == 1)
      ok = std::fprintf(out, "%s\n%u %llu\n", f.magic, static_cast<unsigned>(info.dwPixelWidth),
                        static_cast<unsigned long long>(lines)) > 0;
    else
      ok = std::fprintf(out, "%s\n%u %llu\n%u\n", f.magic, static_cast<unsigned>(info.dwPixelWidth),
                        static_cast<unsigned long long>(lines), f.maxval) > 0;
  }
  // The size check avoids handing fwrite a null pointer for a page without data, and a length of 0
  // would be no error.
  if (ok && !data.empty()) ok = std::fwrite(data.data(), 1, data.size(), out) == data.size();
  // Buffered bytes may reach the disk only at this point, so a full disk can show up here after
  // each fwrite has succeeded.
  if (std::fclose(out) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "\nfenro-scan: writing %s failed\n", path.c_str());
  return ok;
}

// Counts finished pages and reports on standard error. The running line is for terminals; the line
// for each file and the final sum also appear in a redirected log, and --quiet silences all three.
class Progress {
 public:
  explicit Progress(bool quiet) : m_quiet(quiet), m_tty(isatty(STDERR_FILENO) == 1) {}
  void Update(unsigned sheet, const char* side, uint64_t bytes) {
    if (m_quiet || !m_tty) return;
    // The carriage return makes each update overwrite the last one. m_total holds finished pages,
    // so the current page's bytes are added for display.
    std::fprintf(stderr, "\rsheet %u %s: %llu bytes, %u pages and %llu bytes in all   ", sheet, side,
                 static_cast<unsigned long long>(bytes), m_pages, static_cast<unsigned long long>(m_total + bytes));
    std::fflush(stderr);
  }
  // The counters change before the quiet check. On a terminal the running line is blanked with 78
  // spaces first.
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

int Scan(const Options& o) {
  // mkdir makes the last folder of the path, so its parent must exist. A folder that is already
  // there is fine.
  if (::mkdir(o.output.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "fenro-scan: cannot make %s: %s\n", o.output.c_str(), std::strerror(errno));
    return 1;
  }
  IScanner* scanner = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_SCANIF, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                reinterpret_cast<void**>(&scanner));
  if (FAILED(hr) || scanner == nullptr) {
    std::fprintf(stderr,
                 "fenro-scan: the scanner object cannot be created (HRESULT 0x%08X); is the library "
                 "registered (fenro-scan --register PATH)?\n",
                 static_cast<unsigned>(hr));
    return 1;
  }
  IADF2* feeder = nullptr;
  ICompression* compression = nullptr;
  Reporter r;
  Progress progress(o.quiet);
  DWORD err = 0, session = 0;
  // open and locked record how far the setup got and decide which undo calls run at the end.
  bool ok = false, open = false, locked = false;
  std::vector<WCHAR> name = Wide(o.device);
  // A loop that runs once, so that break jumps from a failed step to the cleanup.
  do {
    if (FAILED(scanner->QueryInterface(IID_IADF2, reinterpret_cast<void**>(&feeder))) ||
        FAILED(scanner->QueryInterface(IID_ICompression, reinterpret_cast<void**>(&compression)))) {
      std::fprintf(stderr, "fenro-scan: the scanner object lacks the feeder or compression interface\n");
      break;
    }
    hr = scanner->OpenScannerSession(name.data(), 0, &session, &err);
    if (!r.Ok("OpenScannerSession", hr, err)) break;
    open = true;
    hr = scanner->LockScanner(session, 1, 20000, &err);
    if (!r.Ok("LockScanner", hr, err)) break;
    locked = true;
    hr = scanner->InitializeScanner(session, &err);
    if (!r.Ok("InitializeScanner", hr, err)) break;
    // The type follows --jpeg alone: 4 with it, 1 for raw data. The quality level is set just
    // below, only in the JPEG case.
    hr = compression->SetCompressionType(session, o.jpeg != 0 ? 4 : 1, &err);
    if (!r.Ok("SetCompressionType", hr, err)) break;
    if (o.jpeg != 0) {
      hr = compression->SetCompressionOption(session, 1, o.jpeg, &err);
      if (!r.Ok("SetCompressionOption", hr, err)) break;
    }
    // Every sheet: one job that feeds the stack. A count: one job a sheet, so that the
    // scanner feeds no sheet past it.
    const DWORD adf = (o.duplex ? K_ADF_DUPLEX : 0) | (o.sheets == 0 ? K_ADF_MULTIPAGE_FLOW : K_ADF_SINGLEPAGE_FLOW);
    hr = feeder->SetADFOptions(session, adf, &err);
    if (!r.Ok("SetADFOptions", hr, err)) break;
    // Value-initialised, so fields not set below are zero.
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
    BUFFER_INFO info{};
    // Must follow the filling of p, since the layout is asked for these parameters. Format and
    // read size both rest on the answer.
    hr = scanner->GetBufferInfo(session, &p, &info, &err);
    if (!r.Ok("GetBufferInfo", hr, err)) break;
    const SideFormat format = FormatOf(o, info);
    // Reads of about 64 lines.
    const uint64_t chunk64 = static_cast<uint64_t>(info.dwBytesPerLine) * 64;
    // Kept between 64 KiB and 16 MiB: lines of 7650 bytes give 489600, lines of 100 bytes would
    // give 6400 and are raised to 65536, and lines over 262144 bytes hit the upper limit.
    const DWORD chunk = static_cast<DWORD>(chunk64 < 65536 ? 65536 : (chunk64 > (16u << 20) ? (16u << 20) : chunk64));
    std::vector<BYTE> buffer(chunk);
    bool failed = false;
    // Each start serves one page: in duplex the front and then the back of each sheet.
    const unsigned sidesPerSheet = o.duplex ? 2 : 1;
    const char* sides[] = {"front", "back"};
    // Counts sides, not sheets. With --duplex --sheets 2 it runs from 0 to 3, and page 3 is the
    // back of sheet 2. With no count the loop goes on until the feeder is empty or something
    // fails.
    for (unsigned page = 0; !failed && (o.sheets == 0 || page < o.sheets * sidesPerSheet); ++page) {
      const unsigned sheet = page / sidesPerSheet + 1;
      const char* side = sides[page % sidesPerSheet];
      hr = scanner->StartScan(session, &err);
      // Tested before r.Ok, which would print it as an error. Running out of sheets still counts
      // as success, even before the first page, where a note explains why there are no files.
      if (FAILED(hr) && err == kErrAdfEmpty) {
        if (page == 0 && !o.quiet) std::fprintf(stderr, "the feeder is empty\n");
        break;
      }
      if (!r.Ok("StartScan", hr, err)) {
        failed = true;
        break;
      }
      std::vector<BYTE> data;
      for (;;) {
        // Looked at before each read, so a signal takes effect once the current read has returned.
        if (g_interrupted) {
          std::fprintf(stderr, "\nfenro-scan: interrupted\n");
          failed = true;
          break;
        }
        DWORD got = 0;
        hr = scanner->ReadScanEx(session, buffer.data(), chunk, &got, &err);
        // Keeps the insert below within the buffer whatever count comes back.
        if (got > chunk) got = chunk;
        // Arrives with a succeeding HRESULT, so the failure test below would miss it and the loop
        // would read on.
        if (SUCCEEDED(hr) && err == kErrCancel) {
          std::fprintf(stderr, "\nfenro-scan: cancelled at the scanner\n");
          failed = true;
          break;
        }
        if (FAILED(hr) && err != kErrEndOfPage) {
          // Called for its message; the result is already known to be a failure.
          r.Ok("ReadScanEx", hr, err);
          failed = true;
          break;
        }
        // Comes before the end-of-page test because the read that reports the end may still carry
        // the last bytes of the page.
        data.insert(data.end(), buffer.begin(), buffer.begin() + got);
        progress.Update(sheet, side, data.size());
        if (FAILED(hr)) break;  // the end of the page
      }
      if (!failed) {
        // Holds just the part after the prefix, such as -001-front.ppm. The prefix has no length
        // limit, so it is joined as a string.
        char file[64];
        std::snprintf(file, sizeof file, "-%03u-%s.%s", sheet, side, format.ext);
        const std::string path = o.output + "/" + o.prefix + file;
        // Taken before WriteSide, which may shorten data. It counts the bytes received, without
        // the PNM header.
        const uint64_t bytes = data.size();
        if (WriteSide(path, format, info, data))
          progress.Written(path, bytes);
        else
          failed = true;
      }
      // Runs after a failed page too, to end the scan that StartScan began. Its own error is
      // reported just when nothing failed earlier, so the first cause stands alone.
      hr = scanner->StopScan(session, &err);
      if (!failed && !r.Ok("StopScan", hr, err)) failed = true;
    }
    if (failed) break;
    progress.Done();
    ok = true;
  } while (false);
  // Undoes the setup in reverse: lock, session, then the interface pointers. The results are
  // ignored because the exit status is already settled.
  if (locked) scanner->UnlockScanner(session, &err);
  if (open) scanner->CloseScannerSession(session, &err);
  if (compression != nullptr) compression->Release();
  if (feeder != nullptr) feeder->Release();
  scanner->Release();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  // Registration needs neither the signal handlers nor COM, so it returns before they are set up.
  if (!o.registerPath.empty()) return Register(o.registerPath);
  // The zeroed structure leaves SA_RESTART off, so a signal can interrupt a blocking system call
  // instead of having it restarted.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "fenro-scan: COM cannot be initialised\n");
    return 1;
  }
  const int rc = Scan(o);
  // Scan has released its interface pointers by now, which COM requires before it is shut down.
  CoUninitialize();
  return rc;
}
