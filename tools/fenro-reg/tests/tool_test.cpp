// Runs the built fenro-reg against a temporary database.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"

namespace fs = std::filesystem;

namespace {

// Status stays -1 when there is no exit code to report: fork failed, the tool was killed by a
// signal, or it hung.
struct Result {
  int status = -1;
  std::string out, err;
};

// Gives an empty string for a file that cannot be opened as well as for an empty one.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is closed on return, so the bytes are in the file before a tool started next opens
// it.
void WriteAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// How a run differs from the plain one.
struct Extra {
  // Applied after FENRO_REGISTRY is set, so an entry of that name would win over the database
  // path.
  std::vector<std::pair<std::string, std::string>> env;
  bool asNobody = false;  // when root: as the unprivileged user, so that file permissions hold
};

// Gives each test its own folder and database path, shared by two routes: Run() starts the real
// tool on it, and direct registry calls in the test process reach the same file. Tests use the
// second route for data whose exact bytes matter.
class FenroRegTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("FENRO_TEST_TMP");
    // An empty variable counts as unset.
    if (!base || !*base) base = std::getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    fs::create_directories(base);
    std::string templ = std::string(base) + "/fenroreg-XXXXXX";
    // mkdtemp() rewrites the X characters in place, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    db_ = (dir_ / "registry.sqlite").string();
    platform::SetRegistryPath(db_.c_str());
  }
  void TearDown() override {
    platform::SetRegistryPath(nullptr);
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up cannot turn into a test failure.
    fs::remove_all(dir_, ec);
  }

  // Runs the tool on `db` (default: this test's database), with `input` on its stdin.
  Result Run(const std::vector<std::string>& args, const std::string& input = "", const std::string& db = "",
             const Extra& extra = {}) {
    // The three files are reused by each run; their contents are copied into the Result before the
    // next run overwrites them. Files rather than pipes also mean that a tool with megabytes of
    // output never blocks on a parent that is only polling for its exit.
    const fs::path in = dir_ / "stdin", out = dir_ / "stdout", err = dir_ / "stderr";
    WriteAll(in, input);
    const std::string dbPath = db.empty() ? db_ : db;
    pid_t pid = fork();
    if (pid == 0) {
      setenv("FENRO_REGISTRY", dbPath.c_str(), 1);
      for (const auto& [name, value] : extra.env) setenv(name.c_str(), value.c_str(), 1);
      // Opened before the change of user below, because the test's folder is private to the user
      // who made it. The open descriptors stay usable afterwards.
      int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666),
          e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (i < 0 || o < 0 || e < 0) _exit(127);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      // Groups and gid go first, as both calls need the privilege that setuid() gives up. A
      // failure ends the child with 126, so a tool still running as root cannot pass for an
      // unprivileged one.
      if (extra.asNobody && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(126);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(FENRO_REG_TOOL));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(FENRO_REG_TOOL, argv.data());
      // Reached only when execv() fails. _exit() keeps the forked copy of the test program from
      // running exit handlers or flushing buffers that belong to the parent.
      _exit(127);
    }
    Result r;
    if (pid < 0) return r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    for (;;) {
      // Polled rather than waited for, so that the deadline can be checked between calls.
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() > end) {  // a hung tool fails the test
        kill(pid, SIGKILL);
        // Collects the killed child, so that no zombie is left and nothing writes to the output
        // files during a later run.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "fenro-reg hung";
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
  }

  // Success also means a silent stderr, so a warning on a successful command fails the test. The
  // checks are non-fatal and the test goes on.
  void ExpectOk(const std::vector<std::string>& args) {
    Result r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }

  fs::path dir_;
  std::string db_;
};

