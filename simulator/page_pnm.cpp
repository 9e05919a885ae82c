// Pages from binary PNM files.
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "simulator/image_stream.h"

namespace fenro::sim {

std::optional<PageImage> LoadPnm(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<PageImage> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail("cannot be read");
  std::string magic;
  f >> magic;
  if (magic != "P4" && magic != "P5" && magic != "P6") return fail("is not a binary PNM (P4, P5 or P6)");
  auto next = [&](uint32_t* v) {
    for (;;) {
      f >> std::ws;
      if (f.peek() == '#') {
        std::string skip;
        std::getline(f, skip);
        continue;
      }
      return static_cast<bool>(f >> *v);
    }
  };
  uint32_t w = 0, h = 0, maxv = 1;
  if (!next(&w) || !next(&h) || (magic != "P4" && !next(&maxv))) return fail("has a malformed header");
  if (w == 0 || h == 0 || w > 65535 || h > 65535) return fail("has a size outside 1 to 65535 pixels");
  if (maxv != 1 && maxv != 255 && maxv != 65535) return fail("is neither 8 nor 16 bits per sample");
  f.get();
  const uint32_t samples = w * (magic == "P6" ? 3 : 1);
  PageImage p;
  p.lineBytes = magic == "P4" ? (w + 7) / 8 : samples * (maxv == 65535 ? 2 : 1);
  p.lines = h;
  // The file must hold what its header claims before any of it is taken in.
  const size_t bytes = static_cast<size_t>(p.lineBytes) * h;
  const std::streamoff at = f.tellg();
  f.seekg(0, std::ios::end);
  const std::streamoff end = f.tellg();
  if (at < 0 || end < at || static_cast<uint64_t>(end - at) < bytes) return fail("is shorter than its header says");
  f.seekg(at);
  p.data.resize(bytes);
  if (!f.read(reinterpret_cast<char*>(p.data.data()), static_cast<std::streamsize>(p.data.size())))
    return fail("is shorter than its header says");
  if (maxv == 65535)  // the scanner's samples are little-endian
    for (size_t i = 0; i + 1 < p.data.size(); i += 2) std::swap(p.data[i], p.data[i + 1]);
  return p;
}

}  // namespace fenro::sim
