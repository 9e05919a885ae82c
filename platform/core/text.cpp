/*
 * Converts text between UTF-16 and either Windows-1252 or UTF-8, following the calling rules of
 * the Windows functions. Both directions check their arguments first, build the whole result in a
 * local string and copy it out only when it fits, so a failed call leaves the destination
 * untouched. A destination size of 0 runs the same conversion and returns just the length.
 * Failures go through Fail, which sets the last error and returns 0.
 */
#include "platform/text.h"

#include <cstring>
#include <string>

#include "platform/error.h"

namespace {

// Characters of bytes 0x80 to 0x9F; the five bytes without one map to themselves.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The code pages the converters handle. Any other number becomes kBad and is refused as an invalid
// parameter.
enum class Page { k1252, kUtf8, kBad };

// The system and thread default pages are both fixed to 1252 and do not depend on the locale.
Page Resolve(UINT cp) {
  switch (cp) {
    case CP_ACP:
    case CP_THREAD_ACP:
    case CP_1252: return Page::k1252;
    case CP_UTF8: return Page::kUtf8;
    default: return Page::kBad;
  }
}

// Byte for a character, or -1.
int Byte1252(char32_t c) {
  // Outside 0x80 to 0x9F the byte and the character have the same value.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  // Searches the table backwards from character to byte: U+20AC is at index 0 and gives 0x80,
  // U+0178 is at index 31 and gives 0x9F. U+0080 is not in the table and gives -1.
  for (int i = 0; i < 32; ++i)
    if (k1252High[i] == c) return 0x80 + i;
  return -1;
}

// Appends one unit, or a surrogate pair from U+10000 up. The caller must pass no more than
// U+10FFFF, or the pair would leave the surrogate range.
void PutUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

// Decodes UTF-8; false at the first malformed sequence when strict.
bool DecodeUtf8(const unsigned char* s, size_t n, bool strict, std::u16string& out) {
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    size_t need;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes C0 and C1 are left out because they could only start overlong forms. They reach
    // the last branch, as do stray continuation bytes and F5 to FF.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      c = b & 0x07;
      // A smaller second byte would encode a character below U+10000, which has a shorter form.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      if (strict) return false;
      out += u'\uFFFD';
      ++i;
      continue;
    }
    size_t k = 1;
    bool ok = true;
    // Adds six bits for each continuation byte. For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC.
    // When the loop breaks, k is the number of bytes that were still valid, lead byte included.
    for (; k <= need; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      unsigned char cb = s[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (cb < l || cb > h) {
        ok = false;
        break;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      if (strict) return false;
      out += u'\uFFFD';  // one per maximal malformed part
      // The byte that did not fit is not skipped but read again as a possible start. ED A0 80 thus
      // gives three U+FFFD, while a cut-off E2 82 gives one. As k is at least 1, the loop always
      // advances.
      i += k;
      continue;
    }
    PutUtf16(out, c);
    i += need + 1;
  }
  return true;
}

// Chooses the shortest form, so U+20AC becomes E2 82 AC. It does not check for surrogates; the
// caller replaces them first.
void PutUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Needs a non-null, NUL-terminated string, and leaves the NUL out of the count.
size_t Length16(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Lets a converter report an error and return in one statement. A non-empty source always yields
// at least one unit, so 0 from a converter means failure.
int Fail(DWORD err) {
  SetLastError(err);
  return 0;
}

}  // namespace

// Agrees with Resolve, which treats CP_ACP as 1252.
UINT GetACP() { return CP_1252; }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst, int dstChars) {
  Page page = Resolve(codePage);
  // A length of -1 means NUL-terminated, while 0 and other negative values are errors. A null
  // destination is accepted only together with size 0.
  if (page == Page::kBad || src == nullptr || srcBytes == 0 || srcBytes < -1 || dstChars < 0 ||
      (dst == nullptr && dstChars > 0))
    return Fail(ERROR_INVALID_PARAMETER);
  // UTF-8 accepts only the strict flag. For 1252 the strict flag is accepted but changes nothing,
  // since every byte has a character.
  if (page == Page::kUtf8 ? (flags & ~MB_ERR_INVALID_CHARS) != 0
                          : (flags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0)
    return Fail(ERROR_INVALID_FLAGS);
  // With -1 the NUL is converted and counted like any other character. With an explicit length no
  // terminator is added to the output.
  size_t n = srcBytes == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcBytes);
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  std::u16string out;
  // Enough for either page: no byte yields more than one unit, and a four-byte sequence yields
  // two.
  out.reserve(n);
  if (page == Page::k1252) {
    for (size_t i = 0; i < n; ++i)
      out += s[i] >= 0x80 && s[i] <= 0x9F ? k1252High[s[i] - 0x80] : static_cast<char16_t>(s[i]);
  } else if (!DecodeUtf8(s, n, (flags & MB_ERR_INVALID_CHARS) != 0, out)) {
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  }
  if (out.size() > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER);
  int needed = static_cast<int>(out.size());
  // Comes after the conversion, so a size query in strict mode also reports malformed input.
  if (dstChars == 0) return needed;
  if (needed > dstChars) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(dst, out.data(), out.size() * sizeof(char16_t));
  return needed;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst, int dstBytes,
                        LPCSTR defaultChar, LPBOOL usedDefault) {
  Page page = Resolve(codePage);
  if (page == Page::kBad || src == nullptr || srcChars == 0 || srcChars < -1 || dstBytes < 0 ||
      (dst == nullptr && dstBytes > 0))
    return Fail(ERROR_INVALID_PARAMETER);
  if (page == Page::kUtf8) {
    // The default character belongs to 1252 only, as UTF-8 can encode every character.
    if (defaultChar != nullptr || usedDefault != nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) return Fail(ERROR_INVALID_FLAGS);
  } else if ((flags & ~WC_NO_BEST_FIT_CHARS) != 0) {
    return Fail(ERROR_INVALID_FLAGS);
  }
  size_t n = srcChars == -1 ? Length16(src) + 1 : static_cast<size_t>(srcChars);
  const char fallback = defaultChar != nullptr ? defaultChar[0] : '?';
  bool used = false;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t c = src[i];
    bool lone = false;
    // A pair is joined only when both halves lie within the counted length. D83D DE00 gives
    // 0x10000 + 0xF400 + 0x200, which is U+1F600. A high surrogate in the last counted position is
    // treated as lone.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (src[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      lone = true;
    }
    if (page == Page::kUtf8) {
      if (lone) {
        if (flags & WC_ERR_INVALID_CHARS) return Fail(ERROR_NO_UNICODE_TRANSLATION);
        c = 0xFFFD;
      }
      PutUtf8(out, c);
    } else {
      // A joined pair is above U+FFFF and has no byte in 1252, so the whole pair costs one
      // fallback byte.
      int b = lone ? -1 : Byte1252(c);
      if (b < 0) {
        out += fallback;
        used = true;
      } else {
        out += static_cast<char>(b);
      }
    }
  }
  if (out.size() > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER);
  int needed = static_cast<int>(out.size());
  if (dstBytes != 0) {
    if (needed > dstBytes) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(dst, out.data(), out.size());
  }
  // Written only on success, and also for a size query.
  if (usedDefault != nullptr) *usedDefault = used ? TRUE : FALSE;
  return needed;
}

// A null pointer counts as length 0, here and in the wide version, instead of being read.
int lstrlenA(LPCSTR s) { return s == nullptr ? 0 : static_cast<int>(std::strlen(s)); }

int lstrlenW(LPCWSTR s) { return s == nullptr ? 0 : static_cast<int>(Length16(s)); }
