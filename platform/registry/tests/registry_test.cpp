/*
 * Checks the registry calls rule by rule: names and paths, buffer sizes, deletion, access rights,
 * enumeration, batches, and the location and condition of the database file. Tests mostly build
 * keys and values through the fixture's helpers, then call the API directly and compare the exact
 * return code as well as the data, because callers tell a missing value, a deleted key and a short
 * buffer apart by that code. Some tests move to another database with platform::SetRegistryPath;
 * this invalidates handles opened earlier, so keys needed afterwards must be opened after the
 * switch.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "reg_fixture.h"

namespace {

// The explicit length allows embedded NULs and decides whether the terminator belongs to the data:
// B("abc", 3) leaves it out, B("abc", 4) includes it.
std::vector<BYTE> B(const char* s, size_t n) { return std::vector<BYTE>(s, s + n); }

// Gives the subkey name at index i and passes the call's result out through rc, which a loop needs
// to see where the list ends.
std::string EnumKeyName(HKEY k, DWORD i, LONG* rc) {
  char name[260];
  // Goes in as the buffer size including the NUL and comes back as the name's length without it,
  // so the string below is built from exactly the name.
  DWORD cch = sizeof name;
  *rc = RegEnumKeyExA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
  return *rc == ERROR_SUCCESS ? std::string(name, cch) : std::string();
}

// Works like EnumKeyName, but a default value has an empty name of its own, so only rc tells it
// from a failure.
std::string EnumValueName(HKEY k, DWORD i, LONG* rc) {
  char name[260];
  DWORD cch = sizeof name;
  *rc = RegEnumValueA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
  return *rc == ERROR_SUCCESS ? std::string(name, cch) : std::string();
}

}  // namespace

TEST_F(RegistryTest, NamesFoldCaseAndKeepTheirFirstCase) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\_Zed\\MixedCase");
  SetDword(k, "DebugIsEnable", 1);
  SetDword(k, "DEBUGISENABLE", 7);  // same value, new data, old spelling kept

  HKEY again = nullptr;
  DWORD disp = 0;
  // The same path in another case must lead to the existing key; the disposition shows that no
  // second key was made.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\_ZED\\mixedcase", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &again, &disp),
            ERROR_SUCCESS);
  opened_.push_back(again);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  DWORD v = 0, cb = sizeof v;
  ASSERT_EQ(RegQueryValueExA(again, "debugisenable", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);

  LONG rc;
  EXPECT_EQ(EnumValueName(k, 0, &rc), "DebugIsEnable");
  // Nothing at index 1 proves that the second spelling replaced the data and did not add a value.
  EXPECT_EQ(EnumValueName(k, 1, &rc), "");
  EXPECT_EQ(rc, static_cast<LONG>(ERROR_NO_MORE_ITEMS));

  HKEY parent = Create(HKEY_LOCAL_MACHINE, "Software\\_zed");
  EXPECT_EQ(EnumKeyName(parent, 0, &rc), "MixedCase");
  Create(HKEY_LOCAL_MACHINE, "software");
  // Later calls spelled the key "Software" and "software", yet the spelling of the first creation
  // stays.
  EXPECT_EQ(EnumKeyName(HKEY_LOCAL_MACHINE, 0, &rc), "SOFTWARE");
}

TEST_F(RegistryTest, FoldIsAsciiOnly) {
  HKEY k = Create(HKEY_CURRENT_USER, "Fold");
  SetDword(k, "\xC4x", 1);  // a byte above 0x7F has no case partner
  DWORD cb = 0;
  // In Latin-1 0xE4 is the small letter of 0xC4, but here they are two different names; only the
  // "x" after the byte folds, as the next check shows.
  EXPECT_EQ(RegQueryValueExA(k, "\xE4x", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExA(k, "\xC4X", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
}

TEST_F(RegistryTest, MissingKeysAndValues) {
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\_ZED", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(k, nullptr);
  HKEY z = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\_ZED");
  // The 5 is a marker: a query that fails must leave the caller's buffer alone, so code that
  // presets a default can rely on it.
  DWORD v = 5, cb = sizeof v;
  EXPECT_EQ(RegQueryValueExA(z, "DebugMask", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(RegDeleteValueA(z, "DebugMask"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(z, "Nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExA(nullptr, "x", nullptr, nullptr, nullptr, &cb), ERROR_INVALID_HANDLE);
  // The key exists since the Create above, so the missing place for the result is the only reason
  // to refuse.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, DefaultValueIsTheEmptyName) {
  HKEY k = Create(HKEY_CLASSES_ROOT, "scanif.scanner");
  // Written under a null name and read back under "", since both mean the key's default value.
  SetString(k, nullptr, "scanif scanner Class");
  char buf[64] = {};
  DWORD cb = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_STREQ(buf, "scanif scanner Class");
  // The size counts the terminator: 20 characters and the NUL make 21.
  EXPECT_EQ(cb, sizeof "scanif scanner Class");
}

// Reading a value into a caller's buffer: sizes, shortfalls and terminators.
TEST_F(RegistryTest, QueryBufferRules) {
  struct Case {
    const char* what;
    DWORD type;
    std::vector<BYTE> stored;
    DWORD bufSize;  // 0xFFFFFFFF: no buffer, size query only
    LONG rc;
    DWORD size;
    // Its length sets how many bytes are compared; a trailing 0xEE stands for a byte the call must
    // not have touched.
    std::vector<BYTE> got;  // the first bytes of the buffer after the call
  };
  const DWORD kSizeOnly = 0xFFFFFFFFu;
  // String types are reported as if properly terminated. "abc" stored as 3 bytes gives size 4 and
  // a NUL when 8 bytes are free; a buffer of exactly 3 still succeeds, with the raw bytes and no
  // NUL; a buffer of 2 fails and asks for 4. REG_MULTI_SZ is filled up to two final NULs, so both
  // 3 and 4 stored bytes of "a\0b" come back as 5. Other types keep their stored length, and on
  // ERROR_MORE_DATA nothing is copied.
  const std::vector<Case> cases = {
      {"dword into dword", REG_DWORD, {1, 2, 3, 4}, 4, ERROR_SUCCESS, 4, {1, 2, 3, 4}},
      {"2 bytes into a dword", REG_DWORD, {7, 8}, 4, ERROR_SUCCESS, 2, {7, 8, 0xEE, 0xEE}},
      {"8 bytes into a dword", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}, 4, ERROR_MORE_DATA, 8, {0xEE, 0xEE, 0xEE, 0xEE}},
      {"string size", REG_SZ, B("abc", 4), kSizeOnly, ERROR_SUCCESS, 4, {}},
      {"string too long", REG_SZ, B("abc", 4), 3, ERROR_MORE_DATA, 4, {0xEE, 0xEE, 0xEE}},
      {"string exact", REG_SZ, B("abc", 4), 4, ERROR_SUCCESS, 4, B("abc", 4)},
      {"unterminated, room", REG_SZ, B("abc", 3), 8, ERROR_SUCCESS, 4, B("abc", 4)},
      {"unterminated, no room", REG_SZ, B("abc", 3), 3, ERROR_SUCCESS, 3, B("abc\xEE", 4)},
      {"unterminated size", REG_EXPAND_SZ, B("%T%", 3), kSizeOnly, ERROR_SUCCESS, 4, {}},
      {"unterminated, too short", REG_SZ, B("abc", 3), 2, ERROR_MORE_DATA, 4, {0xEE, 0xEE}},
      {"empty string", REG_SZ, {}, 4, ERROR_SUCCESS, 1, {0, 0xEE}},
      {"multi without end", REG_MULTI_SZ, B("a\0b", 3), 8, ERROR_SUCCESS, 5, B("a\0b\0\0", 5)},
      {"multi with one end", REG_MULTI_SZ, B("a\0b\0", 4), 8, ERROR_SUCCESS, 5, B("a\0b\0\0", 5)},
      {"multi complete", REG_MULTI_SZ, B("a\0b\0\0", 5), 8, ERROR_SUCCESS, 5, B("a\0b\0\0\xEE", 6)},
      {"empty binary", REG_BINARY, {}, 4, ERROR_SUCCESS, 0, {0xEE}},
      {"binary keeps nuls", REG_BINARY, {0, 0, 9}, 4, ERROR_SUCCESS, 3, {0, 0, 9, 0xEE}},
      {"no type", REG_NONE, {5}, 4, ERROR_SUCCESS, 1, {5, 0xEE}},
  };
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\QueryCases");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case reuses the name "v", so each round also checks that a write replaces both type
    // and data of the previous one.
    SetBytes(k, "v", c.type, c.stored);
    // At 16 bytes the buffer is larger than the biggest size passed in, 8, so a small overrun
    // stays inside the vector.
    std::vector<BYTE> buf(16, 0xEE);
    DWORD size = c.bufSize == kSizeOnly ? 0 : c.bufSize;
    // No case stores type 99, so the type has to be filled in even when the data do not fit.
    DWORD type = 99;
    LONG rc = RegQueryValueExA(k, "v", nullptr, &type, c.bufSize == kSizeOnly ? nullptr : buf.data(), &size);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::vector<BYTE>(buf.begin(), buf.begin() + c.got.size()), c.got);
  }
}

TEST_F(RegistryTest, ExistenceQueryWithoutSize) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Q");
  SetDword(k, "present", 1);
  DWORD type = 0;
  // With neither buffer nor size the call only tests for existence, but still reports the type.
  EXPECT_EQ(RegQueryValueExA(k, "present", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  BYTE b[4];
  // A buffer without a size is refused, as the call could not know how much it may write.
  EXPECT_EQ(RegQueryValueExA(k, "present", nullptr, nullptr, b, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExA(k, "bad", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, ClassesRootIsMachineSoftwareClasses) {
  HKEY clsid = Create(HKEY_CLASSES_ROOT, "CLSID\\{8AA2A8A0-E89C-4774-B132-451D4D3915FC}\\InprocServer32");
  SetString(clsid, "ThreadingModel", "Both");
  HKEY viaMachine = nullptr;
  // The key was made through HKEY_CLASSES_ROOT and is opened through the machine root in other
  // letter case, so mapping and case folding must work together.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                          "SOFTWARE\\CLASSES\\clsid\\{8aa2a8a0-e89c-4774-b132-451d4d3915fc}\\inprocserver32", 0,
                          KEY_READ, &viaMachine),
            ERROR_SUCCESS);
  opened_.push_back(viaMachine);
  char buf[16];
  DWORD cb = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(viaMachine, "threadingmodel", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb),
            ERROR_SUCCESS);
  EXPECT_STREQ(buf, "Both");
  // Values straight on the root handle land on the Classes key.
  SetString(HKEY_CLASSES_ROOT, "onroot", "x");
  HKEY classes = Create(HKEY_LOCAL_MACHINE, "Software\\Classes");
  // Only the return code counts here; cb is a leftover variable that receives the size.
  EXPECT_EQ(RegQueryValueExA(classes, "ONROOT", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
  // An empty path means the key of the handle itself, and a root cannot be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, PathsSkipEmptyPartsAndRefuseLongNames) {
  HKEY k = Create(HKEY_CURRENT_USER, "A\\\\B\\");
  HKEY same = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "a\\b", 0, KEY_READ, &same), ERROR_SUCCESS);
  opened_.push_back(same);
  SetDword(k, "x", 3);
  DWORD cb = 0;
  // Reading through one handle what the other wrote shows that both stand for one key.
  EXPECT_EQ(RegQueryValueExA(same, "x", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
  HKEY self = nullptr;
  ASSERT_EQ(RegOpenKeyExA(k, nullptr, 0, KEY_READ, &self), ERROR_SUCCESS);  // the key itself
  opened_.push_back(self);
  EXPECT_EQ(RegQueryValueExA(self, "x", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);

  // One character more than the 255 that Windows allows for a key name.
  std::string longName(256, 'n');
  HKEY bad = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, longName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &bad, nullptr),
            ERROR_INVALID_PARAMETER);
  // On Windows a volatile key disappears at shutdown; the request is refused instead of being
  // stored as a lasting key.
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Volatile", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &bad, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, DeletingKeys) {
  HKEY clsid = Create(HKEY_CLASSES_ROOT, "CLSID");
  Create(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32");
  Create(HKEY_CLASSES_ROOT, "CLSID\\{X}\\ProgID");
  Create(HKEY_CLASSES_ROOT, "CLSID\\{Y}");
  SetString(clsid, "keep", "me");

  EXPECT_EQ(RegDeleteKeyA(clsid, "{X}"), ERROR_ACCESS_DENIED);  // has subkeys
  // A path below the handle works too, and ProgID has no subkeys; {X} keeps InprocServer32, so the
  // tree deletion that follows still has something to remove beneath it.
  EXPECT_EQ(RegDeleteKeyA(clsid, "{X}\\ProgID"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeA(clsid, "{x}"), ERROR_SUCCESS);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExA(clsid, "{X}\\InprocServer32", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(clsid, "{X}", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);

  LONG rc;
  // {Y} is now first: the sibling survived, and indexes close up after a deletion.
  EXPECT_EQ(EnumKeyName(clsid, 0, &rc), "{Y}");
  EXPECT_EQ(EnumKeyName(clsid, 1, &rc), "");
  EXPECT_EQ(rc, static_cast<LONG>(ERROR_NO_MORE_ITEMS));

  // Emptying a key keeps the key.
  EXPECT_EQ(RegDeleteTreeA(clsid, nullptr), ERROR_SUCCESS);
  // Starting at 9 makes sure the zeros below were written by the call.
  DWORD subkeys = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyA(clsid, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 0u);

  // Deleting a root is refused while emptying one is allowed; the lone backslash in the next call
  // has no non-empty part and so names the root itself.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "\\"), ERROR_SUCCESS);  // empties the root, keeps it
}

TEST_F(RegistryTest, HandleOfADeletedKeyFailsCleanly) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gone");
  SetDword(k, "v", 1);
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gone"), ERROR_SUCCESS);
  DWORD cb = 0;
  // The handle is still open, and the code differs from ERROR_FILE_NOT_FOUND so that a caller can
  // tell a vanished key from a missing value.
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_BINARY, nullptr, 0), ERROR_KEY_DELETED);
  HKEY sub = nullptr;
  // Creating below a deleted key must fail and not bring its parents back.
  EXPECT_EQ(RegCreateKeyExA(k, "child", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &sub,
                            nullptr),
            ERROR_KEY_DELETED);
  // A key of the same name made again is another key.
  HKEY fresh = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gone");
  SetDword(fresh, "v", 2);
  // A handle is tied to the key it was opened on, not to the path, so it must not see the value 2
  // of the new key.
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, ClosedOrForeignHandlesAreRefused) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Closing", &k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  DWORD cb = 0;
  // The second close has to be recognised as such, which needs a check of the handle before it is
  // used.
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
  // Closing a root succeeds although no open call came before it.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // The address of a local variable is a valid pointer but no key, so a check for null alone would
  // not pass this test.
  int notAKey = 0;
  EXPECT_EQ(RegQueryValueExA(reinterpret_cast<HKEY>(&notAKey), "x", nullptr, nullptr, nullptr, &cb),
            ERROR_INVALID_HANDLE);

  HKEY before = Create(HKEY_CURRENT_USER, "Switch");
  const std::string other = (dir_ / "other.sqlite").string();
  platform::SetRegistryPath(other.c_str());
  // A handle from the old database must not be applied to the new one, where it could meet an
  // unrelated key.
  EXPECT_EQ(RegQueryValueExA(before, "x", nullptr, nullptr, nullptr, &cb), ERROR_INVALID_HANDLE);
  EXPECT_EQ(platform::RegistryPath(), other);
}

TEST_F(RegistryTest, AccessRightsOfTheHandle) {
  Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights");
  struct Case {
    REGSAM sam;
    // What the handle should allow: reading values, writing them, listing subkeys and creating
    // them.
    bool query, set, enumerate, create;
  };
  // KEY_READ covers querying and listing, KEY_WRITE covers setting and creating, and a generic
  // right must be translated to the same specific ones. Row order matters little, since the
  // reading checks look only for a denial.
  const Case cases[] = {
      {KEY_READ, true, false, true, false},
      {KEY_QUERY_VALUE, true, false, false, false},
      {KEY_WRITE, false, true, false, true},
      {KEY_ALL_ACCESS, true, true, true, true},
      {0x80000000u /* generic read */, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sam);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", 0, c.sam, &k), ERROR_SUCCESS);
    DWORD v = 1, cb = sizeof v;
    LONG set = RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
    EXPECT_EQ(set == ERROR_SUCCESS, c.set);
    if (!c.set) {
      EXPECT_EQ(set, static_cast<LONG>(ERROR_ACCESS_DENIED));
    }
    // Only the denial is tested, not success: in the first two rows no write has happened yet, so
    // the permitted query ends in ERROR_FILE_NOT_FOUND and still counts as allowed.
    EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb) != ERROR_ACCESS_DENIED,
              c.query);
    char name[16];
    DWORD cch = sizeof name;
    // Likewise the key has no subkeys at this point, so a permitted listing ends in
    // ERROR_NO_MORE_ITEMS.
    EXPECT_EQ(RegEnumKeyExA(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_ACCESS_DENIED,
              c.enumerate);
    HKEY sub = nullptr;
    LONG made = RegCreateKeyExA(k, "NewChild", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &sub, nullptr);
    EXPECT_EQ(made == ERROR_SUCCESS, c.create);
    if (sub) {
      RegCloseKey(sub);
      // Removing the child gives each row the same empty key to start from; it also shows that the
      // parent handle can delete what it created.
      ASSERT_EQ(RegDeleteKeyA(k, "NewChild"), ERROR_SUCCESS);
    }
    RegCloseKey(k);
  }
}

