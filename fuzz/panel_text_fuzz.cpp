// Texts through the control panel's glyph encoder: entities decoded, the text cut and laid
// out in display columns, its glyph bytes written into a field of the given size.
//
// Input: u8 field size, u8 mode (odd: the panel's mode 2, even: the byte as it is), then the
// text as UTF-16 (little-endian).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/scanner_world.h"
#include "scanner_interface/panel_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenro_fuzz::Input in(data, size);
  const size_t n = in.U8();
  const uint8_t m = in.U8();
  const int mode = (m & 1) ? 2 : m >> 1;
  std::u16string text = fenro_fuzz::WideText(in, 4096);
  // The field on the heap at its exact size, so that one byte past it shows.
  std::unique_ptr<BYTE[]> field(new BYTE[n]);
  std::memset(field.get(), 0xEE, n);
  BYTE length = 0xEE;
  const bool ok = CXMLFile::ToLCDText(text, field.get(), &length, mode, n);
  if (!ok && mode == 2 && length != 0) __builtin_trap();
  if (ok && length > n) __builtin_trap();
  return 0;
}
