// Identifier text: the braced, upper-case registry form.
#include <cstring>

#include "platform/com.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr size_t kGuidChars = 38;  // without the terminator

// Writes exactly 39 characters, terminator included. Digits come from the numeric fields, so the
// text does not depend on the byte order in memory.
void Format(REFGUID g, char out[kGuidChars + 1]) {
  char* p = out;
  auto put = [&p](uint32_t v, int digits) {
    // Highest digit first: put(0x1A2B, 4) shifts by 12, 8, 4 and 0 and writes 1A2B. Leading zeros
    // stay, which keeps the length fixed.
    for (int i = digits - 1; i >= 0; --i) *p++ = kHex[(v >> (4 * i)) & 0xF];
  };
  *p++ = '{';
  put(g.Data1, 8);
  *p++ = '-';
  put(g.Data2, 4);
  *p++ = '-';
  put(g.Data3, 4);
  *p++ = '-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  *p++ = '-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  *p++ = '}';
  *p = '\0';
}

int HexValue(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

// Parses exactly 38 characters read through get(i) followed by a terminator at 38.
template <class Get>
bool Parse(Get get, GUID* out) {
  // The check at 38 refuses longer text. Text that ends early reads as 0 at 37 and fails there.
  if (get(0) != '{' || get(37) != '}' || get(38) != 0) return false;
  static constexpr int kHyphens[] = {9, 14, 19, 24};
  for (int h : kHyphens)
    if (get(h) != '-') return false;
  // Shared by all the fields: each one goes on where the last one stopped, just after the brace at
  // first.
  int pos = 1;
  auto field = [&](int digits, uint32_t* v) {
    *v = 0;
    for (int i = 0; i < digits; ++i, ++pos) {
      // Steps over a hyphen checked above. After eight digits pos is 9, so the second field reads
      // 10 to 13.
      if (pos == 9 || pos == 14 || pos == 19 || pos == 24) ++pos;
      int d = HexValue(get(pos));
      if (d < 0) return false;
      *v = (*v << 4) | static_cast<uint32_t>(d);
    }
    return true;
  };
  // Filled apart from *out, so a failed parse leaves the caller's value as it was.
  GUID g{};
  uint32_t v = 0;
  if (!field(8, &v)) return false;
  g.Data1 = v;
  if (!field(4, &v)) return false;
  g.Data2 = static_cast<WORD>(v);
  if (!field(4, &v)) return false;
  g.Data3 = static_cast<WORD>(v);
  for (int i = 0; i < 8; ++i) {
    if (!field(2, &v)) return false;
    g.Data4[i] = static_cast<BYTE>(v);
  }
  *out = g;
  return true;
}

// Reads a terminated text without going past its terminator.
template <class Ch>
auto Reader(const Ch* s) {
  // Stops at 39 at the latest, enough for get(38) to see that the text is too long.
  size_t len = 0;
  while (len <= kGuidChars && s[len] != 0) ++len;
  return [s, len](int i) -> unsigned {
    return static_cast<size_t>(i) < len ? static_cast<unsigned>(s[i]) : 0u;
  };
}

}  // namespace

namespace platform {

std::string GuidToString(REFGUID guid) {
  char text[kGuidChars + 1];
  Format(guid, text);
  return text;
}

bool GuidFromString(const char* text, GUID* out) {
  if (text == nullptr || out == nullptr) return false;
  return Parse(Reader(text), out);
}

}  // namespace platform

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  // A buffer below 39 characters is refused whole and nothing is written to it.
  if (lpsz == nullptr || cchMax < static_cast<int>(kGuidChars + 1)) return 0;
  char text[kGuidChars + 1];
  Format(rguid, text);
  for (size_t i = 0; i <= kGuidChars; ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
  return static_cast<int>(kGuidChars + 1);
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
  if (lplpsz == nullptr) return E_POINTER;
  *lplpsz = nullptr;
  // The caller owns the text and frees it with CoTaskMemFree.
  auto* text = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
  if (text == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(rclsid, text, static_cast<int>(kGuidChars + 1));
  *lplpsz = text;
  return S_OK;
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return StringFromCLSID(rclsid, lplpsz); }

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (pclsid == nullptr) return E_POINTER;
  *pclsid = GUID_NULL;
  if (lpsz == nullptr) return CO_E_CLASSSTRING;
  // On failure *pclsid keeps the GUID_NULL set above.
  return Parse(Reader(lpsz), pclsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  HRESULT hr = CLSIDFromString(lpsz, lpiid);
  // Only the code for malformed text is changed; E_POINTER passes through.
  return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}
