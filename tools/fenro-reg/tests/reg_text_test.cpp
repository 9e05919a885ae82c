/*
 * Checks the text conversions with tables of cases and no access to a registry. Good inputs are
 * compared byte for byte and then sent back through the opposite conversion: set data through
 * DisplayData and ParseSetData again, export lines through FormatValueLine and ParseExport. Bad
 * inputs must fail, with messages checked by a fragment, by their start or just for being present.
 * Each table loop sets a trace, so a failure shows which case it came from.
 */
#include "tools/fenro-reg/reg_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace fenro_reg;

namespace {

// The length is explicit because the data may hold inner NULs, and so that a case can choose
// whether the literal's own terminator counts: B("text", 5) includes it, B("ab", 2) does not.
std::vector<BYTE> B(const char* s, size_t n) { return std::vector<BYTE>(s, s + n); }

}  // namespace

// Covers short and long root names in either case, dropped empty names, and texts whose first part
// is no root, the empty text among them.
TEST(RegTextKeyPath, RootsAndParts) {
  struct Case {
    const char* text;
    bool ok;
    HKEY root;
    const char* rootName;
    const char* sub;
  };
  const Case cases[] = {
      {"HKLM\\SOFTWARE\\_ZED", true, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "SOFTWARE\\_ZED"},
      {"hkey_current_user", true, HKEY_CURRENT_USER, "HKEY_CURRENT_USER", ""},
      {"HKCR\\CLSID\\", true, HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", "CLSID"},
      {"HKEY_CLASSES_ROOT\\\\a\\\\b", true, HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", "a\\b"},
      {"hkcu\\Mixed Case\\x", true, HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "Mixed Case\\x"},
      {"HKXX\\a", false, nullptr, "", ""},
      {"", false, nullptr, "", ""},
      {"SOFTWARE\\_ZED", false, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KeyPath k;
    std::string err;
    // Compared with the expected outcome rather than asserted true, so one loop serves good and
    // bad rows; a mismatch ends the test, since the checks below would mean nothing.
    ASSERT_EQ(ParseKeyPath(c.text, &k, &err), c.ok);
    if (!c.ok) {
      EXPECT_NE(err.find("unknown root key"), std::string::npos);
      continue;
    }
    EXPECT_EQ(k.root, c.root);
    EXPECT_EQ(k.rootName, c.rootName);
    EXPECT_EQ(k.sub, c.sub);
  }
}

// The number rows sit on both sides of each limit. 4294967296 has an allowed length and fails on
// range, 99999999999 fails on its eleven digits, and 0x100000000 on its nine hex digits. The
// expected DWORD bytes are little-endian.
TEST(RegTextSetData, TypesAndRanges) {
  struct Case {
    const char* type;
    std::string value;
    bool ok;
    DWORD outType;
    std::vector<BYTE> data;
  };
  const Case cases[] = {
      {"REG_DWORD", "0", true, REG_DWORD, {0, 0, 0, 0}},
      {"REG_DWORD", "4294967295", true, REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"REG_DWORD", "0x1234abCD", true, REG_DWORD, {0xCD, 0xAB, 0x34, 0x12}},
      {"reg_dword", "7", true, REG_DWORD, {7, 0, 0, 0}},
      {"REG_DWORD", "4294967296", false, 0, {}},
      {"REG_DWORD", "99999999999", false, 0, {}},
      {"REG_DWORD", "0x100000000", false, 0, {}},
      {"REG_DWORD", "-1", false, 0, {}},
      {"REG_DWORD", "12a", false, 0, {}},
      {"REG_DWORD", "", false, 0, {}},
      {"REG_DWORD", "0x", false, 0, {}},
      {"REG_DWORD", " 1", false, 0, {}},
      {"REG_BINARY", "01 02,ff:10", true, REG_BINARY, {1, 2, 0xFF, 0x10}},
      {"REG_BINARY", "0a0B", true, REG_BINARY, {0x0A, 0x0B}},
      {"REG_BINARY", "", true, REG_BINARY, {}},
      {"REG_BINARY", "0", false, 0, {}},
      {"REG_BINARY", "0 1", false, 0, {}},
      {"REG_BINARY", "zz", false, 0, {}},
      {"REG_NONE", "00", true, REG_NONE, {0}},
      {"REG_SZ", "text", true, REG_SZ, B("text", 5)},
      {"REG_SZ", "", true, REG_SZ, {0}},
      {"REG_EXPAND_SZ", "%TMP%\\x", true, REG_EXPAND_SZ, B("%TMP%\\x", 8)},
      {"REG_MULTI_SZ", "a\\0bc", true, REG_MULTI_SZ, B("a\0bc\0\0", 6)},
      {"REG_MULTI_SZ", "C:\\\\0dir\\0x", true, REG_MULTI_SZ, B("C:\\0dir\0x\0\0", 11)},
      {"REG_MULTI_SZ", "one", true, REG_MULTI_SZ, B("one\0\0", 5)},
      {"REG_MULTI_SZ", "", true, REG_MULTI_SZ, {0}},
      {"REG_QWORD", "1", false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    // A start value that no row expects, so a success that leaves the type unset is noticed.
    DWORD type = 99;
    std::vector<BYTE> data;
    std::string err;
    ASSERT_EQ(ParseSetData(c.type, c.value, &type, &data, &err), c.ok) << err;
    if (!c.ok) {
      // Only the presence of a message is checked here, not its wording.
      EXPECT_FALSE(err.empty());
      continue;
    }
    EXPECT_EQ(type, c.outType);
    EXPECT_EQ(data, c.data);
    // What get shows is what set takes back.
    DWORD again = 0;
    std::vector<BYTE> back;
    // The text may differ from the input while the bytes must not: 0x1234abCD is shown as
    // 305441741, and "01 02,ff:10" as "01 02 ff 10".
    ASSERT_TRUE(ParseSetData(c.type, DisplayData(type, data), &again, &back, &err)) << DisplayData(type, data);
    EXPECT_EQ(back, data);
  }
}

// Export lines: which form each value takes, and that each reads back to the same bytes.
TEST(RegTextExport, LinesAndTheirRoundTrip) {
  struct Case {
    std::string name;
    DWORD type;
    std::vector<BYTE> data;
    std::string line;
  };
  // Rows come in contrasting pairs: the same type goes out in its short form when the data fits it
  // and as hex(N) when it does not. REG_SZ without a final NUL, with an inner NUL or with no bytes
  // becomes hex(1), and a two-byte REG_DWORD becomes hex(4). The last rows check that a type
  // number without a name survives, up to the largest 32-bit one.
  const std::vector<Case> cases = {
      {"Name", REG_SZ, B("text", 5), "\"Name\"=\"text\""},
      {"", REG_SZ, B("default", 8), "@=\"default\""},
      {"q\"uo\\te", REG_SZ, B("a\"b\\c\n\t\r", 9), "\"q\\\"uo\\\\te\"=\"a\\\"b\\\\c\\n\\t\\r\""},
      {"hi\xC4", REG_SZ, B("\x01\x7f\xff", 4), "\"hi\\xc4\"=\"\\x01\\x7f\\xff\""},
      {"empty", REG_SZ, B("", 1), "\"empty\"=\"\""},
      {"unterminated", REG_SZ, B("ab", 2), "\"unterminated\"=hex(1):61,62"},
      {"inner nul", REG_SZ, B("a\0b", 4), "\"inner nul\"=hex(1):61,00,62,00"},
      {"no bytes", REG_SZ, {}, "\"no bytes\"=hex(1):"},
      {"DebugIsEnable", REG_DWORD, {1, 0, 0, 0}, "\"DebugIsEnable\"=dword:00000001"},
      {"big", REG_DWORD, {0xEF, 0xBE, 0xAD, 0xDE}, "\"big\"=dword:deadbeef"},
      {"short dword", REG_DWORD, {1, 2}, "\"short dword\"=hex(4):01,02"},
      {"bin", REG_BINARY, {0, 0x10, 0xFF}, "\"bin\"=hex:00,10,ff"},
      {"nobin", REG_BINARY, {}, "\"nobin\"=hex:"},
      {"path", REG_EXPAND_SZ, B("%T%", 4), "\"path\"=hex(2):25,54,25,00"},
      {"list", REG_MULTI_SZ, B("a\0b\0", 5), "\"list\"=hex(7):61,00,62,00,00"},
      {"none", REG_NONE, {9}, "\"none\"=hex(0):09"},
      {"odd type", 0x20, {1}, "\"odd type\"=hex(20):01"},
      {"max type", 0xFFFFFFFFu, {}, "\"max type\"=hex(ffffffff):"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = FormatValueLine(c.name, c.type, c.data);
    EXPECT_EQ(line, c.line);
    // A value line is accepted only below a key, so a key line is put before it.
    std::istringstream in("[HKLM\\X]\n" + line + "\n");
    std::vector<ImportKey> keys;
    std::string err;
    ASSERT_TRUE(ParseExport(in, &keys, &err)) << err;
    // The sizes are asserted because the lines below index into both vectors.
    ASSERT_EQ(keys.size(), 1u);
    ASSERT_EQ(keys[0].values.size(), 1u);
    EXPECT_EQ(keys[0].values[0].name, c.name);
    EXPECT_EQ(keys[0].values[0].type, c.type);
    EXPECT_EQ(keys[0].values[0].data, c.data);
  }
}

// Mixes CR LF and plain LF in one text. The second line holds only a CR, so it becomes empty and
// is skipped once that is removed.
TEST(RegTextExport, CommentsBlankLinesAndCrLf) {
  std::istringstream in(
      "; exported\r\n"
      "\r\n"
      "# another comment\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\_ZED]\r\n"
      "\"DebugMode\"=dword:00000002\r\n"
      "[HKCU\\Empty]\n");
  std::vector<ImportKey> keys;
  std::string err;
  ASSERT_TRUE(ParseExport(in, &keys, &err)) << err;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].path.sub, "SOFTWARE\\_ZED");
  ASSERT_EQ(keys[0].values.size(), 1u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(keys[0].values[0].data, (std::vector<BYTE>{2, 0, 0, 0}));
  EXPECT_EQ(keys[1].path.root, HKEY_CURRENT_USER);
  // A key line with no values below it still gives an entry.
  EXPECT_TRUE(keys[1].values.empty());
}

TEST(RegTextExport, MalformedLinesNameTheirLine) {
  struct Case {
    std::string text;
    std::string message;  // the start of the error
  };
  // Several rows differ from valid input by one detail: "01," has a trailing comma, "01 02" uses
  // the blank that only the command-line form allows, and 123456789 has one digit too many for
  // both a dword and a type number.
  const Case cases[] = {
      {"\"a\"=dword:1\n", "line 1: a value before the first [key]"},
      {"[HKLM\\X\n", "line 1: a key line ends with ]"},
      {"; c\n[HKZZ\\X]\n", "line 2: unknown root key"},
      {"[HKLM\\X]\n\"a\"=dword:123456789\n", "line 2: bad dword"},
      {"[HKLM\\X]\n\"a\"=dword:\n", "line 2: bad dword"},
      {"[HKLM\\X]\n\"a\"=hex:1,2\n", "line 2: bad hex bytes"},
      {"[HKLM\\X]\n\"a\"=hex:01,\n", "line 2: bad hex bytes"},
      {"[HKLM\\X]\n\"a\"=hex:01 02\n", "line 2: bad hex bytes"},
      {"[HKLM\\X]\n\"a\"=hex(zz):00\n", "line 2: bad hex(type)"},
      {"[HKLM\\X]\n\"a\"=hex(123456789):00\n", "line 2: bad hex(type)"},
      {"[HKLM\\X]\n\"a\"=\"open\n", "line 2: unterminated string"},
      {"[HKLM\\X]\n\"a\"=\"x\" more\n", "line 2: text after the closing quote"},
      {"[HKLM\\X]\n\"a\\q\"=\"x\"\n", "line 2: unknown escape"},
      {"[HKLM\\X]\n\"a\"=\"\\x0\"\n", "line 2: bad \\x escape"},
      {"[HKLM\\X]\n\"a\"=\"\\x00\"\n", "line 2: bad \\x escape"},
      {"[HKLM\\X]\n\"a\"=12\n", "line 2: unknown data form"},
      {"[HKLM\\X]\n\"a\"\n", "line 2: expected ="},
      {"[HKLM\\X]\nname=\"x\"\n", "line 2: expected a key"},
      {"[HKLM\\X]\n  \"a\"=\"x\"\n", "line 2: a line must not begin with blanks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    std::vector<ImportKey> keys;
    std::string err;
    EXPECT_FALSE(ParseExport(in, &keys, &err));
    // Only the start is compared, so the rest of a message can change without breaking the row;
    // the full text is printed on failure.
    EXPECT_EQ(err.substr(0, c.message.size()), c.message) << err;
  }
}
