// fenro-reg: reads and changes the registry database from the command line.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tools/fenro-reg/reg_text.h"

namespace {

// Runs one command per start: main picks a handler by the first word, and what the handler returns
// becomes the exit status. Errors travel as plain ints, because Fail, Usage and Missing print the
// message and hand back the status to return, while the bool helpers store it through a status
// pointer. Get, list, delete and export check that the database exists before they open anything;
// set and import may create keys. Export collects its whole text inside a read batch before
// printing it, and import parses its whole input before opening a write batch, so both either
// finish or leave nothing half done.
const char kHelp[] =
    "usage: fenro-reg COMMAND ...\n"
    "  set KEY NAME TYPE VALUE   create KEY when needed and set the value NAME\n"
    "  get KEY NAME              print the value's data\n"
    "  list KEY                  print the values (NAME<tab>TYPE<tab>DATA) and then the subkeys (NAME\\)\n"
    "  delete KEY [NAME]         delete the value NAME, or KEY itself WITH ALL ITS SUBKEYS\n"
    "  export KEY                print KEY and everything below it as text\n"
    "  import FILE               apply such a text (FILE '-' is standard input); nothing is changed\n"
    "                            when any line is wrong\n"
    "\n"
    "KEY is ROOT\\path\\to\\key with ROOT one of HKLM, HKCU, HKCR or HKEY_LOCAL_MACHINE,\n"
    "HKEY_CURRENT_USER, HKEY_CLASSES_ROOT (the same keys as HKLM\\Software\\Classes).\n"
    "Names are case-insensitive. NAME \"\" or @ is the key's default value.\n"
    "TYPE and VALUE:\n"
    "  REG_SZ, REG_EXPAND_SZ   the text (stored with its final NUL)\n"
    "  REG_MULTI_SZ            items separated by the two characters \\0; \\\\ stands for one backslash\n"
    "  REG_DWORD               0 to 4294967295, decimal or 0x hex\n"
    "  REG_BINARY, REG_NONE    hex byte pairs, optionally separated by spaces, commas or colons\n"
    "get and list show data in the same forms.\n"
    "\n"
    "Export text: [HKEY_...\\key] lines, each followed by its values as \"Name\"=\"text\",\n"
    "\"Name\"=dword:0000002a, \"Name\"=hex:01,02 or \"Name\"=hex(N):.. for type N (2 expand\n"
    "string, 7 multi-string); @ is the default value; \\\\ \\\" \\t \\r \\n \\xHH escape bytes in\n"
    "quotes; lines starting with ; or # are comments; a line holds at most 16 MiB.\n"
    "\n"
    "The database is $FENRO_REGISTRY, else $XDG_STATE_HOME/fenro/registry.sqlite, else\n"
    "~/.local/state/fenro/registry.sqlite. get, list, export and delete never create it.\n"
    "\n"
    "  --version                 the version\n"
    "Exit status: 0 done; 1 failed (the message says why); 2 wrong arguments: an unknown\n"
    "command or type, a bad number, bad hex or an unknown root key, the argument named;\n"
    "3 the key or value named is not in the registry (get, list, export, delete).\n";

// Prints to stderr, so that stdout holds only data a script may read, and returns 1 so that a
// handler can write "return Fail(...)".
int Fail(const std::string& message) {
  std::fprintf(stderr, "fenro-reg: %s\n", message.c_str());
  return 1;
}

// Wrong arguments: status 2, as Unix tools have it.
int Usage(const std::string& message) {
  // Only the printing is wanted here; the 1 that Fail returns is dropped in favour of 2.
  Fail(message);
  return 2;
}

// The key or value asked for is not there: a status of its own, so a script can tell it
// from a failure.
constexpr int kExitMissing = 3;
int Missing(const std::string& message) {
  Fail(message);
  return kExitMissing;
}

// Turns a registry result code into words for a message. Codes without a case come out as their
// number, so 9999 gives "error 9999".
std::string ErrorText(LONG rc) {
  switch (static_cast<DWORD>(rc)) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED:
      // The registry code alone does not tell why access was denied, so the file itself is probed.
      // errno is read only after access() has failed, since a successful call leaves it without
      // meaning.
      if (::access(platform::RegistryPath().c_str(), W_OK) != 0 && errno == EACCES)
        return "the registry " + platform::RegistryPath() + " is read-only for this user";
      if (::access(platform::RegistryPath().c_str(), W_OK) != 0 && errno == EROFS)
        return "the registry " + platform::RegistryPath() + " is on a read-only file system";
      // Reached when the file is writable after all, or when the probe failed for some reason
      // other than permissions or a read-only file system.
      return "access denied";
    case ERROR_INVALID_PARAMETER: return "invalid name or parameter";
    case ERROR_BUSY: return "the registry is busy: another process kept a change open for too long; try again";
    case ERROR_REGISTRY_IO_FAILED: return "the registry " + platform::RegistryPath() + " could not be read or written";
    case ERROR_KEY_DELETED: return "the key was deleted meanwhile";
    default: return "error " + std::to_string(rc);
  }
}

