// The text forms of fenro-reg: key paths, command-line data, and the export format.
//
// Export format, one item a line:
//   ; comment            (also '#'; blank lines are skipped; a trailing CR is ignored)
//   [HKEY_LOCAL_MACHINE\SOFTWARE\_ZED]      a key; the values below belong to it
//   "Name"=dword:00000001                   REG_DWORD of four bytes
//   @="text"                                REG_SZ stored with one final NUL and no other
//   "Name"=hex:01,02,ff                     REG_BINARY
//   "Name"=hex(N):..                        any other type or shape, N its number in hex
//                                           (hex(2) expand string, hex(7) multi-string)
// Names and quoted strings escape '\' as \\, '"' as \", tab, CR and LF as \t \r \n, and
// every other byte below 0x20 or from 0x7F up as \xHH, so every byte comes back as it was.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace fenro_reg {

struct KeyPath {
  HKEY root = nullptr;
  std::string rootName;  // the long form, e.g. "HKEY_LOCAL_MACHINE"
  std::string sub;       // below the root, '\' between names, no empty names
};

// "HKLM\A\B", "HKEY_LOCAL_MACHINE\A", "hkcr"...; FALSE with a message for an unknown root.
bool ParseKeyPath(const std::string& text, KeyPath* out, std::string* err);
std::string FullPath(const KeyPath& k);

const char* TypeName(DWORD type);  // "REG_SZ"..., "REG_NONE" ... or "type N"

// The data of `fenro-reg set`: REG_SZ and REG_EXPAND_SZ text (stored with its NUL);
// REG_MULTI_SZ items separated by the two characters \0, with \\ for a backslash;
// REG_DWORD decimal or 0x hex up to 0xFFFFFFFF; REG_BINARY and REG_NONE hex byte pairs,
// optionally separated by spaces, commas or colons.
bool ParseSetData(const std::string& typeName, const std::string& value, DWORD* type, std::vector<BYTE>* data,
                  std::string* err);
// How `get` and `list` show data: the forms `set` takes (a DWORD in decimal; a
// REG_DWORD of another size and any other type as hex bytes).
std::string DisplayData(DWORD type, const std::vector<BYTE>& data);

std::string Escape(const std::string& bytes);
std::string FormatValueLine(const std::string& name, DWORD type, const std::vector<BYTE>& data);

struct ImportValue {
  size_t line = 0;  // where it stands in the text
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};
struct ImportKey {
  size_t line = 0;
  KeyPath path;
  std::vector<ImportValue> values;
};

// The longest line an export text may have (16 MiB: a value of over 5 MB in hex).
inline constexpr size_t kMaxImportLine = size_t{16} << 20;

// Reads a whole export text; FALSE with "line N: message" at the first fault. A UTF-8
// byte-order mark is skipped; UTF-16 text, raw NUL bytes and lines longer than
// kMaxImportLine are refused (so an endless line such as /dev/zero's ends at the cap).
bool ParseExport(std::istream& in, std::vector<ImportKey>* keys, std::string* err);

}  // namespace fenro_reg
