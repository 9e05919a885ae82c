// fenro-scanner-sim: serves a simulated scanner as a device file until told to stop.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

#include "simulator/device.h"
#include "simulator/device_dir.h"
#include "simulator/server.h"

namespace {

using fenro::sim::Fault;
using fenro::sim::FaultKind;

// Prints to the stream it is given; main passes stdout for --help and then exits with 0. The
// daemon test looks up each option as two spaces, its name and one space, so an entry that loses
// that layout fails the test.
void Usage(FILE* out) {
  // The text is itself the format string, so a literal percent sign added to it has to be written
  // twice.
  std::fprintf(out,
               "usage: fenro-scanner-sim [options]\n"
               "Serves a simulated scanner in the device folder until SIGTERM or SIGINT.\n"
               "\n"
               "  --device NAME        device to serve (usbscanN; default usbscan0)\n"
               "  --dir DIR            device folder (default: FENRO_DEVICE_DIR, else\n"
               "                       $XDG_RUNTIME_DIR/fenro, else /tmp/fenro-<uid>)\n"
               "  --vid HEX            vendor identifier of the descriptor\n"
               "  --pid HEX            product identifier of the descriptor\n"
               "  --condition HEX      device code the status inquiry reports\n"
               "  --nvram FILE         keep the NVRAM in FILE as well: a 4800-byte memory image\n"
               "                       is loaded, an absent or empty file starts empty; any\n"
               "                       other file is refused and left as it is\n"
               "  --button-at MS:CODE  a button press MS milliseconds after the start: the\n"
               "                       interrupt packet {CODE, 0}, CODE in hex (repeatable)\n"
               "\n"
               "Paper in the feeder (none unless one of these is given):\n"
               "  --sheets N           N sheets, each side a printed page: lines of text, a\n"
               "                       photograph on the front, a margin\n"
               "  --page FILE          a side from a binary PNM: P4, or P5 or P6 at 8 or 16 bits,\n"
               "                       up to 5376 by 20400 pixels (8.96 by 34 inches at 600 dpi);\n"
               "                       the files give the front, then the back, of each sheet in\n"
               "                       turn (repeatable; a last front alone gets a white back);\n"
               "                       its bytes are sent as they are, so a scan in the file's\n"
               "                       mode and size gives the file back\n"
               "\n"
               "Feeder faults, at the Nth sheet fed since the start (N from 1; one of them):\n"
               "  --jam-at N           the sheet jams part-way through (device code 0x103)\n"
               "  --multi-feed-at N    two sheets are fed at once (0x10E)\n"
               "  --cover-open-at N    the cover opens while the sheet is scanned (0x101)\n"
               "  --pick-fail-at N     the sheet cannot be picked (0x102)\n"
               "  --empty-after N      the feeder runs dry after N sheets: the next one is not\n"
               "                       there (0x108)\n"
               "The sheets not yet fed stay in the feeder for the next scan, as does one that\n"
               "could not be picked.\n"
               "\n"
               "How the image comes:\n"
               "  --interleave KIND    duplex lines: abab (default) or baba per line, or whole\n"
               "                       blocks of one side, alla (front first) or allb\n"
               "  --block-lines N      lines of a side per block, 1 to 255 (default 32)\n"
               "  --skip-lines N       front lines sent above the page for the host to drop\n"
               "  --stall-after-blocks N  the device stops sending after N blocks of a job\n"
               "  --abort-silent       no status record after an abort\n"
               "  --nvram-busy N       each NVRAM transfer leaves the firmware busy for N status\n"
               "                       inquiries\n"
               "\n"
               "Link faults, at a request REQ: N, the Nth command packet since the start, or\n"
               "N/OPCODE, the Nth one with that operation and code (4 hex digits, e.g. 1405 the\n"
               "start, 2804 the image read):\n"
               "  --no-reply-at REQ    the command is taken but never answered\n"
               "  --late-reply-at REQ,MS   its reply comes MS milliseconds late\n"
               "  --short-reply-at REQ,BYTES  its reply is cut to BYTES (0 to 15) bytes\n"
               "  --error-at REQ,HEX   its reply carries device code HEX, and no data phase follows\n"
               "  --stale-reply-at REQ its reply, and its data phase, come only once the host\n"
               "                       gave up waiting for them: to its next read, in place of\n"
               "                       the next command's reply\n"
               "  --stale-error-at REQ,HEX  so, and that stale reply carries device code HEX\n"
               "  --stale-data-at REQ  its reply comes; its data phase only once the host gave up\n"
               "                       on it\n"
               "  --reply-delay MS     every reply becomes readable MS milliseconds late\n"
               "  --no-reply           the device answers no command\n"
               "  --stall-in           bulk reads never complete\n"
               "\n"
               "What the simulated scanner cannot do: a side wider than 5376 pixels or longer\n"
               "than 20400 lines (its bed by its long page at 600 dpi, at any resolution) is\n"
               "refused with device code 0x201; hardware JPEG only in 8-bit grey and 24-bit\n"
               "colour; a --page image is not scaled to the resolution: its pixels are sent as\n"
               "they are.\n"
               "\n"
               "  --quiet              print nothing but errors\n"
               "  --help               this text\n"
               "  --version            the version\n");
}

// Ends the process with status 2 and a single line on stderr, which the daemon test checks down to
// the count of newlines, so `why` must not contain one. As it never returns, callers go on after
// it as if the value were good. std::exit does not unwind main, so the destructors of its locals
// do not run.
[[noreturn]] void Refuse(const std::string& why) {
  std::fprintf(stderr, "fenro-scanner-sim: %s (fenro-scanner-sim --help lists the options)\n", why.c_str());
  std::exit(2);
}

// Takes the string as a number only if all of it is one and it is at most `max`; there is no lower
// limit, so callers that cannot use 0 refuse it themselves. On failure `*out` keeps its old value.
bool ParseNumber(const std::string& s, int base, unsigned long max, unsigned long* out) {
  // strtoul would skip leading white space and take a sign, turning "-1" into a huge unsigned
  // value, so these are turned away before it runs.
  if (s.empty() || s[0] == '-' || s[0] == '+' || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success; a value left by an earlier
  // call would look like an overflow here.
  errno = 0;
  const unsigned long v = std::strtoul(s.c_str(), &end, base);
  // Four ways to fail: overflow, no digits at all, something left after the digits ("2x" stops at
  // the x), and a value above the caller's limit.
  if (errno != 0 || end == s.c_str() || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// "MS:CODE": milliseconds from the start (decimal) and the packet's first byte (hex).
bool ParseButton(const std::string& s, fenro::sim::ButtonPresses::Press* out) {
  // Splits at the first colon: "300:1" gives 300 ms and the packet {0x01, 0}. A second colon would
  // end up in the code half and fail there as trailing text.
  const size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  unsigned long at = 0, code = 0;
  // The time may be up to one hour. The code has to fit a byte: "10:100" fails since 0x100 is
  // above 0xFF, and "10:" fails on the empty half.
  if (!ParseNumber(s.substr(0, colon), 10, 3600000, &at) || !ParseNumber(s.substr(colon + 1), 16, 0xFF, &code))
    return false;
  out->at = std::chrono::milliseconds(at);
  out->packet = {static_cast<uint8_t>(code), 0};
  return true;
}

// The faults at one request: the option, the fault, and the value after the request (base 0:
// none).
struct RequestFault {
  const char* option;
  FaultKind kind;
  int base;
  unsigned long max;
  const char* form;
};
// --stale-reply-at and --stale-error-at share a fault kind and differ in the value: the first
// takes none and leaves it 0, the second carries a device code. A new row here is picked up by
// main without another branch, but its help text has to be added by hand.
constexpr RequestFault kRequestFaults[] = {
    {"--no-reply-at", FaultKind::kNoReply, 0, 0, "N or N/OPCODE"},
    {"--late-reply-at", FaultKind::kDelayReply, 10, 600000, "N or N/OPCODE, then ,MS up to 600000"},
    {"--short-reply-at", FaultKind::kShortReply, 10, 15, "N or N/OPCODE, then ,BYTES of 0 to 15"},
    {"--error-at", FaultKind::kDeviceError, 16, 0xFFFFFFFF, "N or N/OPCODE, then ,HEX a device code"},
    {"--stale-reply-at", FaultKind::kStaleReply, 0, 0, "N or N/OPCODE"},
    {"--stale-error-at", FaultKind::kStaleReply, 16, 0xFFFFFFFF, "N or N/OPCODE, then ,HEX a device code"},
    {"--stale-data-at", FaultKind::kStaleData, 0, 0, "N or N/OPCODE"},
};

// Returns a pointer into the constant table, valid for the whole run, or nullptr, which lets
// main's chain of options go on to the next test.
const RequestFault* FindRequestFault(const std::string& option) {
  for (const RequestFault& f : kRequestFaults)
    if (option == f.option) return &f;
  return nullptr;
}

// REQ ("N" or "N/OPCODE"), then, when the fault takes one, ",VALUE": the fault for that
// request alone.
bool ParseRequestFault(const std::string& s, const RequestFault& rf, Fault* out) {
  std::string req = s;
  unsigned long value = 0;
  // Without a value the comma stays in `req`, so "1,5" given to --stale-reply-at fails below when
  // N is parsed.
  if (rf.base != 0) {
    const size_t comma = s.find(',');
    if (comma == std::string::npos || !ParseNumber(s.substr(comma + 1), rf.base, rf.max, &value)) return false;
    req = s.substr(0, comma);
  }
  // The 1 makes the fault apply to a single request; the options for the whole run, such as
  // --no-reply, pass 0 in that place. With op and code left empty the fault matches any command
  // packet.
  Fault f{rf.kind, static_cast<uint32_t>(value), 1, {}, {}};
  const size_t slash = req.find('/');
  unsigned long n = 0, opcode = 0;
  // With no slash, substr(0, npos) yields the whole string. N counts from 1, and 0 has to be
  // refused here because the n - 1 below would wrap round to the largest 32-bit number.
  if (!ParseNumber(req.substr(0, slash), 10, 1000000000, &n) || n == 0) return false;
  if (slash != std::string::npos) {
    const std::string hex = req.substr(slash + 1);
    // Exactly four digits are wanted, so that the split into two bytes is plain: both "2/14" and
    // "2/14050" are refused.
    if (hex.size() != 4 || !ParseNumber(hex, 16, 0xFFFF, &opcode)) return false;
    // The high byte is the operation and the low byte the code: 2804 becomes 0x28 and 0x04.
    f.op = static_cast<uint8_t>(opcode >> 8);
    f.code = static_cast<uint8_t>(opcode & 0xFF);
  }
  f.skip = static_cast<uint32_t>(n - 1);
  *out = f;
  return true;
}

// The sheets of the --page files: front, back, front, back ...
std::vector<fenro::sim::Sheet> PageSheets(const std::vector<std::string>& files) {
  std::vector<fenro::sim::Sheet> sheets;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string why;
    auto page = fenro::sim::OpenPnm(files[i], &why);
    if (!page) Refuse("--page " + files[i] + ": " + why);
    auto image = std::make_shared<const fenro::sim::PageImage>(std::move(*page));
    if (i % 2 == 0) {
      fenro::sim::Sheet s;
      // Taken before the push, so the seeds run 1, 2, 3 with the sheets, as they do for --sheets.
      s.seed = static_cast<uint32_t>(sheets.size() + 1);
      s.front = std::move(image);
      s.back = std::make_shared<const fenro::sim::PageImage>();  // white until a file gives it
      sheets.push_back(std::move(s));
    } else {
      // An odd index follows an even one that pushed a sheet, so back() has a sheet to refer to;
      // the white side set there is replaced.
      sheets.back().back = std::move(image);
    }
  }
  return sheets;
}

}  // namespace

// Gathers all options first, then configures the device, blocks the signals, starts the server and
// waits. The exit status is 0 after --help, --version or a stop by signal, 1 when the server
// cannot start, and 2 for anything turned down by Refuse.
int main(int argc, char** argv) {
  std::string name = "usbscan0", dir;
  bool quiet = false;
  std::vector<fenro::sim::ButtonPresses::Press> presses;
  // Optional, so that "--sheets 0" counts as given: it still clashes with --page and loads an
  // empty list of sheets.
  std::optional<unsigned long> sheetCount;
  std::vector<std::string> pages;
  std::optional<std::string> nvramFile;
  struct FeederFault {
    const char* option;
    uint32_t code;
    uint32_t afterBlocks;  // blocks of the sheet sent before the fault
    bool next;             // at the sheet after the Nth
  };
  // A fault after 0 blocks comes before any image of its sheet, as fits a sheet that was never
  // picked or is not there; the others strike once part of the page has been sent.
  static const FeederFault kFeederFaults[] = {
      {"--jam-at", fenro::sim::kCodeJam, 2, false},
      {"--multi-feed-at", fenro::sim::kCodeMultiFeed, 1, false},
      {"--cover-open-at", fenro::sim::kCodeCoverOpen, 2, false},
      {"--pick-fail-at", fenro::sim::kCodePickFailed, 0, false},
      {"--empty-after", fenro::sim::kCodeNoPaper, 0, true},
  };
  const FeederFault* feederFault = nullptr;
  unsigned long feederSheet = 0;
  // Declared ahead of the server and the button presses, which are both given this device, so it
  // is destroyed after them.
  fenro::sim::ScannerDevice device;
  // Local copies of the device's own defaults. Options change the copies, which go back through
  // SetOptions, SetDescriptor and SetState after the loop, so whatever is not mentioned on the
  // command line keeps its default.
  fenro::sim::StreamOptions streamOptions = device.Stream().Options();
  fenro::sim::Descriptor desc = device.GetDescriptor();
  fenro::sim::DeviceState state = device.State();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves `i` past it, so the loop does not read it as an option. It
    // must be called once per option; the text is taken as it is, even when it begins with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Refuse(a + " needs a value");
      return argv[++i];
    };
    // Reads the value through value(), so it too uses up an argument. `what` is the wording of the
    // refusal, and the limit given as `max` is what makes the narrowing casts at the calls lose
    // nothing.
    auto number = [&](int base, unsigned long max, const char* what) {
      const std::string v = value();
      unsigned long n = 0;
      if (!ParseNumber(v, base, max, &n)) Refuse(a + " takes " + what + ", not '" + v + "'");
      return n;
    };
    // Looked up before the chain but tested late in it; none of the names in this table appears in
    // another branch, so the position makes no difference.
    const FeederFault* ff = nullptr;
    for (const FeederFault& f : kFeederFaults)
      if (a == f.option) ff = &f;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("fenro-scanner-sim %s\n", FENRO_VERSION);
      return 0;
    } else if (a == "--device") {
      name = value();
      if (!fenro::sim::IsDeviceName(name)) Refuse("not a device name: " + name + " (usbscanN)");
    } else if (a == "--dir") {
      dir = value();
    } else if (a == "--vid") {
      desc.vendorId = static_cast<uint16_t>(number(16, 0xFFFF, "a hex value up to FFFF"));
    } else if (a == "--pid") {
      desc.productId = static_cast<uint16_t>(number(16, 0xFFFF, "a hex value up to FFFF"));
    } else if (a == "--reply-delay") {
      // The 0 after the value keeps the fault on for all replies, where a fault bound to one
      // request has a 1. Unlike the stream options, faults go to the device at once, in the order
      // they are given.
      device.AddFault({FaultKind::kDelayReply, static_cast<uint32_t>(number(10, 600000, "milliseconds up to 600000")),
                       0, {}, {}});
    } else if (a == "--no-reply") {
      device.AddFault({FaultKind::kNoReply, 0, 0, {}, {}});
    } else if (a == "--stall-in") {
      device.AddFault({FaultKind::kStallIn, 0, 0, {}, {}});
    } else if (const RequestFault* rf = FindRequestFault(a)) {
      // Fetched before parsing because the message on failure quotes it.
      const std::string v = value();
      Fault f{rf->kind, 0, 1, {}, {}};
      if (!ParseRequestFault(v, *rf, &f)) Refuse(a + " takes " + rf->form + ", not '" + v + "'");
      device.AddFault(f);
    } else if (a == "--interleave") {
      const std::string v = value();
      const char* kinds[] = {"alla", "abab", "baba", "allb"};  // in the order of the wire's values
      bool found = false;
      // The index is the value stored: abab is 1 and baba is 2. Reordering the names would change
      // what is sent.
      for (uint8_t k = 0; k < 4; ++k)
        if (v == kinds[k]) {
          streamOptions.interleave = k;
          found = true;
        }
      if (!found) Refuse("--interleave takes abab, baba, alla or allb, not '" + v + "'");
    } else if (a == "--block-lines") {
      streamOptions.blockLines = static_cast<uint32_t>(number(10, 255, "a line count of 1 to 255"));
      // number() checks the upper limit alone, so a zero gets through it and is refused here.
      if (streamOptions.blockLines == 0) Refuse("--block-lines takes a line count of 1 to 255, not '0'");
    } else if (a == "--skip-lines") {
      streamOptions.skipLines = static_cast<uint16_t>(number(10, 1000, "a line count up to 1000"));
    } else if (a == "--stall-after-blocks") {
      streamOptions.stallAfterBlocks = static_cast<uint32_t>(number(10, 100000000, "a block count"));
    } else if (a == "--abort-silent") {
      streamOptions.abortSilent = true;
    } else if (a == "--nvram-busy") {
      device.LampAndNvram().SetBusyPollsAfterAccess(static_cast<uint32_t>(number(10, 1000, "a count up to 1000")));
    } else if (a == "--condition") {
      state.condition = static_cast<uint32_t>(number(16, 0xFFFFFFFFul, "a hex device code"));
    } else if (a == "--nvram") {
      nvramFile = value();
    } else if (a == "--sheets") {
      sheetCount = number(10, 100000, "a sheet count up to 100000");
    } else if (a == "--page") {
      pages.push_back(value());
    } else if (ff != nullptr) {
      // Tests for any earlier feeder fault, so the same option given twice is refused as well as
      // two different ones.
      if (feederFault != nullptr) Refuse(a + ": only one feeder fault at a time (" + feederFault->option + " given)");
      feederFault = ff;
      feederSheet = number(10, 100000, ff->next ? "a sheet count up to 100000" : "a sheet number of 1 to 100000");
      // --empty-after 0 is allowed and means that the very first sheet is missing; the other
      // faults name a sheet, and those count from 1.
      if (feederSheet == 0 && !ff->next) Refuse(a + " takes a sheet number of 1 to 100000, not '0'");
    } else if (a == "--button-at") {
      fenro::sim::ButtonPresses::Press press;
      const std::string v = value();
      if (!ParseButton(v, &press)) Refuse("--button-at takes MS:CODE (CODE a hex byte), not '" + v + "'");
      presses.push_back(press);
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      Refuse("unknown option: " + a);
    }
  }
  // Can be checked only after the loop, since the two options may come in either order. It comes
  // before any page file is opened.
  if (sheetCount && !pages.empty()) Refuse("--sheets and --page do not go together: the files give the sheets");
  // The file is taken only once every option is known to be good.
  if (nvramFile) {
    std::string why;
    if (!device.LampAndNvram().UseFile(*nvramFile, &why)) Refuse("--nvram " + *nvramFile + ": " + why);
  }
  device.SetDescriptor(desc);
  device.SetState(state);
  if (!pages.empty()) {
    device.Stream().LoadSheets(PageSheets(pages));
  } else if (sheetCount) {
    std::vector<fenro::sim::Sheet> sheets(*sheetCount);
    // Seeds start at 1 and differ from sheet to sheet. `document` is set for these generated
    // sheets alone; those from files carry their own images.
    for (unsigned long k = 0; k < *sheetCount; ++k) {
      sheets[k].seed = static_cast<uint32_t>(k + 1);
      sheets[k].document = true;
    }
    device.Stream().LoadSheets(std::move(sheets));
  }
  // A daemon serves jobs of any length: it keeps nothing of the pages it sent.
  streamOptions.keepJpegFiles = false;
  if (feederFault != nullptr) {
    // --empty-after 3 means three good sheets, so the fault falls on the fourth; --jam-at 3 falls
    // on the third itself.
    streamOptions.faultAtFed = static_cast<uint32_t>(feederFault->next ? feederSheet + 1 : feederSheet);
    streamOptions.faultAfterBlocks = feederFault->afterBlocks;
    streamOptions.faultCode = feederFault->code;
  }
  device.Stream().SetOptions(streamOptions);

  // The signals are taken by sigwait below, never by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Has to come before the server starts: threads created later inherit this mask, and sigwait
  // needs the signals blocked. One that arrives during the start stays pending and is picked up by
  // sigwait, instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fenro::sim::Server server(device);
  std::string error;
  if (!server.Start(name, dir, &error)) {
    std::fprintf(stderr, "fenro-scanner-sim: %s\n", error.c_str());
    return 1;
  }
  if (!quiet) {
    std::printf("fenro-scanner-sim: serving %s at %s\n", name.c_str(), server.SocketPath().c_str());
    // Into a pipe or file stdout is fully buffered, and the program now sleeps until a signal;
    // without the flush a reader would not see this line until the end.
    std::fflush(stdout);
  }
  // Timed presses count from the moment the device is served.
  std::unique_ptr<fenro::sim::ButtonPresses> buttons;
  if (!presses.empty()) buttons = std::make_unique<fenro::sim::ButtonPresses>(device, std::move(presses));
  int sig = 0;
  // The main thread sleeps here for the whole time of service; `sig` tells the last message which
  // of the two signals came.
  sigwait(&stop, &sig);
  // Undone in the reverse order of the start: the timed presses end first, then the server. With
  // no presses the pointer is null and reset does nothing.
  buttons.reset();
  server.Stop();
  if (!quiet) std::printf("fenro-scanner-sim: stopped (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
