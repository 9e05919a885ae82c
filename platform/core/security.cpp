/*
 * Checks the text form of a security descriptor and stores it, still as text, in a tagged heap
 * block. The grammar is taken apart from the outside in: sections, then the entries of a list,
 * then the six fields of an entry, each level handing narrower views to the next. These views
 * point into the caller's string, so nothing is allocated until the whole text has passed. The
 * block comes from LocalAlloc, and its tag is what later identifies it as a descriptor.
 */
#include "platform/security.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace {

constexpr uint32_t kDescriptorMagic = 0x44534446;  // "FDSD"

// Header and text share one allocation, with text running past its declared length of 1. The size
// field counts the header and the final NUL as well.
struct Descriptor {
  uint32_t magic;
  uint32_t size;
  char text[1];  // the validated text, NUL-terminated
};

bool OneOf(std::string_view tok, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (s == tok) return true;
  return false;
}

bool IsSidAlias(std::string_view t) {
  return OneOf(t, {"AN", "AO", "AU", "BA", "BG", "BO", "BU", "CA", "CD", "CG", "CO", "CY", "DA", "DC", "DD",
                   "DG", "DU", "EA", "ED", "ER", "IU", "LA", "LG", "LS", "LU", "ME", "MU", "NO", "NS", "NU",
                   "PA", "PO", "PS", "PU", "RC", "RD", "RE", "RO", "RS", "RU", "SA", "SI", "SO", "SU", "SY",
                   "WD", "WR", "HI", "LW", "OW", "AC", "S-"});
}

// Ten digits are enough for 4294967295, the largest 32-bit number. An empty piece fails, which is
// how a doubled dash is caught.
bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "S-1-5-32-544" or a two-letter alias.
bool ValidSid(std::string_view s) {
  if (s.size() == 2) return s != "S-" && IsSidAlias(s);
  if (s.substr(0, 4) != "S-1-") return false;
  s.remove_prefix(4);
  // For S-1-5-32-544 the prefix S-1- is already gone and the loop counts 5, 32 and 544, so parts
  // ends at 3.
  int parts = 0;
  while (!s.empty()) {
    size_t dash = s.find('-');
    if (!AllDigits(s.substr(0, dash))) return false;
    ++parts;
    if (dash == std::string_view::npos) break;
    s.remove_prefix(dash + 1);
    // A dash with nothing after it would otherwise end the loop as if the number before it had
    // been the last.
    if (s.empty()) return false;
  }
  return parts >= 1 && parts <= 16;
}

// A sequence of two-letter codes from the set (may be empty when allowed).
bool CodeSequence(std::string_view s, std::initializer_list<std::string_view> set, bool allowEmpty) {
  if (s.empty()) return allowEmpty;
  if (s.size() % 2 != 0) return false;
  // Codes are read at even positions only: GRGW is GR then GW, and the RG across the middle is not
  // considered.
  for (size_t i = 0; i < s.size(); i += 2)
    if (!OneOf(s.substr(i, 2), set)) return false;
  return true;
}

bool ValidRights(std::string_view s) {
  // A hexadecimal mask has one to eight digits after 0x. A bare 0x falls through to the code list
  // and is refused there.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    if (s.size() > 10) return false;
    for (char c : s.substr(2))
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
  }
  return CodeSequence(s, {"GA", "GR", "GW", "GX", "RC", "SD", "WD", "WO", "RP", "WP", "CC", "DC", "LC", "SW",
                          "LO", "DT", "CR", "FA", "FR", "FW", "FX", "KA", "KR", "KW", "KX", "NR", "NW", "NX"},
                      false);
}

