/*
 * Checks the conversions between Windows-1252 or UTF-8 and UTF-16 against iconv, which serves as
 * an independent reference. The exhaustive tests cover every single byte and every BMP character
 * outside the surrogates, while the random test builds longer text with surrogate pairs. FromLe
 * and ToLe carry strings between char16_t and the little-endian byte strings iconv works on.
 * Malformed input, length rules and default characters are compared with fixed expected values
 * instead.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"

namespace {

// Converts with iconv; false when iconv refuses the input.
bool Iconv(const char* to, const char* from, const std::string& in, std::string& out) {
  // iconv_open takes the target encoding first, then the source, and this helper keeps that order.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Four bytes for each input byte is more than these conversions need: one 1252 byte gives two
  // bytes of UTF-16, and a two-byte UTF-16 unit gives at most three of UTF-8.
  std::vector<char> buf(in.size() * 4 + 16);
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = buf.data();
  size_t ol = buf.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return false;
  // iconv has moved op past the last byte written, so the range from the buffer's start to op is
  // the result.
  out.assign(buf.data(), op);
  return true;
}

// Joins byte pairs with the low byte first, so AC 20 gives U+20AC. An odd last byte is dropped.
std::u16string FromLe(const std::string& le) {
  std::u16string s;
  for (size_t i = 0; i + 1 < le.size(); i += 2)
    s += static_cast<char16_t>(static_cast<unsigned char>(le[i]) | (static_cast<unsigned char>(le[i + 1]) << 8));
  return s;
}

// Splits units with the low byte first and adds no byte order mark, which matches the explicit
// UTF-16LE name given to iconv.
std::string ToLe(const std::u16string& s) {
  std::string le;
  for (char16_t c : s) {
    le += static_cast<char>(c & 0xFF);
    le += static_cast<char>(c >> 8);
  }
  return le;
}

// The five bytes for which the platform's table holds the byte's own value. The tests list them
// because iconv may refuse them.
bool IsUnassigned1252(int b) { return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D; }

// Takes each byte to UTF-16 and back. Where iconv has no mapping, the byte must be one of the five
// unassigned ones and come out as the character of the same value.
TEST(TextTest, EveryAnsiByteMatchesIconvAndRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    WCHAR w = 0;
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, &in, 1, &w, 1), 1) << b;
    std::string le;
    if (Iconv("UTF-16LE", "WINDOWS-1252", std::string(1, in), le)) {
      EXPECT_EQ(FromLe(le), std::u16string(1, w)) << "byte " << b;
    } else {
      EXPECT_TRUE(IsUnassigned1252(b)) << b;
      EXPECT_EQ(w, static_cast<WCHAR>(b));
    }
    char back = 0;
    // Starts as TRUE so that the check below proves the call wrote FALSE.
    BOOL used = TRUE;
    ASSERT_EQ(WideCharToMultiByte(1252, 0, &w, 1, &back, 1, nullptr, &used), 1);
    EXPECT_EQ(static_cast<unsigned char>(back), b);
    EXPECT_FALSE(used);
  }
}

// The reverse direction: what iconv can map must give the same byte without the default, and the
// rest must give '?' and report it. The five unassigned values are skipped when iconv refuses
// them, because the platform maps them to themselves.
TEST(TextTest, EveryBmpCharacterToAnsiMatchesIconv) {
  for (char32_t c = 1; c < 0x10000; ++c) {
    // A surrogate alone is not a character, so iconv cannot act as a reference for it.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    WCHAR w = static_cast<WCHAR>(c);
    char ours = 0;
    BOOL used = FALSE;
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, &w, 1, &ours, 1, nullptr, &used), 1);
    std::string theirs;
    bool mapped = Iconv("WINDOWS-1252", "UTF-16LE", ToLe(std::u16string(1, w)), theirs);
    if (mapped) {
      ASSERT_FALSE(used) << std::hex << static_cast<unsigned>(c);
      ASSERT_EQ(std::string(1, ours), theirs) << std::hex << static_cast<unsigned>(c);
    } else if (!IsUnassigned1252(static_cast<int>(c))) {
      ASSERT_TRUE(used) << std::hex << static_cast<unsigned>(c);
      ASSERT_EQ(ours, '?');
    }
  }
}

TEST(TextTest, Utf8MatchesIconvOnRandomText) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<uint32_t> pick(1, 0x10FFFF);
  for (int round = 0; round < 200; ++round) {
    std::u16string u16;
    for (int i = 0; i < 20; ++i) {
      // Even rounds stay below U+0800 and so test one- and two-byte forms. Odd rounds reach nearly
      // the whole range, where most characters need three or four bytes.
      char32_t c = pick(rng) % (round % 2 ? 0x10FFFF : 0x800);
      if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) c = 'x';
      if (c < 0x10000) {
        u16 += static_cast<char16_t>(c);
      } else {
        // Builds a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D
        // and whose lower ten bits 0x200 give DE00.
        c -= 0x10000;
        u16 += static_cast<char16_t>(0xD800 + (c >> 10));
        u16 += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
      }
    }
    std::string utf8;
    ASSERT_TRUE(Iconv("UTF-8", "UTF-16LE", ToLe(u16), utf8));
    // The first call asks for the size only. The second must fill exactly that many bytes.
    int n = WideCharToMultiByte(CP_UTF8, 0, u16.data(), static_cast<int>(u16.size()), nullptr, 0, nullptr, nullptr);
    std::string ours(static_cast<size_t>(n), '\0');
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, u16.data(), static_cast<int>(u16.size()), ours.data(), n, nullptr,
                                  nullptr),
              n);
    EXPECT_EQ(ours, utf8);
    std::u16string back(u16.size(), u'\0');
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                  back.data(), static_cast<int>(back.size())),
              static_cast<int>(u16.size()));
    EXPECT_EQ(back, u16);
  }
}

// Each case is decoded twice: leniently, where the count of U+FFFD shows how the bad bytes were
// grouped, and strictly, where the call must fail.
TEST(TextTest, MalformedUtf8) {
  struct Case {
    const char* bytes;
    const char16_t* lenient;
  };
  const Case cases[] = {
      {"a\x80z", u"a\uFFFDz"},            // stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},      // overlong '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xE2\x82", u"\uFFFD"},            // cut short
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    WCHAR out[16] = {};
    int n = MultiByteToWideChar(CP_UTF8, 0, c.bytes, static_cast<int>(std::strlen(c.bytes)), out, 16);
    EXPECT_EQ(std::u16string(out, static_cast<size_t>(n)), std::u16string(c.lenient)) << c.bytes;
    // Clears the error left by earlier calls, so the check below sees only what the strict call
    // set.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes, -1, out, 16), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
  // A high surrogate followed by a plain letter has no partner. It becomes U+FFFD, or an error
  // under the strict flag.
  const WCHAR lone[] = {u'a', 0xD800, u'b'};
  char buf[16];
  int n = WideCharToMultiByte(CP_UTF8, 0, lone, 3, buf, 16, nullptr, nullptr);
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, buf, 16, nullptr, nullptr), 0);
}

// Covers how lengths are counted, what a size of 0 means and which arguments are refused. The
// calls run while the table is being built, so the loop only compares their stored results.
TEST(TextTest, LengthRules) {
  WCHAR w[8];
  char a[8];
  struct Case {
    const char* what;
    int result;
    DWORD error;  // checked when result is 0
  };
  const Case cases[] = {
      {"-1 counts the NUL", MultiByteToWideChar(CP_ACP, 0, "abc", -1, w, 8), 0},
      {"explicit length has no NUL", MultiByteToWideChar(CP_ACP, 0, "abc", 3, w, 8), 0},
      {"size 0 asks", MultiByteToWideChar(CP_ACP, 0, "abcdefghij", -1, nullptr, 0), 0},
      {"too small", MultiByteToWideChar(CP_ACP, 0, "abcdefghij", -1, w, 8), ERROR_INSUFFICIENT_BUFFER},
      {"zero source", MultiByteToWideChar(CP_ACP, 0, "abc", 0, w, 8), ERROR_INVALID_PARAMETER},
      {"null source", MultiByteToWideChar(CP_ACP, 0, nullptr, 3, w, 8), ERROR_INVALID_PARAMETER},
      {"other code page", MultiByteToWideChar(437, 0, "abc", 3, w, 8), ERROR_INVALID_PARAMETER},
      {"wide -1", WideCharToMultiByte(CP_ACP, 0, u"xy", -1, a, 8, nullptr, nullptr), 0},
      {"wide asks", WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, nullptr, 0, nullptr, nullptr), 0},
      {"wide too small", WideCharToMultiByte(CP_ACP, 0, u"123456789", -1, a, 8, nullptr, nullptr),
       ERROR_INSUFFICIENT_BUFFER},
      {"utf8 with default char", WideCharToMultiByte(CP_UTF8, 0, u"x", 1, a, 8, "?", nullptr),
       ERROR_INVALID_PARAMETER},
  };
  // In the order of the table: "abc" with its NUL is 4 and without it 3, ten letters and a NUL are
  // 11, "xy" with its NUL is 3, and the euro sign takes 3 bytes in UTF-8. The zeros are failures.
  const int expected[] = {4, 3, 11, 0, 0, 0, 0, 3, 3, 0, 0};
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].result, expected[i]) << cases[i].what;
  }
  // Errors are checked one by one, as each call sets its own.
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdefghij", -1, w, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, w, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A destination too small is left as it was.
  std::memset(a, 'Z', sizeof a);
  // Nine digits and the NUL need ten bytes, but only eight are offered.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"123456789", -1, a, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(a, 8), "ZZZZZZZZ");
  EXPECT_EQ(lstrlenW(u"four"), 4);
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(GetACP(), 1252u);
}

// The emoji's two surrogates count as one character and so give one '#', not two. The five input
// units therefore become four bytes, with the euro sign mapped to 0x80.
TEST(TextTest, UnmappableCharacterUsesTheGivenDefault) {
  const WCHAR text[] = {u'A', 0x4E2D, 0x20AC, 0xD83D, 0xDE00};  // A, a CJK character, euro, an emoji
  char out[8];
  BOOL used = FALSE;
  int n = WideCharToMultiByte(CP_ACP, 0, text, 5, out, 8, "#", &used);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "A#\x80#");
  EXPECT_TRUE(used);
}

}  // namespace