// Commands that only look (and delete, which has nothing to delete in no registry) refuse a
// database that is not there instead of creating an empty one.
bool RegistryExists(int* status) {
  struct stat st {};
  const std::string path = platform::RegistryPath();
  // A missing database ends in status 1 through Fail, not in 3, which stands for a missing key or
  // value in a database that exists.
  if (::stat(path.c_str(), &st) == 0) return true;
  *status = Fail(errno == ENOENT ? "no registry at " + path + " (FENRO_REGISTRY names another?)"
                                 : path + ": " + std::strerror(errno));
  return false;
}

// Maps the argument @ to the empty name, under which a key's default value is kept; other names
// pass unchanged.
std::string ValueNameArg(const std::string& s) { return s == "@" ? std::string() : s; }

// The reverse of ValueNameArg for messages: the empty name shows as @, and a name such as Path
// shows in quotes.
std::string ShownName(const std::string& name) { return name.empty() ? "@" : "\"" + name + "\""; }

// The key, opened; prints the error itself.
bool OpenKey(const fenro_reg::KeyPath& path, REGSAM sam, HKEY* key, int* status) {
  // On success the handle belongs to the caller, who must close it. A key that is not there gives
  // status 3, and other errors give 1.
  LONG rc = RegOpenKeyExA(path.root, path.sub.c_str(), 0, sam, key);
  if (rc == ERROR_SUCCESS) return true;
  *status = rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? Missing("no key " + FullPath(path))
                                                          : Fail(FullPath(path) + ": " + ErrorText(rc));
  return false;
}

// Parses a KEY argument. On failure it has already printed the parser's reason and set status 2,
// so the caller just returns the status.
bool ParseKey(const std::string& text, fenro_reg::KeyPath* path, int* status) {
  std::string err;
  if (fenro_reg::ParseKeyPath(text, path, &err)) return true;
  *status = Usage(err);
  return false;
}

// One registry value as read: its data stays raw bytes, and type says how they are to be shown or
// exported.
struct Value {
  std::string name;
  DWORD type;
  std::vector<BYTE> data;
};

