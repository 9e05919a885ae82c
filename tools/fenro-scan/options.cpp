#include "tools/fenro-scan/options.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace fenro_scan {
namespace {

const char kUsage[] =
    "usage: fenro-scan [options]   (--option VALUE or --option=VALUE)\n"
    "Scans the sheets in the scanner's feeder and writes each side to a file.\n"
    "\n"
    "  --device NAME        device to open: usbscanN, the name a scanner is served under\n"
    "                       (default usbscan0); \\\\.\\usbscanN too\n"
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
    "  -h, --help           this text\n"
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
    "named with its cause; 2 bad options, also a value the scanner refuses or an area past\n"
    "the largest page it takes (checked before a sheet is fed); 3 no sheet in the feeder;\n"
    "130 or 143 interrupted by SIGINT or SIGTERM.\n";

bool ParseUnsigned(const char* s, unsigned long max, unsigned long* out) {
  if (s == nullptr || *s == '\0' || *s == '-' || *s == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The device's full name from usbscanN or \\.\usbscanN (N of 1 to 3 digits, any case).
std::string DeviceName(const std::string& given) {
  static const char kPrefix[] = "\\\\.\\";
  const std::string name = given.rfind(kPrefix, 0) == 0 ? given.substr(sizeof kPrefix - 1) : given;
  const std::string digits = name.size() > 7 ? name.substr(7) : std::string();
  if (Lower(name.substr(0, 7)) != "usbscan" || digits.empty() || digits.size() > 3 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    BadOption("--device takes a device name usbscanN (\\\\.\\usbscanN too, quoted in a shell), not " + given +
              "; fenro-scan --list shows the devices");
  return kPrefix + name;
}

}  // namespace

void SayBadOption(const std::string& what) {
  std::fprintf(stderr, "fenro-scan: %s\n(fenro-scan --help lists the options)\n", what.c_str());
}

void BadOption(const std::string& what) {
  SayBadOption(what);
  std::exit(kExitUsage);
}

std::string PastCapabilities(const Options& o, const SCANNER_CAPABILITIES& caps, DWORD longest) {
  const uint64_t right = uint64_t{o.area[0]} + o.area[2], bottom = uint64_t{o.area[1]} + o.area[3];
  if (right > caps.dwMaximumWidth || bottom > longest) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "--area %u,%u,%u,%u reaches past the largest page the scanner takes, %u by %u (1/300 inch): "
                  "left + width at most %u, top + length at most %u",
                  static_cast<unsigned>(o.area[0]), static_cast<unsigned>(o.area[1]), static_cast<unsigned>(o.area[2]),
                  static_cast<unsigned>(o.area[3]), static_cast<unsigned>(caps.dwMaximumWidth),
                  static_cast<unsigned>(longest), static_cast<unsigned>(caps.dwMaximumWidth),
                  static_cast<unsigned>(longest));
    return text;
  }
  const unsigned most = std::min(caps.wMaximumXResolution, caps.wMaximumYResolution);
  if (o.resolution > most)
    return "--resolution " + std::to_string(o.resolution) + " is above the scanner's most, " + std::to_string(most);
  return {};
}

std::string ScanSettings(const Options& o) {
  const char* mode = o.mode == K_SCANMODE_BW          ? "lineart"
                     : o.mode == K_SCANMODE_GREYSCALE ? (o.bits == 16 ? "grey16" : "grey8")
                                                      : (o.bits == 16 ? "colour48" : "colour24");
  char text[160];
  std::snprintf(text, sizeof text, "--area %u,%u,%u,%u --resolution %u --mode %s", static_cast<unsigned>(o.area[0]),
                static_cast<unsigned>(o.area[1]), static_cast<unsigned>(o.area[2]), static_cast<unsigned>(o.area[3]),
                o.resolution, mode);
  return text;
}

Options ParseOptions(int argc, char** argv) {
  // Each long option's value is its index here, past the short options' characters.
  static const ::option kLong[] = {
      {"help", no_argument, nullptr, 0},          {"version", no_argument, nullptr, 0},
      {"device", required_argument, nullptr, 0},  {"output", required_argument, nullptr, 0},
      {"prefix", required_argument, nullptr, 0},  {"batch-start", required_argument, nullptr, 0},
      {"overwrite", no_argument, nullptr, 0},     {"resolution", required_argument, nullptr, 0},
      {"mode", required_argument, nullptr, 0},    {"area", required_argument, nullptr, 0},
      {"simplex", no_argument, nullptr, 0},       {"duplex", no_argument, nullptr, 0},
      {"sheets", required_argument, nullptr, 0},  {"jpeg", required_argument, nullptr, 0},
      {"quiet", no_argument, nullptr, 0},         {"register", optional_argument, nullptr, 0},
      {"list", no_argument, nullptr, 0},          {nullptr, 0, nullptr, 0},
  };
  static ::option table[sizeof kLong / sizeof kLong[0]];
  for (size_t k = 0; k < sizeof kLong / sizeof kLong[0]; ++k) {
    table[k] = kLong[k];
    if (kLong[k].name != nullptr) table[k].val = static_cast<int>(256 + k);
  }
  Options o;
  opterr = 0;
  // "+": options end at the first word that is none, so that no word is taken out of order.
  for (;;) {
    const int at = optind;
    const int c = getopt_long(argc, argv, "+:h", table, nullptr);
    if (c == -1) break;
    const char* given = at < argc ? argv[at] : "";
    if (c == '?') {
      // An unknown option, or a value given to one that takes none.
      const char* eq = std::strchr(given, '=');
      if (optopt >= 256 && eq != nullptr) BadOption(std::string(given, eq) + " takes no value");
      BadOption("unknown option " + (optopt > 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                                  : std::string(given)));
    }
    if (c == ':') BadOption("--" + std::string(kLong[optopt - 256].name) + " needs a value");
    const std::string a = c == 'h' ? std::string("-h") : "--" + std::string(kLong[c - 256].name);
    auto value = [&]() -> const char* { return optarg; };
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
      o.device = DeviceName(o.device);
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
      if (o.area[2] == 0 || o.area[3] == 0) BadOption("--area takes a width and a length above 0");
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
      // The path as the next word too, as "--register PATH".
      o.registerLibrary = true;
      if (optarg != nullptr)
        o.registerPath = optarg;
      else if (optind < argc && argv[optind][0] != '-')
        o.registerPath = argv[optind++];
      if (optarg != nullptr && o.registerPath.empty()) BadOption("--register= needs a path");
    } else if (a == "--list") {
      o.list = true;
    }
  }
  if (optind < argc) BadOption(std::string("unexpected word ") + argv[optind] + " (options begin with --)");
  if (o.jpeg != 0 && o.mode == K_SCANMODE_BW) BadOption("--jpeg is not for line art");
  if (o.jpeg != 0 && o.bits != 8) BadOption("--jpeg takes 8-bit modes only (grey8 or colour24)");
  return o;
}

}  // namespace fenro_scan
