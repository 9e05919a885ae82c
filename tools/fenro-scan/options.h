// fenro-scan's command line: the options, their checks and the help text.
#pragma once

#include <cstddef>
#include <string>

#include "scanner_interface/scanif_interfaces.h"

namespace fenro_scan {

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
  bool registerLibrary = false;  // --register: the library at registerPath, else the installed one
  std::string registerPath;
  bool list = false;
};

// Exit statuses, as the help gives them; a signal gives 128 + its number.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoSheet = 3;

// The longest name part after the prefix: "-" + the largest sheet number + "-front.jpg".
constexpr size_t kNameTail = sizeof("-9999999-front.jpg") - 1;
constexpr unsigned kMaxSheetNumber = 9999999;

// The options of the command line; --help, --version and a bad option end the process.
Options ParseOptions(int argc, char** argv);

// A bad option, said with a pointer to the help; ends the process with kExitUsage.
[[noreturn]] void BadOption(const std::string& what);
// The same words, for a bad option found once the scanner is open (the caller ends the session).
void SayBadOption(const std::string& what);

// What in the options the scanner cannot do by the capabilities it reports; empty when nothing.
std::string PastCapabilities(const Options& o, const SCANNER_CAPABILITIES& caps, DWORD longest);

// The options a refused call carried, as given: "--area L,T,W,H --resolution N --mode M".
std::string ScanSettings(const Options& o);

}  // namespace fenro_scan