TEST_F(RegistryTest, EnumerationOrderAndShortBuffers) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Enum");
  for (const char* n : {"beta", "Alpha", "gamma", "ALPHA2"}) Create(k, n);
  for (const char* n : {"z", "A", "m"}) SetDword(k, n, 1);
  LONG rc;
  std::vector<std::string> keys, values;
  for (DWORD i = 0;; ++i) {
    std::string n = EnumKeyName(k, i, &rc);
    if (rc != ERROR_SUCCESS) break;
    keys.push_back(n);
  }
  EXPECT_EQ(rc, static_cast<LONG>(ERROR_NO_MORE_ITEMS));
  // Keys come sorted without regard to case, whatever order they were created in. Plain byte order
  // would put "ALPHA2" before "Alpha", as "L" sorts below "l".
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma"}));
  for (DWORD i = 0;; ++i) {
    std::string n = EnumValueName(k, i, &rc);
    if (rc != ERROR_SUCCESS) break;
    values.push_back(n);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"z", "A", "m"}));  // creation order

  char small[5];
  DWORD cch = sizeof small;  // "Alpha" needs 6 with its NUL
  EXPECT_EQ(RegEnumKeyExA(k, 0, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = 6;
  char fits[6];
  EXPECT_EQ(RegEnumKeyExA(k, 0, fits, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // 6 went in as the buffer size, and 5 comes out as the length without the NUL.
  EXPECT_EQ(cch, 5u);
  EXPECT_STREQ(fits, "Alpha");
  // This older form takes the size by value and returns no length, so the caller depends on the
  // terminator; "gamma" fills the 6 bytes exactly.
  EXPECT_EQ(RegEnumKeyA(k, 3, fits, sizeof fits), ERROR_SUCCESS);
  EXPECT_STREQ(fits, "gamma");

  // The data of an enumerated value follow the query rules.
  DWORD type = 0, data = 0, cb = 2;
  char vname[4];
  cch = sizeof vname;
  // The name "z" fits its buffer, so the failure comes from the data: 4 bytes stored, 2 offered,
  // and cb returns the 4 needed.
  EXPECT_EQ(RegEnumValueA(k, 0, vname, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 4u);
}

TEST_F(RegistryTest, InfoKeyCountsAndLengths) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Info");
  Create(k, "a");
  Create(k, "longest_subkey");
  SetString(k, "NamedValue", "0123456789");
  SetDword(k, "n", 1);
  DWORD subkeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 2u);
  // Name lengths leave out the NUL: "longest_subkey" has 14 characters and "NamedValue" 10.
  EXPECT_EQ(maxSub, 14u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxName, 10u);
  // Data lengths are in bytes and include the stored NUL: ten digits and the terminator make 11,
  // more than the 4 of the DWORD.
  EXPECT_EQ(maxData, 11u);
}

TEST_F(RegistryTest, ReadingCreatesNoDatabase) {
  // Neither of the two folder levels exists yet, so the test can see which call creates them.
  const std::filesystem::path folder = dir_ / "state" / "fenro";
  const std::string db = (folder / "registry.sqlite").string();
  platform::SetRegistryPath(db.c_str());
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\_ZED", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  DWORD cb = 0;
  // The roots behave as existing but empty keys even without a database file, so only the value is
  // reported missing.
  EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "x", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  char name[8];
  DWORD cch = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(HKEY_CURRENT_USER, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  // Checking the topper folder also catches a read that creates directories but no file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state"));

  HKEY made = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\_ZED");
  ASSERT_NE(made, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // Every folder level created on the way is open to its owner only; the mask strips the file type
  // bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RegistryTest, DefaultPathFromTheEnvironment) {
  struct Case {
    const char* registry;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  // FENRO_REGISTRY is taken as a full file path and goes first, with an empty string counting as
  // unset. Next comes XDG_STATE_HOME, but only if absolute: "relative" is passed over and the path
  // is built from HOME with .local/state.
  const Case cases[] = {
      {"/x/reg.sqlite", "/state", "/home/u", "/x/reg.sqlite"},
      {nullptr, "/state", "/home/u", "/state/fenro/registry.sqlite"},
      {"", "/state", "/home/u", "/state/fenro/registry.sqlite"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/state/fenro/registry.sqlite"},
      {nullptr, "relative", "/home/u", "/home/u/.local/state/fenro/registry.sqlite"},
  };
  auto put = [](const char* name, const char* v) {
    if (v) {
      setenv(name, v, 1);
    } else {
      unsetenv(name);
    }
  };
  std::vector<std::pair<const char*, std::string>> saved;
  for (const char* n : {"FENRO_REGISTRY", "XDG_STATE_HOME", "HOME"}) {
    const char* v = std::getenv(n);
    // The text is copied because a later setenv may invalidate the pointer from getenv. Unset and
    // empty are both saved as "", and the restore at the end unsets the variable for either.
    saved.emplace_back(n, v ? v : "");
  }
  // Null drops the path set explicitly, so the environment decides. It is called once before the
  // loop, which therefore also requires RegistryPath to follow later changes of the variables.
  platform::SetRegistryPath(nullptr);
  for (const Case& c : cases) {
    put("FENRO_REGISTRY", c.registry);
    put("XDG_STATE_HOME", c.xdg);
    put("HOME", c.home);
    EXPECT_EQ(platform::RegistryPath(), c.expected);
  }
  for (const auto& [n, v] : saved) put(n, v.empty() ? nullptr : v.c_str());
}

TEST_F(RegistryTest, BatchCommitsOrRollsBackAsOne) {
  HKEY k = Create(HKEY_CURRENT_USER, "Batch");
  ASSERT_EQ(platform::RegBeginBatch(), ERROR_SUCCESS);
  EXPECT_EQ(platform::RegBeginBatch(), ERROR_INVALID_PARAMETER);  // no nesting
  SetDword(k, "one", 1);
  HKEY sub = Create(k, "Sub");
  SetDword(sub, "two", 2);
  ASSERT_EQ(platform::RegRollbackBatch(), ERROR_SUCCESS);
  DWORD cb = 0;
  // The key itself was made before the batch and survives the rollback, so only its value is
  // missing.
  EXPECT_EQ(RegQueryValueExA(k, "one", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  // This key was created inside the batch; the rollback removed it, and its handle now acts like
  // that of any deleted key.
  EXPECT_EQ(RegQueryValueExA(sub, "two", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);

  ASSERT_EQ(platform::RegBeginBatch(), ERROR_SUCCESS);
  SetDword(k, "one", 1);
  // A failing call inside the batch undoes only itself.
  EXPECT_EQ(RegDeleteKeyA(k, "missing"), ERROR_FILE_NOT_FOUND);
  // The commit must still succeed after the failed deletion, and the value written before that
  // failure must be kept.
  ASSERT_EQ(platform::RegCommitBatch(), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(k, "one", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
  // The batch ended with the commit above, so there is nothing left to commit.
  EXPECT_EQ(platform::RegCommitBatch(), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, RawBytesComeBackAsStored) {
  HKEY k = Create(HKEY_CURRENT_USER, "Raw");
  SetBytes(k, "unterminated", REG_SZ, B("abc", 3));
  // A type number outside the standard set is stored and returned unchanged, along with data that
  // begin with a NUL.
  SetBytes(k, "custom", 0x1234, B("\0\1", 2));
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  const Case cases[] = {{"UNTERMINATED", REG_SZ, B("abc", 3)}, {"custom", 0x1234, B("\0\1", 2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD type = 0;
    std::vector<BYTE> data;
    // Unlike RegQueryValueExA this call adds no terminator: the 3 bytes of "abc" come back as 3,
    // not 4.
    ASSERT_EQ(platform::RegQueryValueBytes(k, c.name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_EQ(platform::RegQueryValueBytes(k, "missing", &type, &data), ERROR_FILE_NOT_FOUND);
  HKEY writeOnly = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Raw", 0, KEY_SET_VALUE, &writeOnly), ERROR_SUCCESS);
  // The value exists, but a handle opened only for setting values may not read it, so the raw call
  // obeys the same rights as the normal query.
  EXPECT_EQ(platform::RegQueryValueBytes(writeOnly, "custom", &type, &data), ERROR_ACCESS_DENIED);
  RegCloseKey(writeOnly);
}

TEST_F(RegistryTest, DamagedDatabaseGivesAnError) {
  const std::string junk = (dir_ / "junk.sqlite").string();
  {
    std::FILE* f = std::fopen(junk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a database, only some text that is long enough to be read as a header", f);
    // Closing flushes the text to the file before the registry is pointed at it.
    std::fclose(f);
  }
  platform::SetRegistryPath(junk.c_str());
  HKEY k = nullptr;
  // A damaged file must not pass for an empty registry, which would answer ERROR_FILE_NOT_FOUND
  // and lead callers to carry on with defaults.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(k, nullptr);
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExA(HKEY_CURRENT_USER, "x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v),
            ERROR_REGISTRY_IO_FAILED);
}
