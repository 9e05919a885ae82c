/*
 * Converts registry data to text and back without touching the registry itself. Data typed on the
 * command line goes through ParseSetData() and is shown again by DisplayData(). An export text is
 * written one value at a time by FormatValueLine() and read back by ParseExport(), which passes
 * key lines to ParseKeyPath() and value lines to ParseValueLine(). Writer and reader have to
 * change together, since a form that only one of them knows breaks the round trip. Parsers return
 * false on bad input, the public ones with a message in err, and may leave partial results, so
 * outputs count only after true.
 */
#include "tools/fenro-reg/reg_text.h"

#include <cstdio>
#include <cstring>

namespace fenro_reg {
namespace {

// ASCII letters only, whatever the locale; bytes from 0x80 up pass through unchanged.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 8 hex digits, the whole text.
bool ParseHex32(const std::string& s, DWORD* out) {
  // Eight digits give at most 0xFFFFFFFF, so the cast below cannot lose bits. *out is left alone
  // on failure.
  if (s.empty() || s.size() > 8) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *out = static_cast<DWORD>(v);
  return true;
}

bool ParseDword(const std::string& s, DWORD* out) {
  // "0x" with nothing after it fails the size test, falls through to the decimal loop and is
  // refused there at the 'x'. A leading zero does not mean octal: "010" is ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return ParseHex32(s.substr(2), out);
  // Ten digits are enough for 4294967295 and keep v far from overflowing 64 bits, so the range can
  // be checked once, after the loop.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

// With withNul an empty text becomes one zero byte, not an empty vector.
std::vector<BYTE> Bytes(const std::string& s, bool withNul) {
  std::vector<BYTE> d(s.begin(), s.end());
  if (withNul) d.push_back(0);
  return d;
}

std::string HexList(const std::vector<BYTE>& d, const char* sep) {
  std::string out;
  // Two digits and the terminator; a BYTE never prints wider than that.
  char buf[4];
  for (size_t i = 0; i < d.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    if (i) out += sep;
    out += buf;
  }
  return out;
}

// Bytes of a `set` REG_BINARY argument.
bool ParseLooseHex(const std::string& s, std::vector<BYTE>* out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // Separators may stand before, after or between pairs in any number, but not inside one:
    // "01:02", "0102" and " 01,,02" all give 01 02, while "0 1" is refused.
    if (c == ' ' || c == ',' || c == ':') {
      ++i;
      continue;
    }
    // A last digit without a partner is an error, not a short byte.
    if (i + 1 >= s.size()) return false;
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<BYTE>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// "01,02,ff" exactly (empty allowed).
bool ParseHexList(const std::string& s, std::vector<BYTE>* out) {
  out->clear();
  if (s.empty()) return true;
  // Each step covers two digits and a comma. For "01,02" the pass at 0 finds the comma at 2, and
  // the pass at 3 ends exactly at size 5. "01," is refused, because the pass at 3 has no digits
  // left.
  for (size_t i = 0;; i += 3) {
    if (i + 2 > s.size()) return false;
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<BYTE>(hi * 16 + lo));
    if (i + 2 == s.size()) return true;
    if (s[i + 2] != ',') return false;
  }
}

// A quoted string starting at s[pos] == '"'; pos ends after the closing quote.
bool ParseQuoted(const std::string& s, size_t* pos, std::string* out, std::string* err) {
  // *pos moves only on success, so on failure the caller still has the opening quote's position.
  out->clear();
  size_t i = *pos + 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c != '\\') {
      out->push_back(c);
      ++i;
      continue;
    }
    // Leaves the while loop, so a text ending in a lone backslash is reported as unterminated.
    if (i + 1 >= s.size()) break;
    char e = s[i + 1];
    switch (e) {
      case '\\': out->push_back('\\'); i += 2; break;
      case '"': out->push_back('"'); i += 2; break;
      case 'n': out->push_back('\n'); i += 2; break;
      case 'r': out->push_back('\r'); i += 2; break;
      case 't': out->push_back('\t'); i += 2; break;
      case 'x': {
        // Both digits must lie inside s; -1 sends a cut-off escape to the same error as a bad
        // digit. 00 is refused because the quoted form stands for data whose only NUL is the final
        // one, which the caller adds.
        int hi = i + 3 < s.size() ? HexDigit(s[i + 2]) : -1;
        int lo = i + 3 < s.size() ? HexDigit(s[i + 3]) : -1;
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
          *err = "bad \\x escape (two hex digits, not 00)";
          return false;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 4;
        break;
      }
      default:
        *err = std::string("unknown escape \\") + e;
        return false;
    }
  }
  *err = "unterminated string";
  return false;
}

// The line must not be empty, since line[0] is read at once; ParseExport() skips blank lines
// before calling. An unquoted @ is the default value, kept as an empty name.
bool ParseValueLine(const std::string& line, ImportValue* v, std::string* err) {
  size_t pos = 0;
  if (line[0] == '@') {
    v->name.clear();
    pos = 1;
  } else if (line[0] == '"') {
    if (!ParseQuoted(line, &pos, &v->name, err)) return false;
  } else {
    *err = "expected a key in [ ] or a value name in quotes or @";
    return false;
  }
  // No blanks are allowed around the equals sign.
  if (pos >= line.size() || line[pos] != '=') {
    *err = "expected = after the value name";
    return false;
  }
  const std::string data = line.substr(pos + 1);
  if (!data.empty() && data[0] == '"') {
    size_t p = 0;
    std::string text;
    if (!ParseQuoted(data, &p, &text, err)) return false;
    // The closing quote has to be the last character, so even a trailing blank is an error.
    if (p != data.size()) {
      *err = "text after the closing quote";
      return false;
    }
    v->type = REG_SZ;
    v->data = Bytes(text, true);
    return true;
  }
  if (data.rfind("dword:", 0) == 0) {
    DWORD n = 0;
    if (!ParseHex32(data.substr(6), &n)) {
      *err = "bad dword (1 to 8 hex digits)";
      return false;
    }
    v->type = REG_DWORD;
    // The number is stored in the machine's own byte order, as FormatValueLine() and DisplayData()
    // read it.
    v->data.resize(sizeof n);
    std::memcpy(v->data.data(), &n, sizeof n);
    return true;
  }
  std::string list;
  if (data.rfind("hex:", 0) == 0) {
    v->type = REG_BINARY;
    list = data.substr(4);
  } else if (data.rfind("hex(", 0) == 0) {
    // In "hex(2):61,00" the search finds ")" at 5, the type is the single digit at 4, and the byte
    // list starts at 7. Any type number is taken, including those with a form of their own, which
    // is how a REG_SZ without its NUL comes back from hex(1):.
    size_t close = data.find("):", 4);
    if (close == std::string::npos || !ParseHex32(data.substr(4, close - 4), &v->type)) {
      *err = "bad hex(type): form";
      return false;
    }
    list = data.substr(close + 2);
  } else {
    *err = "unknown data form (\"text\", dword:, hex:, hex(N):)";
    return false;
  }
  if (!ParseHexList(list, &v->data)) {
    *err = "bad hex bytes (two digits each, separated by commas)";
    return false;
  }
  return true;
}

}  // namespace

