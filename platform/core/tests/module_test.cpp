/*
 * Checks the module calls against a real shared library, a built-in table reached by a .dll name,
 * and string files that stand in for resource libraries. It also covers the parsing of security
 * descriptor text and the version query. The resource tests share a fixture that points
 * FENRO_RESOURCE_DIR at a temporary folder, and each test writes its data there before loading.
 * Loads are counted, so the tests pair them with FreeLibrary, and many failure checks clear the
 * last error first so that an older value cannot satisfy them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/module.h"
#include "platform/security.h"
#include "platform/version.h"
#include "test_support/fenro_test.h"

namespace {

using ConvertFn = BOOL (*)(LPCSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);

TEST(ModuleTest, LoadsAPathAndFindsItsSymbols) {
  HMODULE h = LoadLibraryA(FENRO_TEST_MODULE);
  ASSERT_NE(h, nullptr);
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(h, "fenro_test_answer"));
  ASSERT_NE(answer, nullptr);
  // The 42 here and the 7 below are what test_module.c returns and stores, so they prove that the
  // addresses lead into that library.
  EXPECT_EQ(answer(), 42);
  auto* counter = reinterpret_cast<int*>(GetProcAddress(h, "fenro_test_counter"));
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(*counter, 7);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(h, "no_such_symbol"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Win32 callers pass an ordinal as a small number in the name pointer. It has to be refused
  // before anything reads it as text, since address 5 holds no string.
  EXPECT_EQ(GetProcAddress(h, reinterpret_cast<LPCSTR>(5)), nullptr) << "ordinals are refused";

  char path[PATH_MAX];
  DWORD n = GetModuleFileNameA(h, path, sizeof path);
  ASSERT_GT(n, 0u);
  char real[PATH_MAX];
  // Both paths go through realpath because the loader may report another spelling of the same
  // file.
  ASSERT_NE(realpath(FENRO_TEST_MODULE, real), nullptr);
  char got[PATH_MAX];
  ASSERT_NE(realpath(path, got), nullptr);
  EXPECT_STREQ(got, real);
  EXPECT_EQ(platform::ModuleFromAddress(reinterpret_cast<const void*>(answer)), h);

  EXPECT_TRUE(FreeLibrary(h));
  // From here h is only a stale value, and the second call must recognise it as such.
  EXPECT_FALSE(FreeLibrary(h)) << "its load was already given back";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ModuleTest, DllNamesMapToTheBuiltInTableOrToALibrary) {
  // The upper-case name shows that the lookup ignores case.
  HMODULE adv = LoadLibraryA("ADVAPI32.DLL");
  ASSERT_NE(adv, nullptr);
  auto convert = reinterpret_cast<ConvertFn>(
      GetProcAddress(adv, "ConvertStringSecurityDescriptorToSecurityDescriptorA"));
  ASSERT_NE(convert, nullptr);
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_TRUE(convert("D:(A;OICI;GA;;;SY)", SDDL_REVISION_1, &sd, nullptr));
  EXPECT_TRUE(IsValidSecurityDescriptor(sd));
  EXPECT_EQ(LocalFree(sd), nullptr);
  // A name that the table lacks gives null, even though the module itself loaded.
  EXPECT_EQ(GetProcAddress(adv, "RegOpenKeyExA"), nullptr);
  EXPECT_TRUE(FreeLibrary(adv));

  // "fenrotestmod.dll" is "libfenrotestmod.so": once loaded by path, the loader knows it
  // by that name.
  HMODULE byPath = LoadLibraryA(FENRO_TEST_MODULE);
  ASSERT_NE(byPath, nullptr);
  // GetModuleHandleA adds no reference in Win32, so the single FreeLibrary below balances the one
  // load.
  HMODULE byDll = GetModuleHandleA("fenrotestmod.dll");
  EXPECT_EQ(byDll, byPath);
  FreeLibrary(byPath);

  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("fnnosuch.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryA(""), nullptr);
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
}

TEST(ModuleTest, BogusModuleHandlesAreRefused) {
  // The number was never handed out as a handle, so the calls must look it up and not follow it as
  // a pointer.
  auto bogus = reinterpret_cast<HMODULE>(0x1234);
  EXPECT_FALSE(FreeLibrary(bogus));
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_EQ(GetProcAddress(bogus, "x"), nullptr);
  char buf[64];
  EXPECT_EQ(GetModuleFileNameA(bogus, buf, sizeof buf), 0u);
}

TEST(ModuleTest, ExecutablePathAndTruncation) {
  char exe[PATH_MAX];
  // readlink writes no terminating NUL, so one byte is held back for the one added below.
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  exe[len] = '\0';
  char buf[PATH_MAX];
  EXPECT_EQ(GetModuleFileNameA(nullptr, buf, sizeof buf), static_cast<DWORD>(len));
  EXPECT_STREQ(buf, exe);
  char small[8];
  SetLastError(0);
  // With 8 bytes the result is the first 7 characters and a NUL, and the return value is the
  // buffer size, not the length of the text. Callers detect the cut that way.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), sizeof small);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), std::string(exe, 7));
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, 0), 0u);
}

TEST(SecurityTest, DescriptorTextIsValidated) {
  const char* good[] = {
      "D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;IU)(A;OICI;GA;;;AU)(A;OICI;GA;;;RD)(A;OICI;GA;;;PU)"
      "(A;OICI;GA;;;BU)(A;OICI;GA;;;LS)",
      "O:BAG:SYD:P(A;;0x001F0003;;;S-1-5-32-544)",
      "D:",
      "O:DGG:DG",
      "D:AI(D;ID;GRGW;;;WD)S:(AU;SA;FA;;;WD)",
  };
  // "D:" passes as a section without entries, while "O:" is in the bad list because an owner needs
  // an account.
  for (const char* t : good) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(t, SDDL_REVISION_1, &sd, &size)) << t;
    EXPECT_GT(size, 0u);
    LocalFree(sd);
  }
  const char* bad[] = {
      "",           "D",
      "X:(A;;GA;;;SY)",  "D:(A;OICI;GA;;;SY",  // unclosed
      "D:(A;OICI;GA;;SY)",                      // five fields
      "D:(Q;OICI;GA;;;SY)",                     // unknown entry type
      "D:(A;ZZ;GA;;;SY)",                       // unknown flag
      "D:(A;;GZ;;;SY)",                         // unknown right
      "D:(A;;GA;;;XX)",                         // unknown account
      "D:(A;;GA;;;S-1-)",                       // broken SID
      "D:(A;;GA;;;SY)D:(A;;GA;;;SY)",           // section twice
      "O:",
  };
  for (const char* t : bad) {
    // Starting from a non-null value makes the null check below prove that a failed call
    // overwrites the output.
    PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(t, SDDL_REVISION_1, &sd, nullptr)) << t;
    EXPECT_EQ(sd, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The text "D:" is accepted above with SDDL_REVISION_1, so the revision 2 alone causes this
  // refusal.
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:", 2, &sd, nullptr));
}

TEST(VersionTest, AnswersAnNtPlatform) {
  OSVERSIONINFOA v{};
  // The braces zeroed dwOSVersionInfoSize, and the caller has to fill it in before the call is
  // accepted.
  EXPECT_FALSE(GetVersionExA(&v)) << "size not set";
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_GE(v.dwMajorVersion, 5u);
}

}  // namespace

namespace {

// The variable belongs to the whole process, so TearDown removes it to keep later tests from
// reading this folder.
class ResourceModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fenro_test::MakeTempDir("res");
    setenv("FENRO_RESOURCE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { unsetenv("FENRO_RESOURCE_DIR"); }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next load. Writing the same name again replaces the old contents.
  void Write(const char* file, const std::string& text) { std::ofstream(dir_ + "/" + file) << text; }
  std::string dir_;
};

TEST_F(ResourceModuleTest, StringsComeFromTheDataFileOnly) {
  // The doubled backslash puts a backslash and a t in the file; the loader turns them into one
  // tab, which makes string 2 eight characters long. String 17 has 700 characters to overrun the
  // 640-byte buffer.
  Write("fnnvrres.dll.strings", "# defaults\n1=First string\n2=Tab\\there\n\n17=" + std::string(700, 'x') + "\n");
  HMODULE h = LoadLibraryA("FNNVRRES.DLL");
  ASSERT_NE(h, nullptr);
  char buf[640];
  EXPECT_EQ(LoadStringA(h, 1, buf, sizeof buf), 12);
  EXPECT_STREQ(buf, "First string");
  EXPECT_EQ(LoadStringA(h, 2, buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "Tab\there");
  EXPECT_EQ(LoadStringA(h, 17, buf, sizeof buf), 639) << "cut to the buffer, NUL kept";
  EXPECT_EQ(std::strlen(buf), 639u);
  EXPECT_EQ(LoadStringA(h, 3, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(GetProcAddress(h, "DllMain"), nullptr) << "no code in a resource library";
  // This second load returns the same handle and raises its count to two, so the strings stay
  // readable after the first FreeLibrary and are gone after the second.
  HMODULE again = LoadLibraryA("fnnvrres.dll");
  EXPECT_EQ(again, h);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(LoadStringA(h, 1, buf, sizeof buf), 12) << "still loaded once";
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(LoadStringA(h, 1, buf, sizeof buf), 0);
}

TEST_F(ResourceModuleTest, MalformedFilesAreRefusedWhole) {
  // In order: a line without '=', an id that is no number, an id too large, a repeated id, an
  // unknown escape and an empty id. The valid first line in some of them must not save the file.
  const char* bad[] = {"1=ok\nnot a line\n", "x=1\n", "70000=big\n", "1=a\n1=twice\n", "1=bad\\q\n", "=none\n"};
  for (const char* text : bad) {
    Write("broken.dll.strings", text);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("broken.dll"), nullptr) << text;
    EXPECT_EQ(GetLastError(), ERROR_BAD_FORMAT) << text;
  }
  SetLastError(0);
  // Without a strings file the error is "not found", which keeps a missing library apart from a
  // malformed one.
  EXPECT_EQ(LoadLibraryA("absent.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace

namespace {

TEST_F(ResourceModuleTest, AsADataFileNoCodeIsEverLoaded) {
  // Known by its .dll name once loaded by path: LoadLibraryA would hand out its code.
  HMODULE code = LoadLibraryA(FENRO_TEST_MODULE);
  ASSERT_NE(code, nullptr);
  HMODULE byName = LoadLibraryA("fenrotestmod.dll");
  ASSERT_EQ(byName, code);
  // This gives back only the by-name load. The first one lasts until the end of the test, so the
  // library's code stays within reach while the data-file loads are tried.
  FreeLibrary(byName);

  SetLastError(0);
  EXPECT_EQ(LoadLibraryExA("fenrotestmod.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  const struct {
    const char* name;
    HANDLE file;
    DWORD flags;
  } refused[] = {
      {FENRO_TEST_MODULE, nullptr, LOAD_LIBRARY_AS_DATAFILE},  // a path
      {"fenrotestmod.so", nullptr, LOAD_LIBRARY_AS_DATAFILE},
      {"", nullptr, LOAD_LIBRARY_AS_DATAFILE},
      {nullptr, nullptr, LOAD_LIBRARY_AS_DATAFILE},
      {"fenrotestmod.dll", nullptr, 0x8},
      {"fenrotestmod.dll", reinterpret_cast<HANDLE>(1), LOAD_LIBRARY_AS_DATAFILE},
  };
  // Each row breaks one condition: a bare name ending in .dll, no file handle, and exactly the
  // data-file flag. The error differs from the one for a well-formed name without data.
  for (const auto& r : refused) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExA(r.name, r.file, r.flags), nullptr) << (r.name ? r.name : "(null)");
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << (r.name ? r.name : "(null)");
  }

  // With its strings file it is that data, and only that.
  Write("fenrotestmod.dll.strings", "1=data\n");
  // The mixed-case name still finds the lower-case strings file.
  HMODULE data = LoadLibraryExA("FenroTestMod.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr);
  EXPECT_NE(data, code);
  char buf[16];
  EXPECT_EQ(LoadStringA(data, 1, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "data");
  EXPECT_TRUE(FreeLibrary(data));
  Write("fenrotestmod.dll.strings", "not a line\n");
  SetLastError(0);
  // The earlier data handle was freed above, so this load has to read the rewritten file and
  // refuse it.
  EXPECT_EQ(LoadLibraryExA("fenrotestmod.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_FORMAT);
  FreeLibrary(code);
}

}  // namespace