bool ValidGuidField(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12 hex digits.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// The inside of "( ... )".
bool ValidAce(std::string_view ace) {
  std::string_view f[6];
  // Exactly five semicolons are required, even around empty fields. A;;GA;;;WD gives A, empty, GA,
  // empty, empty, WD; the last round refuses a sixth semicolon.
  for (int i = 0; i < 6; ++i) {
    size_t semi = ace.find(';');
    if (i < 5) {
      if (semi == std::string_view::npos) return false;
      f[i] = ace.substr(0, semi);
      ace.remove_prefix(semi + 1);
    } else {
      if (semi != std::string_view::npos) return false;
      f[i] = ace;
    }
  }
  return OneOf(f[0], {"A", "D", "OA", "OD", "AU", "AL", "OU", "OL", "ML"}) &&
         CodeSequence(f[1], {"CI", "OI", "NP", "IO", "ID", "SA", "FA"}, true) && ValidRights(f[2]) &&
         ValidGuidField(f[3]) && ValidGuidField(f[4]) && ValidSid(f[5]);
}

// "P", "AI", "AR" flags then "(ace)" items.
bool ValidAcl(std::string_view s) {
  // Flags may come in any order and may repeat, but only before the first entry. A list with no
  // flags and no entries is accepted.
  while (!s.empty() && s[0] != '(') {
    if (s.substr(0, 17) == "NO_ACCESS_CONTROL") {
      s.remove_prefix(17);
    } else if (s.substr(0, 2) == "AI" || s.substr(0, 2) == "AR") {
      s.remove_prefix(2);
    } else if (s[0] == 'P') {
      s.remove_prefix(1);
    } else {
      return false;
    }
  }
  while (!s.empty()) {
    if (s[0] != '(') return false;
    size_t close = s.find(')');
    if (close == std::string_view::npos || !ValidAce(s.substr(1, close - 1))) return false;
    s.remove_prefix(close + 1);
  }
  return true;
}

bool ValidSddl(std::string_view s) {
  if (s.empty()) return false;
  bool seen[4] = {};
  while (!s.empty()) {
    if (s.size() < 2 || s[1] != ':') return false;
    const char* kinds = "OGDS";
    const char* k = std::strchr(kinds, s[0]);
    // strchr also finds the terminator when asked for NUL, which would give index 4, one past the
    // end of seen.
    if (s[0] == '\0' || k == nullptr) return false;
    int idx = static_cast<int>(k - kinds);
    if (seen[idx]) return false;
    seen[idx] = true;
    s.remove_prefix(2);
    // The section runs to the next "X:" that is not inside parentheses.
    size_t end = 0;
    int depth = 0;
    // In O:BAD:(A;;GA;;;WD) the owner's text starts at BAD:. The scan stops at the D because a
    // colon follows it, leaving BA as the owner and D: for the next round.
    for (; end < s.size(); ++end) {
      char c = s[end];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      // No SID, flag or entry holds ':', so the next "X:" outside an entry starts a section.
      if (depth == 0 && end + 1 < s.size() && s[end + 1] == ':' && std::strchr(kinds, c) != nullptr) break;
      if (depth < 0) return false;
    }
    if (depth != 0) return false;
    std::string_view body = s.substr(0, end);
    // Indexes 0 and 1, O and G, hold a single SID; D and S hold access lists. An empty O or G
    // section therefore fails, while an empty D or S passes.
    if (idx < 2 ? !ValidSid(body) : !ValidAcl(body)) return false;
    s.remove_prefix(end);
  }
  return true;
}

}  // namespace

// On success the caller owns the block and releases it with LocalFree. Once the arguments have
// passed the first check, *sd is null on every failure.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision, PSECURITY_DESCRIPTOR* sd,
                                                          PULONG size) {
  if (sd == nullptr || text == nullptr || revision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sd = nullptr;
  size_t len = std::strlen(text);
  if (len > 65536 || !ValidSddl(std::string_view(text, len))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The text starts after two 32-bit fields, so D:P needs 8 + 3 + 1 = 12 bytes.
  size_t bytes = offsetof(Descriptor, text) + len + 1;
  auto* d = static_cast<Descriptor*>(LocalAlloc(LPTR, bytes));
  if (d == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  d->magic = kDescriptorMagic;
  d->size = static_cast<uint32_t>(bytes);
  std::memcpy(d->text, text, len + 1);
  *sd = d;
  if (size != nullptr) *size = static_cast<ULONG>(bytes);
  return TRUE;
}

// Compares the tag and does not parse the text again. A non-null pointer must lead to readable
// memory large enough for the tag.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
  return sd != nullptr && static_cast<Descriptor*>(sd)->magic == kDescriptorMagic ? TRUE : FALSE;
}

// A request for zero bytes becomes one byte, so a null result means that memory ran out.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL mem) {
  std::free(mem);
  return nullptr;
}