bool ParseKeyPath(const std::string& text, KeyPath* out, std::string* err) {
  struct Root {
    const char* shortName;
    const char* longName;
    HKEY key;
  };
  const Root roots[] = {
      {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
  };
  // Without a backslash slash is npos, and substr() then takes the whole text as the root.
  size_t slash = text.find('\\');
  const std::string first = Upper(text.substr(0, slash));
  for (const Root& r : roots) {
    // Only the root name is compared without regard to case; the rest of the path keeps its
    // spelling.
    if (first == r.shortName || first == r.longName) {
      out->root = r.key;
      out->rootName = r.longName;
      out->sub.clear();
      if (slash != std::string::npos) {
        std::string part;
        // Runs one past the end so that the last name is flushed like the others. Empty names are
        // dropped: "HKLM\\A\\\\B\\" as a C++ literal gives the sub path A, B, and "HKLM\\" gives
        // the root itself.
        for (size_t i = slash + 1; i <= text.size(); ++i) {
          if (i == text.size() || text[i] == '\\') {
            if (!part.empty()) out->sub += (out->sub.empty() ? "" : "\\") + part;
            part.clear();
          } else {
            part.push_back(text[i]);
          }
        }
      }
      return true;
    }
  }
  *err = "unknown root key '" + text.substr(0, slash) + "' (HKLM, HKCU, HKCR or their long names)";
  return false;
}

// A root alone gets no trailing backslash. The long root name is one that ParseKeyPath() accepts,
// so the result can be parsed again.
std::string FullPath(const KeyPath& k) { return k.sub.empty() ? k.rootName : k.rootName + "\\" + k.sub; }

// Null for a type outside this list, so a caller must test the result before using it as text.
const char* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    default: return nullptr;
  }
}

