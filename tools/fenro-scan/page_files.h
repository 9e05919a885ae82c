// The page files: their names in the output folder, their format, and writing each whole or
// not at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/fenro-scan/options.h"

namespace fenro_scan {

struct SideFormat {
  const char* magic;  // P4, P5, P6 or nullptr for JPEG
  const char* ext;
  unsigned maxval;
  bool wide;  // 16-bit samples, sent little-endian
};

// The file format of the pages a scan with these options and this buffer gives.
SideFormat FormatOf(const Options& o, const BUFFER_INFO& info);

// Reads the process's umask; once, before any other thread runs.
void InitPageFiles();

// Everything that can be checked before a sheet is fed: the folder, that files can be made
// in it, and the sheet numbers. On success *first is the first sheet's number.
bool CheckOutput(const Options& o, unsigned* first);

// The path of a side's file: FOLDER/PREFIX-NNN-SIDE.EXT.
std::string PagePath(const Options& o, unsigned sheet, const char* side, const SideFormat& f);

// Removes the file of a page not yet whole; for a process that ends at once (async-signal-safe).
void DropUnfinishedPage();

// One page's file, written as the data is read, so that a page of any length costs the same
// memory. It takes its name only when Finish succeeds; a page not finished leaves no file.
class PageFile {
 public:
  PageFile(const Options& o, const SideFormat& f, const BUFFER_INFO& info, std::string path);
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  // The next data of the page; false when it cannot be kept (said).
  bool Add(const BYTE* data, size_t n);
  // The bytes of the page so far.
  uint64_t Bytes() const { return m_bytes; }
  // Gives the whole page its name; *written is the file's path, which is the next free name
  // when another file took the page's own meanwhile. False when it failed (said).
  bool Finish(std::string* written);

 private:
  bool Open();
  bool Write(const BYTE* data, size_t n);
  bool Failed(const char* what, int err);
  bool CompleteHeader();
  int Place(std::string* written);

  const Options& m_options;
  SideFormat m_format;
  BUFFER_INFO m_info;
  std::string m_path;
  int m_fd = -1;
  bool m_failed = false;
  std::string m_temp;       // the temporary file
  size_t m_headerSize = 0;  // the PNM header as written first
  std::vector<BYTE> m_swapped;  // 16-bit samples turned big-endian
  int m_carry = -1;  // a sample's first byte whose second has not come yet
  uint64_t m_bytes = 0;
};

}  // namespace fenro_scan