// A set of values of every shape, made through the tool and the registry itself.
void Fill(const std::function<void(const std::vector<std::string>&)>& ok) {
  ok({"set", "HKLM\\SOFTWARE\\_ZED", "DebugIsEnable", "REG_DWORD", "1"});
  ok({"set", "HKLM\\SOFTWARE\\_ZED", "DebugMask", "REG_DWORD", "0x37"});
  ok({"set", "HKLM\\SOFTWARE\\_ZED", "SaveFilePath", "REG_SZ", "/var/log/fenro/"});
  // Puts the quote, the backslash and the tab through their own escapes in the exported line.
  ok({"set", "HKLM\\SOFTWARE\\_ZED", "@", "REG_SZ", "quote \" back \\ tab \t end"});
  // The tool receives /a\0/b c\0C:\\0, which is three items: "/a", "/b c" and "C:\0", the last
  // with a real backslash and a digit. It fails if the doubled backslash is not consumed as a
  // pair.
  ok({"set", "HKLM\\SOFTWARE\\_ZED\\Sub Key", "Paths", "REG_MULTI_SZ", "/a\\0/b c\\0C:\\\\0"});
  ok({"set", "HKLM\\SOFTWARE\\_ZED\\Sub Key", "Expand", "REG_EXPAND_SZ", "%HOME%/x"});
  ok({"set", "HKLM\\SOFTWARE\\_ZED\\Sub Key\\Deeper", "Blob", "REG_BINARY", "00 01 fe ff"});
  // No bytes at all: the export line ends right after "hex:" and must still be accepted.
  ok({"set", "HKLM\\SOFTWARE\\_ZED\\Sub Key\\Deeper", "Nothing", "REG_BINARY", ""});
  HKEY k = nullptr;
  // One path covers two cases: a bracket inside a key name, and a key that has no values to
  // announce it.
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\_ZED\\odd]name\\empty", &k), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\_ZED\\Raw", &k), ERROR_SUCCESS);
  // Written directly, because the tool's own set adds the NUL to a string and makes a REG_DWORD
  // four bytes long.
  const BYTE unterminated[] = {'a', 'b'};
  RegSetValueExA(k, "Unterminated", 0, REG_SZ, unterminated, sizeof unterminated);
  const BYTE shortDword[] = {7, 0};
  RegSetValueExA(k, "ShortDword", 0, REG_DWORD, shortDword, sizeof shortDword);
  // Exported as "\xc4x\x01": the first and third bytes need \x escapes, the letter does not, and
  // the final NUL is implied by the quoted form.
  const BYTE high[] = {0xC4, 'x', 0x01, 0};
  RegSetValueExA(k, "Hi\xE9\"name", 0, REG_SZ, high, sizeof high);
  // A type number without a name comes out as hex(1234):c4,78,01,00.
  RegSetValueExA(k, "Custom", 0, 0x1234, high, sizeof high);
  RegCloseKey(k);
}

}  // namespace