bool ParseSetData(const std::string& typeName, const std::string& value, DWORD* type, std::vector<BYTE>* data,
                  std::string* err) {
  const std::string t = Upper(typeName);
  if (t == "REG_SZ" || t == "REG_EXPAND_SZ") {
    // The stored text ends at its first NUL for DisplayData(), so an inner one would hide what
    // follows.
    if (value.find('\0') != std::string::npos) {
      *err = "a string cannot hold a NUL";
      return false;
    }
    *type = t == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    *data = Bytes(value, true);
    return true;
  }
  if (t == "REG_MULTI_SZ") {
    *type = REG_MULTI_SZ;
    data->clear();
    for (size_t i = 0; i < value.size(); ++i) {
      // Pairs are consumed from left to right, which lets a doubled backslash protect a following
      // 0: the characters C:\\0 store C:\0 as one item. A backslash before any other character, or
      // at the end, stands for itself.
      if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '0') {
        data->push_back(0);
        ++i;
      } else if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') {
        data->push_back('\\');
        ++i;
      } else {
        data->push_back(static_cast<BYTE>(value[i]));
      }
    }
    // "a\0b" typed as four characters stores a, 0, b, 0, 0. An empty value has no item to end and
    // stores the list's single 0.
    if (!value.empty()) data->push_back(0);  // end of the last item
    data->push_back(0);                      // end of the list
    return true;
  }
  if (t == "REG_DWORD") {
    DWORD n = 0;
    if (!ParseDword(value, &n)) {
      *err = "bad number '" + value + "' (0 to 4294967295, decimal or 0x hex)";
      return false;
    }
    *type = REG_DWORD;
    data->resize(sizeof n);
    std::memcpy(data->data(), &n, sizeof n);
    return true;
  }
  if (t == "REG_BINARY" || t == "REG_NONE") {
    if (!ParseLooseHex(value, data)) {
      *err = "bad hex bytes '" + value + "' (pairs of hex digits)";
      return false;
    }
    *type = t == "REG_BINARY" ? REG_BINARY : REG_NONE;
    return true;
  }
  *err = "unknown type '" + typeName + "' (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY, REG_NONE)";
  return false;
}

std::string DisplayData(DWORD type, const std::vector<BYTE>& d) {
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::string s(d.begin(), d.end());
    size_t nul = s.find('\0');
    // Bytes after the first NUL are not shown, and data without a NUL is shown whole.
    return nul == std::string::npos ? s : s.substr(0, nul);
  }
  if (type == REG_MULTI_SZ) {
    std::string out;
    size_t i = 0;
    bool first = true;
    // An empty item ends the list, as the double NUL does, so nothing after it is shown. Each
    // item's backslashes are doubled to keep them apart from the \0 separator, which makes the
    // output valid input for ParseSetData().
    while (i < d.size() && d[i] != 0) {
      if (!first) out += "\\0";
      first = false;
      for (; i < d.size() && d[i] != 0; ++i) {
        if (d[i] == '\\') out += '\\';
        out += static_cast<char>(d[i]);
      }
      ++i;  // past the item's NUL
    }
    return out;
  }
  // The size test guards the memcpy; other sizes fall through to the hex form.
  if (type == REG_DWORD && d.size() == 4) {
    DWORD n;
    std::memcpy(&n, d.data(), sizeof n);
    return std::to_string(n);
  }
  return HexList(d, " ");
}