// Reads the values of an open key in two steps each: enumeration yields the name, then a query by
// that name yields type and data. On an error out may hold the values read so far, so callers must
// look at the result first.
LONG ReadValues(HKEY key, std::vector<Value>* out) {
  out->clear();
  DWORD maxName = 0;
  LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, nullptr,
                             nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // The longest name's length leaves out the final NUL, hence the extra byte: a longest name of 5
  // needs a buffer of 6.
  std::vector<char> name(static_cast<size_t>(maxName) + 1);
  for (DWORD i = 0;; ++i) {
    // cch goes in as the buffer size and comes back as the name's length, so it must be set again
    // on each pass; otherwise a short name would shrink the room for the next one.
    DWORD cch = static_cast<DWORD>(name.size());
    rc = RegEnumValueA(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    Value v{std::string(name.data(), cch), 0, {}};
    rc = platform::RegQueryValueBytes(key, v.name.c_str(), &v.type, &v.data);
    if (rc != ERROR_SUCCESS) return rc;
    out->push_back(std::move(v));
  }
}

// Collects the names of the direct subkeys only; ExportKey does the descending. Running out of
// items is the normal end and counts as success.
LONG ReadSubkeys(HKEY key, std::vector<std::string>* out) {
  out->clear();
  for (DWORD i = 0;; ++i) {
    char name[260];
    DWORD cch = sizeof name;
    LONG rc = RegEnumKeyExA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    out->emplace_back(name, cch);
  }
}

// The path with every name spelled as stored.
LONG StoredSpelling(const fenro_reg::KeyPath& path, fenro_reg::KeyPath* out) {
  *out = path;
  // Rebuilds the path one part at a time. For software\fenro the first pass takes "software" and
  // leaves "fenro"; the second finds no backslash, takes the rest and ends the loop. If the keys
  // are stored as Software and Fenro, the result is Software\Fenro.
  out->sub.clear();
  HKEY cur = path.root;
  std::string rest = path.sub;
  LONG rc = ERROR_SUCCESS;
  while (!rest.empty() && rc == ERROR_SUCCESS) {
    size_t cut = rest.find('\\');
    std::string part = rest.substr(0, cut);
    rest = cut == std::string::npos ? "" : rest.substr(cut + 1);
    std::vector<std::string> subs;
    rc = ReadSubkeys(cur, &subs);
    if (rc != ERROR_SUCCESS) break;
    std::string stored = part;
    for (const std::string& s : subs) {
      // The lengths are compared first, so that "Soft" does not match the first four letters of
      // "Software".
      if (s.size() == part.size() && strncasecmp(s.c_str(), part.c_str(), s.size()) == 0) stored = s;
    }
    HKEY next = nullptr;
    rc = RegOpenKeyExA(cur, part.c_str(), 0, KEY_READ, &next);
    // Closes the key of the level just left, but not path.root, which this function did not open.
    if (cur != path.root) RegCloseKey(cur);
    cur = next;
    out->sub += (out->sub.empty() ? "" : "\\") + stored;
  }
  // After a failed open cur is null, and with an empty path it is still the root; neither is
  // closed here.
  if (cur && cur != path.root) RegCloseKey(cur);
  return rc;
}

int CmdSet(const std::vector<std::string>& a) {
  if (a.size() != 4) return Usage("set takes KEY NAME TYPE VALUE");
  int status = 0;
  fenro_reg::KeyPath path;
  if (!ParseKey(a[0], &path, &status)) return status;
  DWORD type = 0;
  std::vector<BYTE> data;
  std::string err;
  // Type and data are checked before the key is created, so a mistyped number does not leave a new
  // empty key behind.
  if (!fenro_reg::ParseSetData(a[2], a[3], &type, &data, &err)) return Usage(err);
  // The size is passed on as a 32-bit DWORD; without this check 4294967296 bytes would be cast to
  // 0.
  if (data.size() > 0xFFFFFFFFu) return Fail("the value is too large");
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(path.root, path.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                            &key, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(FullPath(path) + ": " + ErrorText(rc));
  const std::string name = ValueNameArg(a[1]);
  rc = RegSetValueExA(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Fail(FullPath(path) + " " + ShownName(name) + ": " + ErrorText(rc));
  return 0;
}

int CmdGet(const std::vector<std::string>& a) {
  if (a.size() != 2) return Usage("get takes KEY NAME");
  int status = 0;
  fenro_reg::KeyPath path;
  HKEY key = nullptr;
  // The order decides which error is reported: a malformed key (2) comes before a missing database
  // (1), and that before a missing key (3). Each step runs only if the one before it succeeded.
  if (!ParseKey(a[0], &path, &status) || !RegistryExists(&status) || !OpenKey(path, KEY_READ, &key, &status))
    return status;
  const std::string name = ValueNameArg(a[1]);
  DWORD type = 0;
  std::vector<BYTE> data;
  LONG rc = platform::RegQueryValueBytes(key, name.c_str(), &type, &data);
  RegCloseKey(key);
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return Missing("no value " + ShownName(name) + " in " + FullPath(path));
  if (rc != ERROR_SUCCESS) return Fail(FullPath(path) + ": " + ErrorText(rc));
  std::printf("%s\n", fenro_reg::DisplayData(type, data).c_str());
  return 0;
}

int CmdList(const std::vector<std::string>& a) {
  if (a.size() != 1) return Usage("list takes KEY");
  int status = 0;
  fenro_reg::KeyPath path;
  HKEY key = nullptr;
  if (!ParseKey(a[0], &path, &status) || !RegistryExists(&status) || !OpenKey(path, KEY_READ, &key, &status))
    return status;
  std::vector<Value> values;
  std::vector<std::string> subs;
  // Values and subkeys are both read before the first line is printed, so a read error leaves
  // stdout empty.
  LONG rc = ReadValues(key, &values);
  if (rc == ERROR_SUCCESS) rc = ReadSubkeys(key, &subs);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Fail(FullPath(path) + ": " + ErrorText(rc));
  for (const Value& v : values) {
    const char* t = fenro_reg::TypeName(v.type);
    // A type without a name is shown by its number, for example "type 77".
    std::string typeText = t ? t : "type " + std::to_string(v.type);
    std::printf("%s\t%s\t%s\n", v.name.empty() ? "@" : v.name.c_str(), typeText.c_str(),
                fenro_reg::DisplayData(v.type, v.data).c_str());
  }
  // The trailing backslash tells a subkey line from a value line.
  for (const std::string& s : subs) std::printf("%s\\\n", s.c_str());
  return 0;
}

int CmdDelete(const std::vector<std::string>& a) {
  if (a.size() != 1 && a.size() != 2) return Usage("delete takes KEY [NAME]");
  int status = 0;
  fenro_reg::KeyPath path;
  if (!ParseKey(a[0], &path, &status) || !RegistryExists(&status)) return status;
  // The number of arguments decides, not their content: delete KEY "" removes the default value,
  // while delete KEY removes the key with everything below it.
  if (a.size() == 2) {
    HKEY key = nullptr;
    if (!OpenKey(path, KEY_SET_VALUE, &key, &status)) return status;
    const std::string name = ValueNameArg(a[1]);
    LONG rc = RegDeleteValueA(key, name.c_str());
    RegCloseKey(key);
    if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return Missing("no value " + ShownName(name) + " in " + FullPath(path));
    if (rc != ERROR_SUCCESS) return Fail(FullPath(path) + ": " + ErrorText(rc));
    return 0;
  }
  // An empty sub path means that only a root such as HKCU was named; it is refused as a wrong
  // argument before the tree delete is called.
  if (path.sub.empty()) return Usage("a root key cannot be deleted");
  LONG rc = RegDeleteTreeA(path.root, path.sub.c_str());
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return Missing("no key " + FullPath(path));
  if (rc != ERROR_SUCCESS) return Fail(FullPath(path) + ": " + ErrorText(rc));
  return 0;
}

// Appends the key's section and those of every key below it; what import could not take
// back is refused, with *bad saying why.
LONG ExportKey(HKEY key, const std::string& full, std::string* out, std::string* bad) {
  // Checks the full path at every level, because a line break in a key name would split its [..]
  // line in two. The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 names, do
  // not turn negative and fall below 0x20.
  for (unsigned char c : full) {
    if (c < 0x20) {
      *bad = "cannot export the key name '" + fenro_reg::Escape(full) + "' (control characters)";
      return ERROR_INVALID_PARAMETER;
    }
  }
  std::vector<Value> values;
  std::vector<std::string> subs;
  LONG rc = ReadValues(key, &values);
  if (rc == ERROR_SUCCESS) rc = ReadSubkeys(key, &subs);
  if (rc != ERROR_SUCCESS) return rc;
  *out += "[" + full + "]\n";
  for (const Value& v : values) {
    const std::string line = fenro_reg::FormatValueLine(v.name, v.type, v.data);
    // The length is measured without the line break. The export stops here, since a file that
    // import rejects would be worthless as a backup.
    if (line.size() > fenro_reg::kMaxImportLine) {
      *bad = "cannot export " + full + " " + ShownName(v.name) + ": its line would be longer than " +
             std::to_string(fenro_reg::kMaxImportLine) + " bytes, the most import takes";
      return ERROR_INVALID_PARAMETER;
    }
    *out += line + "\n";
  }
  for (const std::string& s : subs) {
    HKEY sub = nullptr;
    rc = RegOpenKeyExA(key, s.c_str(), 0, KEY_READ, &sub);
    if (rc != ERROR_SUCCESS) return rc;
    // The subkey's section follows its parent's values, depth first. One handle per level stays
    // open during the descent and is closed before the result is looked at, so an error deep down
    // leaks none.
    rc = ExportKey(sub, full + "\\" + s, out, bad);
    RegCloseKey(sub);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

int CmdExport(const std::vector<std::string>& a) {
  if (a.size() != 1) return Usage("export takes KEY");
  int status = 0;
  fenro_reg::KeyPath given, path;
  HKEY key = nullptr;
  if (!ParseKey(a[0], &given, &status) || !RegistryExists(&status) || !OpenKey(given, KEY_READ, &key, &status))
    return status;
  // One snapshot: changes made meanwhile by others are not seen half-way.
  LONG rc = platform::RegBeginReadBatch();
  // Section headings use the stored spelling, so the text does not depend on how the user typed
  // the key.
  if (rc == ERROR_SUCCESS) rc = StoredSpelling(given, &path);
  std::string text, bad;
  if (rc == ERROR_SUCCESS) rc = ExportKey(key, FullPath(path), &text, &bad);
  // Ends the read batch; nothing was written in it, so there is nothing to undo. It comes after
  // the last registry read, as the snapshot is needed until then.
  platform::RegRollbackBatch();
  RegCloseKey(key);
  // Looked at before rc, because ExportKey sets both and the general text for
  // ERROR_INVALID_PARAMETER would hide the precise reason.
  if (!bad.empty()) return Fail(bad);
  if (rc != ERROR_SUCCESS) return Fail(FullPath(given) + ": " + ErrorText(rc));
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing here brings a write error such as a full disk to light while the exit status can
  // still report it.
  return std::fflush(stdout) == 0 ? 0 : Fail("cannot write the output");
}

int CmdImport(const std::vector<std::string>& a) {
  if (a.size() != 1) return Usage("import takes FILE (or - for standard input)");
  std::vector<fenro_reg::ImportKey> keys;
  std::string err;
  bool parsed;
  if (a[0] == "-") {
    parsed = fenro_reg::ParseExport(std::cin, &keys, &err);
  } else {
    struct stat st {};
    if (::stat(a[0].c_str(), &st) != 0) return Fail("cannot read " + a[0] + ": " + std::strerror(errno));
    // On Linux a folder can be opened for reading and fails only at the read, so it is caught here
    // with a clear message.
    if (S_ISDIR(st.st_mode)) return Fail("cannot read " + a[0] + ": it is a folder");
    std::ifstream in(a[0], std::ios::binary);
    if (!in) return Fail("cannot read " + a[0] + ": " + std::strerror(errno));
    parsed = fenro_reg::ParseExport(in, &keys, &err);
  }
  const std::string source = a[0] == "-" ? std::string("stdin") : a[0];
  // Parsing ends before the batch begins, so a wrong line anywhere is reported without the
  // registry having been touched.
  if (!parsed) return Fail(source + ": " + err + "; nothing imported");

  // From here until commit or rollback the changes form one unit: if the third key fails, the
  // first two are taken back as well.
  LONG rc = platform::RegBeginBatch();
  if (rc != ERROR_SUCCESS) return Fail(ErrorText(rc) + "; nothing imported");
  std::string where;
  for (const fenro_reg::ImportKey& k : keys) {
    where = source + ": line " + std::to_string(k.line) + ": " + FullPath(k.path);
    HKEY key = nullptr;
    rc = RegCreateKeyExA(k.path.root, k.path.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                         &key, nullptr);
    // rc is tested before the first value, so a key that could not be created is not used; the
    // loop also stops at the first value that fails.
    for (size_t i = 0; rc == ERROR_SUCCESS && i < k.values.size(); ++i) {
      const fenro_reg::ImportValue& v = k.values[i];
      rc = RegSetValueExA(key, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
      // Narrows the message from the key's line to that of the failing value.
      if (rc != ERROR_SUCCESS) where = source + ": line " + std::to_string(v.line) + ": " + FullPath(k.path) + " " + ShownName(v.name);
    }
    // Closed before the break below, so the failure path releases the handle too.
    if (key) RegCloseKey(key);
    if (rc != ERROR_SUCCESS) break;
  }
  if (rc != ERROR_SUCCESS) {
    platform::RegRollbackBatch();
    return Fail(where + ": " + ErrorText(rc) + "; nothing imported");
  }
  // The changes count as made only when the commit succeeds, so its result decides the exit
  // status.
  rc = platform::RegCommitBatch();
  return rc == ERROR_SUCCESS ? 0 : Fail(ErrorText(rc) + "; nothing imported");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no command; see fenro-reg --help");
  // A copy, not a reference: the erase below shifts the arguments, and a reference to args[0]
  // would then show the next one.
  const std::string cmd = args[0];
  args.erase(args.begin());
  // Help that was asked for goes to stdout with status 0, whereas a missing command is an error on
  // stderr with status 2.
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (cmd == "--version") {
    std::printf("fenro-reg %s\n", FENRO_VERSION);
    return 0;
  }
  if (cmd == "set") return CmdSet(args);
  if (cmd == "get") return CmdGet(args);
  if (cmd == "list") return CmdList(args);
  if (cmd == "delete") return CmdDelete(args);
  if (cmd == "export") return CmdExport(args);
  if (cmd == "import") return CmdImport(args);
  return Usage("unknown command '" + cmd + "'; see fenro-reg --help");
}