// Exports, deletes, imports and exports again, and compares the whole texts. A loss that both
// exports share would not show there, which is why specific lines are checked first and raw bytes
// last.
TEST_F(FenroRegTool, ExportImportRoundTrip) {
  Fill([this](const std::vector<std::string>& a) { ExpectOk(a); });
  Result first = Run({"export", "hklm\\software\\_zed"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The stored spelling, whatever the spelling asked for.
  EXPECT_EQ(first.out.rfind("[HKEY_LOCAL_MACHINE\\SOFTWARE\\_ZED]\n", 0), 0u) << first.out;
  EXPECT_NE(first.out.find("\"DebugMask\"=dword:00000037\n"), std::string::npos);
  EXPECT_NE(first.out.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\_ZED\\odd]name\\empty]\n"), std::string::npos);
  EXPECT_NE(first.out.find("\"Unterminated\"=hex(1):61,62\n"), std::string::npos);

  // Back from a file after deleting everything.
  const fs::path file = dir_ / "zed.txt";
  WriteAll(file, first.out);
  ExpectOk({"delete", "HKLM\\SOFTWARE\\_ZED"});
  // Confirms that the key is gone; otherwise the next export could match without the import having
  // done anything.
  EXPECT_NE(Run({"export", "HKLM\\SOFTWARE\\_ZED"}).status, 0);
  ExpectOk({"import", file.string()});
  Result second = Run({"export", "HKLM\\SOFTWARE\\_ZED"});
  EXPECT_EQ(second.out, first.out);

  // Into another database, from standard input.
  const std::string other = (dir_ / "other.sqlite").string();
  // The second database does not exist yet, so this also covers an import that has to create it.
  Result imported = Run({"import", "-"}, first.out, other);
  EXPECT_EQ(imported.status, 0) << imported.err;
  Result third = Run({"export", "HKEY_LOCAL_MACHINE\\SOFTWARE\\_ZED"}, "", other);
  EXPECT_EQ(third.out, first.out);

  // The bytes themselves came back.
  DWORD type = 0;
  std::vector<BYTE> data;
  // From here on direct calls in this process read the second database; TearDown() resets the
  // path.
  platform::SetRegistryPath(other.c_str());
  HKEY raw = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\_ZED\\Raw", 0, KEY_READ, &raw), ERROR_SUCCESS);
  // Asked for in capitals although stored as "ShortDword", so the lookup has to ignore case too.
  ASSERT_EQ(platform::RegQueryValueBytes(raw, "SHORTDWORD", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  // Two bytes, not four: the odd size went through hex(4):07,00 and was not widened.
  EXPECT_EQ(data, (std::vector<BYTE>{7, 0}));
  RegCloseKey(raw);
}

TEST_F(FenroRegTool, GetListAndCaseInsensitiveNames) {
  ExpectOk({"set", "HKCU\\Settings", "Count", "REG_DWORD", "42"});
  // An empty name and @ mean the same value; the table below reads it both ways.
  ExpectOk({"set", "HKCU\\Settings", "", "REG_SZ", "default text"});
  ExpectOk({"set", "HKCU\\Settings", "Items", "REG_MULTI_SZ", "a\\0b"});
  ExpectOk({"set", "HKCU\\Settings\\Child", "x", "REG_BINARY", "0102"});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The names differ in case from those stored, while list prints the stored spelling. The
  // expected list has the values in the order they were set, then subkeys marked by a trailing
  // backslash.
  const Case cases[] = {
      {{"get", "hkey_current_user\\SETTINGS", "count"}, "42\n"},
      {{"get", "HKCU\\Settings", "@"}, "default text\n"},
      {{"get", "HKCU\\Settings", ""}, "default text\n"},
      {{"get", "HKCU\\Settings", "ITEMS"}, "a\\0b\n"},
      {{"get", "HKCU\\Settings\\child", "X"}, "01 02\n"},
      {{"list", "HKCU\\Settings"}, "Count\tREG_DWORD\t42\n@\tREG_SZ\tdefault text\nItems\tREG_MULTI_SZ\ta\\0b\nChild\\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(FenroRegTool, DeleteValueAndKeyWithItsSubkeys) {
  ExpectOk({"set", "HKCR\\CLSID\\{X}\\InprocServer32", "ThreadingModel", "REG_SZ", "Both"});
  ExpectOk({"set", "HKCR\\CLSID\\{X}", "", "REG_SZ", "scanif scanner Class"});
  ExpectOk({"delete", "HKCR\\CLSID\\{X}", "@"});
  // Only the default value is gone at this point; the key and its subkey remain for the next
  // delete.
  EXPECT_NE(Run({"get", "HKCR\\CLSID\\{X}", "@"}).status, 0);
  ExpectOk({"delete", "HKCR\\clsid\\{x}"});
  EXPECT_NE(Run({"list", "HKCR\\CLSID\\{X}\\InprocServer32"}).status, 0);
  // Reads through HKLM what was removed through HKCR, so both paths have to lead to the same keys.
  // Success with no output shows that the parent CLSID is still there and now empty.
  Result left = Run({"list", "HKLM\\Software\\Classes\\CLSID"});
  EXPECT_EQ(left.status, 0);
  EXPECT_EQ(left.out, "");
}

TEST_F(FenroRegTool, ErrorsGiveOneLineAndTheirStatus) {
  ExpectOk({"set", "HKLM\\SOFTWARE\\_ZED", "DebugMode", "REG_DWORD", "2"});
  const fs::path bad = dir_ / "bad.txt";
  // The fault is in the last line, after a valid change and a valid new key, so an import that
  // applied lines as it read them would leave traces for the checks at the end.
  WriteAll(bad,
           "[HKLM\\SOFTWARE\\_ZED]\n"
           "\"DebugMode\"=dword:00000003\n"
           "[HKLM\\SOFTWARE\\New]\n"
           "\"x\"=hex:0g\n");
  const fs::path badRoot = dir_ / "badroot.txt";
  WriteAll(badRoot, "[HKQQ\\x]\n");
  // A line without an end, and one just over the most a line may hold.
  const fs::path endless = "/dev/zero", tooLong = dir_ / "long.txt";
  WriteAll(tooLong, "[HKLM\\SOFTWARE\\_ZED]\n\"Long\"=\"" + std::string(16 << 20, 'a') + "\"\n");
  struct Case {
    std::vector<std::string> args;
    int status;  // 1 failed, 2 wrong arguments, 3 not there
    std::string message;
  };
  const Case cases[] = {
      {{}, 2, "no command"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"get", "HKLM\\SOFTWARE\\Missing", "x"}, 3, "no key HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing"},
      {{"get", "HKLM\\SOFTWARE\\_ZED", "Missing"}, 3, "no value \"Missing\" in HKEY_LOCAL_MACHINE\\SOFTWARE\\_ZED"},
      {{"get", "HKLM\\SOFTWARE\\_ZED"}, 2, "get takes KEY NAME"},
      {{"list", "HKLM\\SOFTWARE\\Missing"}, 3, "no key HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing"},
      {{"set", "HKLM\\SOFTWARE\\_ZED", "v", "REG_WORD", "1"}, 2, "unknown type 'REG_WORD'"},
      {{"set", "HKLM\\SOFTWARE\\_ZED", "v", "REG_DWORD", "4294967296"}, 2, "bad number '4294967296'"},
      {{"set", "HKLM\\SOFTWARE\\_ZED", "v", "REG_DWORD", "ten"}, 2, "bad number 'ten'"},
      {{"set", "HKLM\\SOFTWARE\\_ZED", "v", "REG_BINARY", "0g"}, 2, "bad hex bytes '0g'"},
      {{"set", "HKQQ\\x", "v", "REG_SZ", "a"}, 2, "unknown root key 'HKQQ'"},
      {{"get", "HKQQ\\x", "v"}, 2, "unknown root key 'HKQQ'"},
      {{"delete", "HKLM"}, 2, "a root key cannot be deleted"},
      {{"delete", "HKLM\\SOFTWARE\\Missing"}, 3, "no key HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing"},
      {{"delete", "HKLM\\SOFTWARE\\_ZED", "Missing"}, 3, "no value \"Missing\" in HKEY_LOCAL_MACHINE\\SOFTWARE\\_ZED"},
      {{"export", "HKCU\\Missing"}, 3, "no key HKEY_CURRENT_USER\\Missing"},
      {{"import", (dir_ / "absent.txt").string()}, 1, "cannot read "},
      {{"import", bad.string()}, 1, bad.string() + ": line 4: bad hex bytes"},
      // A root key in a file is the file's fault, not an argument's.
      {{"import", badRoot.string()}, 1, badRoot.string() + ": line 1: unknown root key 'HKQQ'"},
      {{"import", endless.string()}, 1, "/dev/zero: line 1: longer than 16777216 bytes, the most an export line may hold"},
      {{"import", tooLong.string()}, 1, tooLong.string() + ": line 2: longer than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    // A failing command prints nothing on stdout, so a script never mistakes an error for data.
    EXPECT_EQ(r.out, "");
    const std::string prefix = "fenro-reg: " + c.message;
    // Only the start is compared, which leaves the message free to end with a hint or a list.
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    // Needed for the next check: with an empty text find() gives npos and size() - 1 wraps to the
    // same value, so the two would compare equal.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  // The failed imports changed nothing, not even their valid first part.
  EXPECT_EQ(Run({"get", "HKLM\\SOFTWARE\\_ZED", "DebugMode"}).out, "2\n");
  // Status 3 means that the key is absent, which is stronger than its value merely being missing.
  EXPECT_EQ(Run({"list", "HKLM\\SOFTWARE\\New"}).status, 3);
  EXPECT_EQ(Run({"get", "HKLM\\SOFTWARE\\_ZED", "Long"}).status, 3);
}

// A value whose export line import would refuse is not exported; a line at the most is
// taken back whole.
TEST_F(FenroRegTool, ExportRefusesWhatImportCouldNotTakeBack) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Big", &k), ERROR_SUCCESS);
  // "\"x\"=hex:" and three characters a byte, less the last comma.
  const size_t fits = ((16u << 20) - 8 + 1) / 3;
  const std::vector<BYTE> most(fits, 0xAB), over(fits + 1, 0xAB);
  // Set directly, since a value of this size in hex is far too long for one command-line argument.
  ASSERT_EQ(RegSetValueExA(k, "x", 0, REG_BINARY, most.data(), static_cast<DWORD>(most.size())), ERROR_SUCCESS);
  RegCloseKey(k);
  Result whole = Run({"export", "HKLM\\SOFTWARE\\Big"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const fs::path text = dir_ / "big.txt";
  WriteAll(text, whole.out);
  // Without the delete, the comparison below would hold even if the import did nothing.
  ExpectOk({"delete", "HKLM\\SOFTWARE\\Big"});
  ExpectOk({"import", text.string()});
  HKEY back = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Big", 0, KEY_ALL_ACCESS, &back), ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> got;
  EXPECT_EQ(platform::RegQueryValueBytes(back, "x", &type, &got), ERROR_SUCCESS);
  EXPECT_EQ(got, most);
  ASSERT_EQ(RegSetValueExA(back, "x", 0, REG_BINARY, over.data(), static_cast<DWORD>(over.size())), ERROR_SUCCESS);
  RegCloseKey(back);
  Result refused = Run({"export", "HKLM\\SOFTWARE\\Big"});
  EXPECT_EQ(refused.status, 1);
  // The refusal has to come before any output, so a redirected export never leaves half a text
  // behind.
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("cannot export HKEY_LOCAL_MACHINE\\SOFTWARE\\Big \"x\": its line would be longer than"),
            std::string::npos)
      << refused.err;
}

TEST_F(FenroRegTool, HelpSaysDeleteTakesSubkeys) {
  Result r = Run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("WITH ALL ITS SUBKEYS"), std::string::npos);
  EXPECT_NE(r.out.find("REG_MULTI_SZ"), std::string::npos);
}

namespace {

// A second process that holds a write transaction open until Release() or destruction.
class Writer {
 public:
  explicit Writer(const std::string& db) {
    // The child sends one byte through ready once it has tried to take the lock. Nothing is ever
    // written to go: its closing is the signal to finish.
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its own copy of the writing end, or its read() below would never see
      // the end of the pipe.
      close(go[1]);
      platform::SetRegistryPath(db.c_str());
      HKEY k = nullptr;
      // The key is created inside the batch so that there is a real pending change, not just an
      // opened transaction.
      char ok = platform::RegBeginBatch() == ERROR_SUCCESS &&
                        RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Held", &k) == ERROR_SUCCESS
                    ? 'y'
                    : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      // Blocks until the parent closes its end, and also ends if the test process dies, so the
      // lock is not held forever.
      while (read(go[0], &c, 1) > 0) {
      }
      // Nothing of the held change reaches the database.
      platform::RegRollbackBatch();
      _exit(0);
    }
    // With the parent's copy closed, a child that dies early makes the read() below return 0
    // instead of blocking. A failed fork ends the same way, with held_ false.
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char ok = 'n';
    held_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~Writer() {
    // Closing has to come before waiting: the child exits only after this, so the other order
    // would hang. Tools started meanwhile inherit a copy of go_, but Run() has waited for each of
    // them by now.
    if (go_ >= 0) close(go_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // To be asserted before relying on the lock; without it the tests of a busy registry would prove
  // nothing.
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

}  // namespace

// What a user meets: each case its command, a piece of its message and its exit status.
TEST_F(FenroRegTool, RegistryCasesAsAUserMeetsThem) {
  ExpectOk({"set", "HKLM\\SOFTWARE\\_ZED", "DebugMode", "REG_DWORD", "2"});
  // The blank in the name also checks that the path is taken as one argument.
  const fs::path folder = dir_ / "a folder";
  fs::create_directory(folder);
  const fs::path nul = dir_ / "nul.txt", bom = dir_ / "bom.txt", utf16 = dir_ / "utf16.txt";
  // The NUL is added as a counted string, because a literal holding one would be cut short there.
  // The valid DebugMode line before it must not take effect.
  WriteAll(nul, "[HKLM\\SOFTWARE\\_ZED]\n\"DebugMode\"=dword:00000007\n\"Text\"=\"a" + std::string(1, '\0') + "b\"\n");
  WriteAll(bom, "\xEF\xBB\xBF[HKLM\\SOFTWARE\\_ZED]\n\"FromBom\"=\"yes\"\n");
  // The explicit length keeps the zero bytes: the mark FF FE, then '[' and 'H' as two bytes each.
  WriteAll(utf16, std::string("\xFF\xFE[\0H\0", 6));
  const std::string typo = (dir_ / "registy.sqlite").string();
  struct Case {
    std::vector<std::string> args;
    std::string db;  // "" for the test's own
    int status;
    std::string message;  // on stderr, or on stdout for status 0
  };
  // The rows run in order on one database: the get of FromBom depends on the import before it, and
  // the get of DebugMode checks the refused imports above it.
  const Case cases[] = {
      {{"--version"}, "", 0, "fenro-reg 0."},
      {{"get", "HKLM\\SOFTWARE\\_ZED"}, "", 2, "get takes KEY NAME"},
      {{"frobnicate"}, "", 2, "unknown command"},
      {{"import", nul.string()}, "", 1, "line 3: a raw NUL byte"},
      {{"import", folder.string()}, "", 1, "it is a folder"},
      {{"import", utf16.string()}, "", 1, "UTF-16"},
      {{"import", bom.string()}, "", 0, ""},
      {{"get", "HKLM\\SOFTWARE\\_ZED", "FromBom"}, "", 0, "yes\n"},
      {{"get", "HKLM\\SOFTWARE\\_ZED", "DebugMode"}, "", 0, "2\n"},  // the refused imports changed nothing
      {{"get", "HKLM\\SOFTWARE\\_ZED", "DebugMode"}, typo, 1, "no registry at " + typo},
      {{"list", "HKLM"}, typo, 1, "no registry at "},
      {{"export", "HKLM"}, typo, 1, "no registry at "},
      {{"delete", "HKLM\\SOFTWARE\\_ZED"}, typo, 1, "no registry at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Result r = Run(c.args, "", c.db);
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty message matches any output, so for that row the status is the whole check.
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
  // A mistyped path must be reported, not answered by creating an empty registry there, even by
  // delete.
  EXPECT_FALSE(fs::exists(typo));
}

TEST_F(FenroRegTool, ReadsNeitherWaitForAWriterNorNeedWriteAccess) {
  ExpectOk({"set", "HKLM\\SOFTWARE\\_ZED", "DebugMode", "REG_DWORD", "2"});
  // A clock a hundred times slow turns a read that waits for the writer into a hang the
  // runner reports; the change runs at a tenth, so its wait of five seconds is half a second.
  const Extra slow{{{"FENRO_TIME_SCALE", "100"}}, false};
  const Extra fast{{{"FENRO_TIME_SCALE", "0.1"}}, false};
  struct Case {
    std::vector<std::string> args;
    // Refers to the named settings declared in this test, which outlive both tables.
    const Extra& extra;
    int status;
    std::string message;
  };
  {
    // The block ends the writer before the read-only part begins, so a "busy" error cannot be
    // mixed up with a "read-only" one.
    Writer writer(db_);
    ASSERT_TRUE(writer.held());
    const Case cases[] = {
        {{"get", "HKLM\\SOFTWARE\\_ZED", "DebugMode"}, slow, 0, "2\n"},
        {{"list", "HKLM\\SOFTWARE\\_ZED"}, slow, 0, "DebugMode\tREG_DWORD\t2"},
        {{"export", "HKLM\\SOFTWARE"}, slow, 0, "\"DebugMode\"=dword:00000002"},
        {{"set", "HKLM\\SOFTWARE\\_ZED", "DebugMode", "REG_DWORD", "3"}, fast, 1, "the registry is busy"},
        {{"import", "-"}, fast, 1, "the registry is busy"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE("under a writer: " + c.args[0]);
      // The same stdin is given to each command; only "import -" makes use of it.
      Result r = Run(c.args, "[HKCU\\X]\n", "", c.extra);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.message), std::string::npos) << r.out << r.err;
    }
  }
  // A registry this user may not write: in a folder of its own that the unprivileged user
  // may enter, when the test runs as root.
  std::string base = "/tmp/fenroreg-ro-XXXXXX";
  // A separate folder is needed because mkdtemp() makes folders that only their owner may enter,
  // and dir_ has to stay that way for the other files.
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  const fs::path ro = fs::path(base) / "registry.sqlite";
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // Filled while the file is still writable; the mode is changed afterwards.
  ASSERT_EQ(Run({"set", "HKLM\\SOFTWARE\\_ZED", "DebugMode", "REG_DWORD", "2"}, "", ro.string()).status, 0);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Root ignores file modes, so the run has to change user for the mode to count. Without root the
  // switch is skipped and the mode alone refuses the write.
  const Extra nobody{{}, true};
  const Case cases[] = {
      {{"get", "HKLM\\SOFTWARE\\_ZED", "DebugMode"}, nobody, 0, "2\n"},
      {{"export", "HKLM\\SOFTWARE\\_ZED"}, nobody, 0, "\"DebugMode\"=dword:00000002"},
      {{"set", "HKLM\\SOFTWARE\\_ZED", "DebugMode", "REG_DWORD", "3"}, nobody, 1, "is read-only for this user"},
      {{"delete", "HKLM\\SOFTWARE\\_ZED"}, nobody, 1, "is read-only for this user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("read-only: " + c.args[0]);
    Result r = Run(c.args, "", ro.string(), c.extra);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
  // Removing the file needs write access to the folder, not to the file, so its read-only mode is
  // no obstacle.
  fs::remove_all(base);
}
