// XML profile documents as a caller hands them to PutXML: the reader, the profile block it
// fills and the glyph texts of each profile, then the writes to the scanner.
//
// Input: the document as UTF-16 text (little-endian); a zero unit ends it as it ends the
// caller's string.
#include <cstdint>
#include <string>

#include "fuzz/scanner_world.h"
#include "scanner_interface/panel_xml.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fenro_fuzz::SetUpScannerWorld("xml");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenro_fuzz::Input in(data, size);
  std::u16string text = fenro_fuzz::WideText(in, CXMLFile::kMaxDocumentChars + 1);
  fenro_fuzz::LockedScanner s;
  if (!s.Ok()) __builtin_trap();
  DWORD error = 0;
  s->PutXML(s.Session(), text.data(), &error);
  return 0;
}