std::string Escape(const std::string& bytes) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up compare as large and print as two digits; a signed char
  // would be negative and print as a long run of f.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string FormatValueLine(const std::string& name, DWORD type, const std::vector<BYTE>& d) {
  std::string line = name.empty() ? "@=" : "\"" + Escape(name) + "\"=";
  // True when the first NUL is also the last byte. The quoted form cannot express other shapes, so
  // 61 62 without a NUL becomes hex(1):61,62 instead. The empty() test has to come before back().
  const bool plainString = type == REG_SZ && !d.empty() && d.back() == 0 &&
                           std::memchr(d.data(), 0, d.size()) == d.data() + d.size() - 1;
  if (plainString) return line + "\"" + Escape(std::string(d.begin(), d.end() - 1)) + "\"";
  // A REG_DWORD of another size goes to the hex(N) form: the bytes 07 00 give hex(4):07,00.
  if (type == REG_DWORD && d.size() == 4) {
    DWORD n;
    std::memcpy(&n, d.data(), sizeof n);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", n);
    return line + "dword:" + buf;
  }
  if (type == REG_BINARY) return line + "hex:" + HexList(d, ",");
  char buf[24];
  std::snprintf(buf, sizeof buf, "hex(%x):", type);
  return line + buf + HexList(d, ",");
}

namespace {

// The next line without its newline; false at the end of the text. A line longer than
// kMaxImportLine is cut there and *tooLong set, so an endless line is never held whole.
bool ReadLine(std::istream& in, std::string* line, bool* tooLong) {
  line->clear();
  *tooLong = false;
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return false;
  bool any = false;
  for (;;) {
    // Kept as an int, because narrowing to char first would make the byte 0xFF look like the end
    // of input.
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      // A last line without a newline still counts as a line.
      return any;
    }
    any = true;
    if (c == '\n') return true;
    // Tested only once a further byte has arrived that is not a newline, so a line of exactly
    // kMaxImportLine bytes passes. The rest of a long line stays unread, so the caller must stop
    // after tooLong.
    if (line->size() == kMaxImportLine) {
      *tooLong = true;
      return true;
    }
    line->push_back(static_cast<char>(c));
  }
}

}  // namespace

bool ParseExport(std::istream& in, std::vector<ImportKey>* keys, std::string* err) {
  keys->clear();
  std::string line;
  bool tooLong = false;
  for (size_t number = 1; ReadLine(in, &line, &tooLong); ++number) {
    if (tooLong) {
      *err = "line " + std::to_string(number) + ": longer than " + std::to_string(kMaxImportLine) +
             " bytes, the most an export line may hold (is it an export text?)";
      return false;
    }
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // UTF-8 byte-order mark
    // Has to come before the NUL test below, which UTF-16 text would nearly always trip with a
    // less helpful message.
    if (number == 1 && (line.rfind("\xFF\xFE", 0) == 0 || line.rfind("\xFE\xFF", 0) == 0)) {
      *err = "line 1: the text is UTF-16; convert it to UTF-8 first (iconv -f UTF-16 -t UTF-8)";
      return false;
    }
    // Must happen before the tests on the line's last character, or every key line of a CRLF text
    // would fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\0') != std::string::npos) {
      *err = "line " + std::to_string(number) + ": a raw NUL byte (data holding NULs are written hex(N):..)";
      return false;
    }
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == ';' || line[start] == '#') continue;
    // Comments and blank lines may be indented, keys and values may not. From here on line[0]
    // exists and is not a blank.
    if (start != 0) {
      *err = "line " + std::to_string(number) + ": a line must not begin with blanks";
      return false;
    }
    std::string why;
    if (line[0] == '[') {
      // Only the last character closes the name, so a key such as odd]name needs no escaping.
      if (line.back() != ']') {
        *err = "line " + std::to_string(number) + ": a key line ends with ]";
        return false;
      }
      ImportKey k;
      k.line = number;
      if (!ParseKeyPath(line.substr(1, line.size() - 2), &k.path, &why)) {
        *err = "line " + std::to_string(number) + ": " + why;
        return false;
      }
      // A key is kept even when no values follow, so empty keys survive a round trip. A key named
      // twice gives two entries, in text order.
      keys->push_back(std::move(k));
      continue;
    }
    ImportValue v;
    v.line = number;
    if (!ParseValueLine(line, &v, &why)) {
      *err = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    if (keys->empty()) {
      *err = "line " + std::to_string(number) + ": a value before the first [key]";
      return false;
    }
    // A value belongs to the nearest key line above it.
    keys->back().values.push_back(std::move(v));
  }
  if (in.bad()) {
    *err = "the text could not be read";
    return false;
  }
  return true;
}

}  // namespace fenro_reg
