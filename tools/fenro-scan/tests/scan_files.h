// What the tests of fenro-scan read back from the files it wrote: whole files, the names in a
// folder, PNM pages and JPEG pages decoded by libjpeg (with its warnings counted) and their
// restart markers.
#pragma once

#include <dirent.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/fenro_test.h"

namespace scan_files {

using fenro_test::Slurp;

inline bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// The files of a folder, hidden ones included, sorted.
inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Names one after the other, for a failure message.
inline std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + " ";
  return s;
}

struct Pnm {
  std::string magic;
  unsigned width = 0, height = 0, maxval = 0;
  std::string data;
};

inline bool ParsePnm(const std::string& file, Pnm* p) {
  std::istringstream in(file);
  in >> p->magic >> p->width >> p->height;
  if (p->magic != "P4") in >> p->maxval;
  if (!in || in.get() != '\n') return false;
  p->data = file.substr(static_cast<size_t>(in.tellg()));
  return true;
}

// A JPEG file decoded: width, height, components, samples and libjpeg's warnings.
struct Decoded {
  unsigned width = 0, height = 0, components = 0;
  long warnings = 0;
  std::vector<unsigned char> pixels;
};

inline bool DecodeJpeg(const std::string& file, Decoded* d) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jerr.error_exit = [](j_common_ptr c) { throw static_cast<int>(c->err->msg_code); };
  bool ok = true;
  try {
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(file.data()), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    d->width = cinfo.output_width;
    d->height = cinfo.output_height;
    d->components = static_cast<unsigned>(cinfo.output_components);
    d->pixels.resize(size_t(d->width) * d->height * d->components);
    while (cinfo.output_scanline < cinfo.output_height) {
      unsigned char* row = d->pixels.data() + size_t(cinfo.output_scanline) * d->width * d->components;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
  } catch (int) {
    ok = false;
  }
  d->warnings = jerr.num_warnings;
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

// The restart markers of a JPEG file's scan, in order (0 to 7 each).
inline std::vector<int> RestartMarkers(const std::string& f) {
  std::vector<int> out;
  size_t p = f.find("\xFF\xDA");
  if (p == std::string::npos || p + 4 > f.size()) return out;
  p += 2 + ((static_cast<unsigned char>(f[p + 2]) << 8) | static_cast<unsigned char>(f[p + 3]));
  for (; p + 1 < f.size(); ++p) {
    const unsigned char a = static_cast<unsigned char>(f[p]), b = static_cast<unsigned char>(f[p + 1]);
    if (a == 0xFF && b >= 0xD0 && b <= 0xD7) out.push_back(b - 0xD0);
  }
  return out;
}

}  // namespace scan_files
