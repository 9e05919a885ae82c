/*
 * Checks the conversions between GUIDs and their braced text, both the UTF-16 COM functions and
 * the narrow platform helpers, against one table of known pairs. Output is compared with fixed
 * text before it is parsed back, so a formatter and a parser that share a mistake cannot hide it.
 * Further tests cover malformed input, null arguments and buffer size.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/com.h"

namespace {

// Widens one char at a time, which is right only for ASCII such as GUID text.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Identifiers whose fields differ in every byte position, so a field printed byte by byte,
// in the wrong order or in lower case shows.
struct Known {
  GUID guid;
  const char* text;
};
// Other tests use rows 0 and 2 by index, so keep their places when adding rows.
const Known kKnown[] = {
    {{0x8AA2A8A0, 0xE89C, 0x4774, {0xB1, 0x32, 0x45, 0x1D, 0x4D, 0x39, 0x15, 0xFC}},
     "{8AA2A8A0-E89C-4774-B132-451D4D3915FC}"},
    {{0x00000146, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
     "{00000146-0000-0000-C000-000000000046}"},
    {{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
     "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
    {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "{00000000-0000-0000-0000-000000000000}"},
};

TEST(GuidText, KnownIdentifiersFormatAndParseBack) {
  for (const auto& k : kKnown) {
    SCOPED_TRACE(k.text);
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromIID(k.guid, &text), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), Wide(k.text));
    GUID back{};
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, k.guid);
    // StringFromIID allocates the text with the COM task allocator, so the caller frees it this
    // way.
    CoTaskMemFree(text);

    EXPECT_EQ(platform::GuidToString(k.guid), k.text);
    GUID narrow{};
    EXPECT_TRUE(platform::GuidFromString(k.text, &narrow));
    EXPECT_EQ(narrow, k.guid);
  }
}

TEST(GuidText, CompileTimeGuidMatchesFields) {
  // constexpr makes the compiler do the parsing. MakeGuid takes the text without braces, unlike
  // the runtime functions.
  constexpr GUID g = platform::MakeGuid("8AA2A8A0-E89C-4774-B132-451D4D3915FC");
  EXPECT_EQ(g, kKnown[0].guid);
  EXPECT_EQ(platform::MakeGuid("00000146-0000-0000-C000-000000000046"), IID_IGlobalInterfaceTable);
}

TEST(GuidText, LowerCaseIsAccepted) {
  GUID g{};
  EXPECT_EQ(CLSIDFromString(u"{19305c29-10b0-4ed2-b8f5-acc5b9cf15bc}", &g), S_OK);
  EXPECT_EQ(platform::GuidToString(g), "{19305C29-10B0-4ED2-B8F5-ACC5B9CF15BC}");
}

TEST(GuidText, MalformedTextIsRefusedAndLeavesNull) {
  const char16_t* const kBad[] = {
      u"",
      u"8AA2A8A0-E89C-4774-B132-451D4D3915FC",      // no braces
      u"{8AA2A8A0-E89C-4774-B132-451D4D3915FC",     // no closing brace
      u"{8AA2A8A0-E89C-4774-B132-451D4D3915FC}x",   // trailing text
      u"{8AA2A8A0-E89C-4774-B132-451D4D3915F}",     // one digit short
      u"{8AA2A8A0-E89C-4774-B132-451D4D3915FCC}",   // one digit long
      u"{8AA2A8A0E-89C-4774-B132-451D4D3915FC}",    // hyphen moved
      u"{8AA2A8A0-E89C-4774-B132_451D4D3915FC}",    // wrong separator
      u"{8AA2A8G0-E89C-4774-B132-451D4D3915FC}",    // not hexadecimal
      u"{ 8AA2A8A0-E89C-4774-B132-451D4D3915F}",    // blank
      u"{8AA2A8A0-E89C-4774-B132-451D4D3915\u0146C}",  // wide character whose low byte is hex
  };
  for (const char16_t* text : kBad) {
    SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
    // Starts from a non-zero value, so the comparison with GUID_NULL proves that the failed parse
    // cleared it.
    GUID g = kKnown[2].guid;
    EXPECT_EQ(CLSIDFromString(text, &g), CO_E_CLASSSTRING);
    EXPECT_EQ(g, GUID_NULL);
    IID iid{};
    // The same bad text gives a different error code here than from CLSIDFromString.
    EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG);
  }
  GUID g{};
  EXPECT_EQ(CLSIDFromString(nullptr, &g), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString(u"{8AA2A8A0-E89C-4774-B132-451D4D3915FC}", nullptr), E_POINTER);
  EXPECT_FALSE(platform::GuidFromString("{8AA2A8A0-E89C-4774-B132-451D4D3915FC", &g));
}

TEST(GuidText, StringFromGuid2NeedsRoomForTheTerminator) {
  OLECHAR buf[40];
  std::fill(std::begin(buf), std::end(buf), u'#');
  // The text has 32 digits, 4 hyphens and 2 braces, 38 characters in all, so 39 are needed with
  // the terminator. The result counts the terminator, and 0 means the buffer was too small.
  EXPECT_EQ(StringFromGUID2(kKnown[0].guid, buf, 38), 0);
  EXPECT_EQ(buf[0], u'#');  // nothing written
  EXPECT_EQ(StringFromGUID2(kKnown[0].guid, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), Wide(kKnown[0].text));
  // The buffer has one element more than needed, so a write past the terminator would show here.
  EXPECT_EQ(buf[39], u'#');
  EXPECT_EQ(StringFromIID(kKnown[0].guid, nullptr), E_POINTER);
}

}  // namespace
