// The registry over SQLite. One connection per process, guarded by one lock; every call
// runs in its own transaction (or, inside a batch, its own savepoint).
#include "platform/registry.h"

#include "platform/time.h"

#include <sqlite3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

// What an HKEY other than a root points to. It holds a row id rather than a path, so a lookup
// through it needs no walk, and Resolve has to test that the row still exists.
struct HKEY__ {
  uint32_t magic;
  int64_t id;
  // The rights as the caller asked for them, generic bits included; ResolveWith expands them when
  // a call needs a right.
  REGSAM sam;
  // The value of State::generation when the handle was made. Ids belong to one database file, so a
  // handle from before a path switch must not be looked up in the new file.
  uint64_t generation;
};

namespace {

constexpr uint32_t kHandleMagic = 0x5245474Bu;
// These two ids must match the rows that kSchema inserts. Resolve answers for them without a
// query, which is why the roots work even with no database.
constexpr int64_t kMachineId = 1;
constexpr int64_t kUserId = 2;
// Lengths are in bytes without the NUL: a key name of 255 bytes is accepted and one of 256 gives
// ERROR_INVALID_PARAMETER.
constexpr size_t kMaxKeyNameLen = 255;
constexpr size_t kMaxValueNameLen = 16383;
// A writer waits this long (on the process clock) for another process's transaction.
constexpr DWORD kBusyTimeoutMs = 5000;
constexpr LONG kRetry = -1;  // internal: a read snapshot went stale, run the transaction again
constexpr int kStaleRetries = 10;

// Built on first use and never destroyed, so that objects of other libraries may use the
// registry from their static constructors and destructors.
struct State {
  // Guards the whole structure and the connection. It is recursive because a batch keeps it locked
  // between calls, and the registry calls of that same thread lock it again in Run.
  std::recursive_mutex lock;
  sqlite3* db = nullptr;
  // The process that opened db. Connect compares it with getpid() to notice a connection that came
  // through a fork.
  pid_t dbPid = 0;
  bool schema = false;  // the tables exist in db
  uint64_t generation = 1;
  bool pathOverridden = false;
  std::string pathOverride;
  // The open handles, which this set owns until RegCloseKey. Membership is tested before a handle
  // is dereferenced, so a stray pointer gives ERROR_INVALID_HANDLE instead of a bad read.
  std::unordered_set<HKEY__*> handles;
  bool batch = false;
  // False in a read batch; Run then refuses changes with ERROR_ACCESS_DENIED.
  bool batchWrite = false;
  std::thread::id batchThread;
};

State& St() {
  static State* state = new State;
  return *state;
}

// The journal mode is set before BEGIN because SQLite cannot change it to WAL inside a
// transaction. BEGIN IMMEDIATE makes two processes that create the tables at once take turns, and
// the IF NOT EXISTS and OR IGNORE forms let the second find the work done. AUTOINCREMENT keeps the
// id of a deleted key from being given to a new one, so an old handle cannot come to mean another
// key. The unique indexes enforce one name per parent or key after folding, and the upsert in
// RegSetValueExA depends on vals_by_name.
const char* const kSchema =
    "PRAGMA journal_mode=WAL;"
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL, name_fold TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, name_fold);"
    "CREATE TABLE IF NOT EXISTS vals(key_id INTEGER NOT NULL, name TEXT NOT NULL,"
    " name_fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key_id, name_fold);"
    "INSERT OR IGNORE INTO keys(id, parent, name, name_fold) VALUES"
    " (1, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),"
    " (2, 0, 'HKEY_CURRENT_USER', 'hkey_current_user');"
    "COMMIT;";

// Lookups and inserts must both go through this fold, since the unique indexes are on the folded
// column. "SoftWare" becomes "software"; bytes outside A-Z stay as they are, whatever the locale,
// so stored folds keep matching.
std::string Fold(const std::string& s) {
  std::string f(s);
  for (char& c : f) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return f;
}

LONG FromSqlite(int rc) {
  // The low eight bits of an SQLite result are its primary code, so an extended code is grouped
  // with its primary one.
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      // A snapshot that went stale is read again; a writer that waited its time out is busy.
      return rc == SQLITE_BUSY_SNAPSHOT ? kRetry : static_cast<LONG>(ERROR_BUSY);
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

std::string DefaultPath() {
  if (const char* env = std::getenv("FENRO_REGISTRY"); env && *env) return env;
  std::string base;
  // A relative XDG_STATE_HOME is ignored and the home folder is used, so the database does not
  // depend on the current directory.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      // With HOME unset or empty, the home folder comes from the user database.
      struct passwd* pw = getpwuid(getuid());
      home = pw && pw->pw_dir ? pw->pw_dir : "/tmp";
    }
    base = std::string(home) + "/.local/state";
  }
  return base + "/fenro/registry.sqlite";
}

// The caller holds the lock. The environment is read again at each call, but an open connection
// keeps its file until SetRegistryPath drops it.
std::string CurrentPath() { return St().pathOverridden ? St().pathOverride : DefaultPath(); }

// Creates the missing folders above the file, each with mode 0700.
void MakeParentFolders(const std::string& file) {
  // The search starts at 1 to step over the leading slash. For "/a/b/f" it makes "/a" and then
  // "/a/b"; the last part is the file itself, which SQLite creates.
  for (size_t pos = file.find('/', 1); pos != std::string::npos; pos = file.find('/', pos + 1)) {
    std::string dir = file.substr(0, pos);
    // An existing folder is fine. Any other failure ends the loop without a report, and opening
    // the file then fails and gives the caller its error.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// Whether the tables are there; an error reading the catalogue is an I/O failure.
LONG HasSchema(sqlite3* db, bool* yes) {
  // Both tables must be present for a yes. As a read of the database, this query also fixes the
  // snapshot when it runs inside a deferred transaction, which BeginBatch uses.
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('keys', 'vals')", -1, &s,
                              nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  *yes = rc == SQLITE_ROW && sqlite3_column_int(s, 0) == 2;
  sqlite3_finalize(s);
  return rc == SQLITE_ROW ? static_cast<LONG>(ERROR_SUCCESS) : FromSqlite(rc);
}

// Opens the database: for writing, creating the file and its tables when missing; for
// reading, never creating anything, so a reader needs neither write access nor a write lock.
// A missing file, or one without tables, leaves *db null for a reader (an empty registry).
LONG Connect(bool write, sqlite3** db) {
  *db = nullptr;
  if (St().db && St().dbPid != getpid()) {
    // Inherited through fork: the parent still owns it; never touch it here.
    St().db = nullptr;
    St().schema = false;
  }
  // The connection is opened once and kept for later calls. While a reader finds no file, nothing
  // is kept, so each call looks again and notices a database made later by another process.
  if (!St().db) {
    const std::string path = CurrentPath();
    struct stat st {};
    // ENOENT alone means an empty registry. Another stat failure, such as a folder that may not be
    // searched, goes on to the open call, so it is reported and not taken for a missing file.
    const bool missing = stat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (missing && !write) return ERROR_SUCCESS;
    if (missing) MakeParentFolders(path);
    sqlite3* conn = nullptr;
    // A file the process may not write is opened for reading only.
    int flags = SQLITE_OPEN_READWRITE | (write ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &conn, flags, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a connection object even when opening fails, and it must be
      // closed to free it.
      sqlite3_close_v2(conn);
      return ERROR_REGISTRY_IO_FAILED;
    }
    // Nanoseconds to milliseconds: at scale 1 the 5000 ms stay 5000, at scale 0.1 they become 500.
    // The lower bound of 1 matters because SQLite takes zero or less as no waiting at all. The
    // value is fixed when the connection opens, so a later change of scale does not reach it.
    const int64_t timeout = platform::ScaledNanoseconds(kBusyTimeoutMs) / 1000000;
    sqlite3_busy_timeout(conn, static_cast<int>(timeout < 1 ? 1 : timeout > 0x7FFFFFFF ? 0x7FFFFFFF : timeout));
    // The journal files stay when the last connection closes, so that a process that may
    // not create them can still read.
    int persist = 1;
    sqlite3_file_control(conn, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    St().db = conn;
    St().dbPid = getpid();
    St().schema = false;
  }
  // Once the tables have been seen they are not looked for again. Until then each call checks, so
  // a reader picks up tables that another process has created since.
  if (!St().schema) {
    bool has = false;
    if (LONG r = HasSchema(St().db, &has); r != ERROR_SUCCESS) return r;
    if (!has && write) {
      const int rc = sqlite3_exec(St().db, kSchema, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        // The script can fail after its BEGIN, which would leave a transaction open on the shared
        // connection. If it failed earlier, this ROLLBACK has nothing to undo and its error is
        // ignored.
        sqlite3_exec(St().db, "ROLLBACK", nullptr, nullptr, nullptr);
        return FromSqlite(rc);
      }
      has = true;
    }
    St().schema = has;
    // A file without tables: *db stays null, though the connection is kept for the next call.
    if (!has) return ERROR_SUCCESS;
  }
  *db = St().db;
  return ERROR_SUCCESS;
}

// Owns one prepared statement. The first error is kept in rc_ and turns later binds and Step into
// no-ops, so callers chain the binds and test just the result of Step. The column readers are
// meaningful after Step has returned SQLITE_ROW.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    rc_ = db ? sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) : SQLITE_MISUSE;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  int rc() const { return rc_; }
  Stmt& Int(int i, int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because callers pass
    // temporaries such as Fold(name).
    if (ok()) rc_ = sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Blob(int i, const void* p, size_t n) {
    if (ok()) {
      // Binding a null pointer as a blob would store NULL, which the NOT NULL data column refuses.
      // A zero-length zeroblob stores an empty value instead.
      rc_ = n == 0 ? sqlite3_bind_zeroblob(s_, i, 0)
                   : sqlite3_bind_blob64(s_, i, p, n, SQLITE_TRANSIENT);
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() {
    if (!ok()) return rc_;
    int rc = sqlite3_step(s_);
    // ROW and DONE are not recorded, so rc_ stays SQLITE_OK unless the statement really failed.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }
  int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }
  std::string ColText(int i) {
    // The text is fetched before its length, because fetching it may convert the column and change
    // the byte count.
    const unsigned char* p = sqlite3_column_text(s_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s_, i)) : std::string();
  }
  std::vector<BYTE> ColBlob(int i) {
    const BYTE* p = static_cast<const BYTE*>(sqlite3_column_blob(s_, i));
    int n = sqlite3_column_bytes(s_, i);
    // SQLite returns a null pointer for an empty blob, so an empty value comes out as an empty
    // vector.
    return p && n > 0 ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs `body(db)` as one transaction: a reader's is deferred and reads one snapshot, a
// writer's takes the write lock first, waiting at most the busy time-out for another
// process. Inside a batch of this thread, a savepoint stands in for the transaction.
template <class Body>
LONG Run(bool write, Body&& body) {
  // Held while body runs, so bodies may use the handle set and the connection freely. Their Stmt
  // objects are locals and are finalised when body returns, before COMMIT or ROLLBACK.
  std::lock_guard<std::recursive_mutex> guard(St().lock);
  if (St().batch) {
    sqlite3* db = St().db;
    // A read batch on an empty registry has no transaction. Its reads get a null db, as they would
    // outside a batch.
    if (!db || !St().schema) {
      if (write) return ERROR_ACCESS_DENIED;  // a read batch on a registry with nothing in it
      LONG r = body(nullptr);
      return r == kRetry ? ERROR_REGISTRY_IO_FAILED : r;
    }
    if (write && !St().batchWrite) return ERROR_ACCESS_DENIED;
    // The savepoint lets one failed call be undone while the earlier changes of the batch stay.
    if (sqlite3_exec(db, "SAVEPOINT call", nullptr, nullptr, nullptr) != SQLITE_OK) return ERROR_REGISTRY_IO_FAILED;
    LONG r = body(db);
    // ROLLBACK TO undoes the changes but leaves the savepoint in place, so the RELEASE below is
    // needed on this path too.
    if (r != ERROR_SUCCESS) sqlite3_exec(db, "ROLLBACK TO call", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "RELEASE call", nullptr, nullptr, nullptr);
    return r == kRetry ? ERROR_REGISTRY_IO_FAILED : r;
  }
  sqlite3* db = nullptr;
  if (LONG r = Connect(write, &db); r != ERROR_SUCCESS) return r;
  // This happens for readers alone, since Connect with write set either fails or gives a database.
  // Read bodies must therefore cope with a null db, and write bodies need not test for it.
  if (!db) {
    LONG r = body(nullptr);
    return r == kRetry ? ERROR_REGISTRY_IO_FAILED : r;
  }
  for (int attempt = 0;; ++attempt) {
    int rc = sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
    LONG r = rc == SQLITE_OK ? body(db) : FromSqlite(rc);
    if (rc == SQLITE_OK) {
      if (r == ERROR_SUCCESS) {
        // Any result other than ERROR_SUCCESS from body skips the commit, so a call that fails
        // halfway, such as a path of which some keys were already inserted, leaves nothing behind.
        rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) r = FromSqlite(rc);
      }
      // This also covers a failed COMMIT, which can leave the transaction open; the next BEGIN on
      // this connection would then fail.
      if (r != ERROR_SUCCESS) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (r != kRetry) return r;
    if (attempt + 1 >= kStaleRetries) return ERROR_BUSY;
  }
}

// ---- key lookup ---------------------------------------------------------------

LONG SplitPath(LPCSTR path, std::vector<std::string>* parts) {
  parts->clear();
  if (!path) return ERROR_SUCCESS;
  std::string cur;
  for (const char* p = path;; ++p) {
    if (*p == '\\' || *p == '\0') {
      // Reached at each backslash and at the final NUL, so the last name is stored by the same
      // code as the others.
      if (!cur.empty()) {
        if (cur.size() > kMaxKeyNameLen) return ERROR_INVALID_PARAMETER;
        parts->push_back(cur);
        cur.clear();
      }
      if (*p == '\0') break;
    } else {
      cur.push_back(*p);
    }
  }
  return ERROR_SUCCESS;
}

// The child's id, 0 when missing, kRetry/IO error as a negative LONG in *err.
int64_t FindChild(sqlite3* db, int64_t parent, const std::string& name, LONG* err) {
  *err = ERROR_SUCCESS;
  if (!db) return 0;
  // At most one row can match, because (parent, name_fold) is unique. Row ids start at 1, so 0 is
  // free to mean missing.
  Stmt s(db, "SELECT id FROM keys WHERE parent = ? AND name_fold = ?");
  s.Int(1, parent).Text(2, Fold(name));
  int rc = s.Step();
  if (rc == SQLITE_ROW) return s.ColInt(0);
  if (rc != SQLITE_DONE) *err = FromSqlite(rc);
  return 0;
}

// Walks `parts` below `start`; with `create`, makes the missing keys.
LONG Walk(sqlite3* db, int64_t start, const std::vector<std::string>& parts, bool create, int64_t* id,
          bool* created) {
  // With no parts the result is start itself, even when db is null; that is how a root can be
  // opened with no database.
  int64_t cur = start;
  if (created) *created = false;
  for (const std::string& part : parts) {
    LONG err;
    int64_t next = FindChild(db, cur, part, &err);
    if (err != ERROR_SUCCESS) return err;
    if (next == 0) {
      if (!create || !db) return ERROR_FILE_NOT_FOUND;
      Stmt ins(db, "INSERT INTO keys(parent, name, name_fold) VALUES(?, ?, ?)");
      ins.Int(1, cur).Text(2, part).Text(3, Fold(part));
      if (ins.Step() != SQLITE_DONE) return FromSqlite(ins.rc());
      // The id belongs to the insert just made: the process lock keeps other threads from
      // inserting on this connection in between.
      next = sqlite3_last_insert_rowid(db);
      // Set when at least one part had to be made, even if the parts before it existed.
      if (created) *created = true;
    }
    cur = next;
  }
  *id = cur;
  return ERROR_SUCCESS;
}

bool IsPredefined(HKEY h) {
  return h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER || h == HKEY_CLASSES_ROOT;
}

// Adds the specific rights that a generic bit stands for. With the generic read bit, KEY_READ
// (0x20019) is added, which contains KEY_QUERY_VALUE and KEY_ENUMERATE_SUB_KEYS but not
// KEY_SET_VALUE.
REGSAM EffectiveAccess(REGSAM sam) {
  if (sam & 0x80000000u) sam |= KEY_READ;        // generic read
  if (sam & 0x40000000u) sam |= KEY_WRITE;       // generic write
  if (sam & 0x20000000u) sam |= KEY_EXECUTE;     // generic execute
  if (sam & 0x12000000u) sam |= KEY_ALL_ACCESS;  // generic all, maximum allowed
  return sam;
}

struct Resolved {
  int64_t id = 0;
  REGSAM sam = 0;
};

// Turns a handle into its key id. `create` builds HKCR's key when it is missing.
LONG Resolve(sqlite3* db, HKEY h, bool create, Resolved* out) {
  if (h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER) {
    out->id = h == HKEY_LOCAL_MACHINE ? kMachineId : kUserId;
    out->sam = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  if (h == HKEY_CLASSES_ROOT) {
    out->sam = KEY_ALL_ACCESS;
    // This root has no fixed id, so it is walked on each use. When the key is missing and create
    // is false, the caller gets ERROR_FILE_NOT_FOUND.
    return Walk(db, kMachineId, {"Software", "Classes"}, create, &out->id, nullptr);
  }
  // The order counts: the set is asked first, and h is dereferenced just when it is a member.
  if (!h || St().handles.count(h) == 0 || h->magic != kHandleMagic) return ERROR_INVALID_HANDLE;
  if (h->generation != St().generation) return ERROR_INVALID_HANDLE;
  out->id = h->id;
  out->sam = h->sam;
  // A handle opened on a root skips the query, so it stays usable while there is no database.
  if (out->id == kMachineId || out->id == kUserId) return ERROR_SUCCESS;
  // The handle refers to a key that once existed, so with no database left the key counts as
  // deleted.
  if (!db) return ERROR_KEY_DELETED;
  Stmt s(db, "SELECT 1 FROM keys WHERE id = ?");
  s.Int(1, out->id);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : FromSqlite(rc);
}

LONG ResolveWith(sqlite3* db, HKEY h, bool create, REGSAM need, Resolved* out) {
  LONG r = Resolve(db, h, create, out);
  if (r != ERROR_SUCCESS) return r;
  // All the bits of need must be granted; having some of them is not enough.
  if ((EffectiveAccess(out->sam) & need) != need) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Must run under the lock, as it does from inside Run. The object belongs to the handle set and is
// freed by RegCloseKey.
HKEY NewHandle(int64_t id, REGSAM sam) {
  HKEY h = new HKEY__{kHandleMagic, id, sam, St().generation};
  St().handles.insert(h);
  return h;
}

// ---- value data ---------------------------------------------------------------

// NULs to add so that a string value comes back terminated.
uint64_t MissingTerminators(DWORD type, const std::vector<BYTE>& d) {
  const size_t n = d.size();
  if (type == REG_SZ || type == REG_EXPAND_SZ) return n == 0 || d[n - 1] != 0 ? 1 : 0;
  if (type == REG_MULTI_SZ) {
    if (n == 0) return 1;
    if (d[n - 1] != 0) return 2;
    if (n == 1 || d[n - 2] == 0) return 0;
    return 1;
  }
  return 0;
}

// Sizes beyond 32 bits are reported as 0xFFFFFFFF instead of wrapping to a small number.
DWORD ClampSize(uint64_t n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(n); }

// Applies the size rules shared by RegQueryValueExA and RegEnumValueA. For a REG_SZ stored as the
// 3 bytes "abc": a buffer of 2 gives ERROR_MORE_DATA and size 4, one of 3 gets the 3 bytes and
// size 3, and one of 4 gets "abc" with a NUL and size 4. The type is set in all these cases.
LONG CopyData(DWORD type, const std::vector<BYTE>& d, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpType) *lpType = type;
  if (!lpcbData) return ERROR_SUCCESS;
  const uint64_t n = d.size();
  const uint64_t full = n + MissingTerminators(type, d);
  if (!lpData) {
    *lpcbData = ClampSize(full);
    return ERROR_SUCCESS;
  }
  // Read before *lpcbData is overwritten, since the same variable brings the capacity in and takes
  // the size out.
  const uint64_t cap = *lpcbData;
  if (cap < n) {
    *lpcbData = ClampSize(full);
    return ERROR_MORE_DATA;
  }
  if (n) std::memcpy(lpData, d.data(), n);
  if (cap >= full) {
    std::memset(lpData + n, 0, full - n);
    *lpcbData = ClampSize(full);
  } else {
    *lpcbData = ClampSize(n);
  }
  return ERROR_SUCCESS;
}

std::string ValueName(LPCSTR name) { return name ? std::string(name) : std::string(); }

// Removes `id`'s values and its descendants (and `id` itself when `self`).
LONG DeleteBelow(sqlite3* db, int64_t id, bool self) {
  static const char* const kTree =
      "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) ";
  std::string vals = std::string(kTree) + "DELETE FROM vals WHERE key_id IN (SELECT id FROM t)";
  std::string keys = std::string(kTree) + "DELETE FROM keys WHERE id IN (SELECT id FROM t)" +
                     (self ? "" : " AND id <> ?1");
  // Values go first: both statements find the tree through the keys table, so with the keys
  // already gone the values of the descendants could no longer be found.
  for (const std::string& sql : {vals, keys}) {
    Stmt s(db, sql.c_str());
    s.Int(1, id);
    if (s.Step() != SQLITE_DONE) return FromSqlite(s.rc());
  }
  return ERROR_SUCCESS;
}

}  // namespace

// ---- keys ---------------------------------------------------------------------

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::vector<std::string> parts;
  if (LONG r = SplitPath(lpSubKey, &parts); r != ERROR_SUCCESS) return r;
  return Run(false, [&](sqlite3* db) -> LONG {
    Resolved parent;
    if (LONG r = Resolve(db, hKey, false, &parent); r != ERROR_SUCCESS) return r;
    int64_t id = 0;
    if (LONG r = Walk(db, parent.id, parts, false, &id, nullptr); r != ERROR_SUCCESS) return r;
    *phkResult = NewHandle(id, samDesired);
    return ERROR_SUCCESS;
  });
}

LONG RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return RegOpenKeyExA(hKey, lpSubKey, 0, KEY_ALL_ACCESS, phkResult);
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*Reserved*/, LPSTR /*lpClass*/, DWORD dwOptions,
                     REGSAM samDesired, void* /*lpSecurityAttributes*/, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (dwOptions != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> parts;
  if (LONG r = SplitPath(lpSubKey, &parts); r != ERROR_SUCCESS) return r;
  return Run(true, [&](sqlite3* db) -> LONG {
    Resolved parent;
    if (LONG r = Resolve(db, hKey, true, &parent); r != ERROR_SUCCESS) return r;
    int64_t id = 0;
    // The first walk creates nothing, so an existing key can be opened through a handle that lacks
    // KEY_CREATE_SUB_KEY. The right is asked for when a part is missing, before the second walk
    // makes it.
    LONG r = Walk(db, parent.id, parts, false, &id, nullptr);
    bool created = false;
    if (r == ERROR_FILE_NOT_FOUND) {
      if ((EffectiveAccess(parent.sam) & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
      r = Walk(db, parent.id, parts, true, &id, &created);
    }
    if (r != ERROR_SUCCESS) return r;
    *phkResult = NewHandle(id, samDesired);
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  });
}

LONG RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return RegCreateKeyExA(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                         phkResult, nullptr);
}

LONG RegCloseKey(HKEY hKey) {
  if (IsPredefined(hKey)) return ERROR_SUCCESS;
  std::lock_guard<std::recursive_mutex> guard(St().lock);
  auto it = St().handles.find(hKey);
  // The generation is not looked at, so handles from before a path switch can still be closed and
  // freed. Closing a handle that is no longer in the set gives ERROR_INVALID_HANDLE.
  if (it == St().handles.end()) return ERROR_INVALID_HANDLE;
  St().handles.erase(it);
  delete hKey;
  return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY hKey) {
  // There is nothing to write out, because a change made outside a batch is committed before its
  // call returns. What remains is checking the handle.
  return Run(false, [&](sqlite3* db) -> LONG {
    Resolved k;
    return Resolve(db, hKey, false, &k);
  });
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  std::vector<std::string> parts;
  if (LONG r = SplitPath(lpSubKey, &parts); r != ERROR_SUCCESS) return r;
  return Run(true, [&](sqlite3* db) -> LONG {
    Resolved parent;
    if (LONG r = Resolve(db, hKey, false, &parent); r != ERROR_SUCCESS) return r;
    int64_t id = 0;
    if (LONG r = Walk(db, parent.id, parts, false, &id, nullptr); r != ERROR_SUCCESS) return r;
    // An empty subkey names the key of the handle, which may be a root. HKEY_CLASSES_ROOT is
    // tested by handle because its key has an ordinary id.
    if (id == kMachineId || id == kUserId || (parts.empty() && hKey == HKEY_CLASSES_ROOT)) {
      return ERROR_ACCESS_DENIED;
    }
    // The check and the deletion share one write transaction, so no other process can add a subkey
    // between them.
    Stmt child(db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    child.Int(1, id);
    int rc = child.Step();
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    return DeleteBelow(db, id, true);
  });
}

LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  std::vector<std::string> parts;
  if (LONG r = SplitPath(lpSubKey, &parts); r != ERROR_SUCCESS) return r;
  return Run(true, [&](sqlite3* db) -> LONG {
    Resolved parent;
    if (LONG r = Resolve(db, hKey, false, &parent); r != ERROR_SUCCESS) return r;
    int64_t id = 0;
    if (LONG r = Walk(db, parent.id, parts, false, &id, nullptr); r != ERROR_SUCCESS) return r;
    // With no subkey named, the key itself is kept and hKey stays valid.
    if (parts.empty()) return DeleteBelow(db, id, false);
    if (id == kMachineId || id == kUserId) return ERROR_ACCESS_DENIED;
    return DeleteBelow(db, id, true);
  });
}

namespace {

// Finds the value `name` of hKey, opened for querying, and hands its type and data to use.
template <class Use>
LONG WithValue(sqlite3* db, HKEY hKey, const std::string& name, Use use) {
  Resolved k;
  if (LONG r = ResolveWith(db, hKey, false, KEY_QUERY_VALUE, &k); r != ERROR_SUCCESS) return r;
  // Reached after the rights check, so a handle without KEY_QUERY_VALUE gets ERROR_ACCESS_DENIED
  // even when there is no database.
  if (!db) return ERROR_FILE_NOT_FOUND;
  Stmt s(db, "SELECT type, data FROM vals WHERE key_id = ? AND name_fold = ?");
  s.Int(1, k.id).Text(2, Fold(name));
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  // Runs inside the transaction, with copies of the type and data. Its result becomes the result
  // of the call.
  return use(static_cast<DWORD>(s.ColInt(0)), s.ColBlob(1));
}

// Steps an enumeration query (parameters: the key's id, the index) to its one row and hands
// the name in its first column to the caller: ERROR_NO_MORE_ITEMS past the last, and
// ERROR_MORE_DATA when the name and its terminating zero do not fit in *cch characters.
LONG EnumName(Stmt& s, int64_t keyId, DWORD index, LPSTR out, LPDWORD cch) {
  s.Int(1, keyId).Int(2, index);
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  const std::string name = s.ColText(0);
  // The name "Run" needs *cch to be at least 4, and on success *cch becomes 3. Callers that loop
  // must therefore set the size again before each call. On a short buffer neither out nor *cch is
  // changed.
  if (static_cast<uint64_t>(name.size()) + 1 > *cch) return ERROR_MORE_DATA;
  std::memcpy(out, name.c_str(), name.size() + 1);
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD /*lpReserved*/,
                   LPSTR lpClass, LPDWORD lpcchClass, void* /*lpftLastWriteTime*/) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  return Run(false, [&](sqlite3* db) -> LONG {
    Resolved k;
    if (LONG r = ResolveWith(db, hKey, false, KEY_ENUMERATE_SUB_KEYS, &k); r != ERROR_SUCCESS) return r;
    if (!db) return ERROR_NO_MORE_ITEMS;
    // The index is a position in the current list, so adding or deleting keys between calls shifts
    // the later ones. A read batch around the loop keeps the list fixed.
    Stmt s(db, "SELECT name FROM keys WHERE parent = ? ORDER BY name_fold LIMIT 1 OFFSET ?");
    if (LONG r = EnumName(s, k.id, dwIndex, lpName, lpcchName); r != ERROR_SUCCESS) return r;
    if (lpcchClass) {
      if (lpClass && *lpcchClass > 0) lpClass[0] = '\0';
      *lpcchClass = 0;
    }
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName) {
  // The size comes by value here, so the name's length is not handed back; the caller relies on
  // the NUL.
  DWORD cch = cchName;
  return RegEnumKeyExA(hKey, dwIndex, lpName, &cch, nullptr, nullptr, nullptr, nullptr);
}

LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD /*lpReserved*/,
                      LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                      LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                      LPDWORD lpcbSecurityDescriptor, void* /*lpftLastWriteTime*/) {
  return Run(false, [&](sqlite3* db) -> LONG {
    Resolved k;
    if (LONG r = ResolveWith(db, hKey, false, KEY_QUERY_VALUE, &k); r != ERROR_SUCCESS) return r;
    int64_t subkeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
    if (db) {
      // SQL length() counts characters for text, so the cast to BLOB is what makes it count bytes.
      // max() over no rows is NULL, which coalesce turns into 0.
      Stmt a(db, "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0) FROM keys WHERE parent = ?");
      a.Int(1, k.id);
      if (a.Step() != SQLITE_ROW) return FromSqlite(a.rc());
      subkeys = a.ColInt(0);
      maxSub = a.ColInt(1);
      Stmt b(db,
             "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), coalesce(max(length(data)), 0)"
             " FROM vals WHERE key_id = ?");
      b.Int(1, k.id);
      if (b.Step() != SQLITE_ROW) return FromSqlite(b.rc());
      values = b.ColInt(0);
      maxName = b.ColInt(1);
      // The stored length, without the NULs that CopyData may add: a REG_SZ stored as 3 bytes
      // counts 3 here, while RegQueryValueExA reports 4.
      maxData = b.ColInt(2);
    }
    if (lpcchClass) {
      if (lpClass && *lpcchClass > 0) lpClass[0] = '\0';
      *lpcchClass = 0;
    }
    if (lpcSubKeys) *lpcSubKeys = ClampSize(subkeys);
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = ClampSize(maxSub);
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = ClampSize(values);
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = ClampSize(maxName);
    if (lpcbMaxValueLen) *lpcbMaxValueLen = ClampSize(maxData);
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    return ERROR_SUCCESS;
  });
}

// ---- values -------------------------------------------------------------------

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD /*lpReserved*/, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  const std::string name = ValueName(lpValueName);
  return Run(false, [&](sqlite3* db) -> LONG {
    return WithValue(db, hKey, name, [&](DWORD type, const std::vector<BYTE>& bytes) {
      return CopyData(type, bytes, lpType, lpData, lpcbData);
    });
  });
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
  // Null data with a size of 0 is allowed and stores an empty value.
  if (!lpData && cbData != 0) return ERROR_INVALID_PARAMETER;
  const std::string name = ValueName(lpValueName);
  if (name.size() > kMaxValueNameLen) return ERROR_INVALID_PARAMETER;
  return Run(true, [&](sqlite3* db) -> LONG {
    Resolved k;
    // The create flag matters for HKEY_CLASSES_ROOT: a value set directly on it first builds the
    // Software and Classes keys when they are missing.
    if (LONG r = ResolveWith(db, hKey, true, KEY_SET_VALUE, &k); r != ERROR_SUCCESS) return r;
    // Replacing a value updates its row in place, so it keeps the spelling of its first name and
    // its place in the RegEnumValueA order.
    Stmt s(db,
           "INSERT INTO vals(key_id, name, name_fold, type, data) VALUES(?, ?, ?, ?, ?)"
           " ON CONFLICT(key_id, name_fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    s.Int(1, k.id).Text(2, name).Text(3, Fold(name)).Int(4, dwType).Blob(5, lpData, cbData);
    if (s.Step() != SQLITE_DONE) return FromSqlite(s.rc());
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  const std::string name = ValueName(lpValueName);
  return Run(true, [&](sqlite3* db) -> LONG {
    Resolved k;
    if (LONG r = ResolveWith(db, hKey, false, KEY_SET_VALUE, &k); r != ERROR_SUCCESS) return r;
    Stmt s(db, "DELETE FROM vals WHERE key_id = ? AND name_fold = ?");
    s.Int(1, k.id).Text(2, Fold(name));
    if (s.Step() != SQLITE_DONE) return FromSqlite(s.rc());
    // Counts the rows removed by the DELETE just run; none means that the key had no value of that
    // name.
    return sqlite3_changes(db) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD /*lpReserved*/,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  return Run(false, [&](sqlite3* db) -> LONG {
    Resolved k;
    if (LONG r = ResolveWith(db, hKey, false, KEY_QUERY_VALUE, &k); r != ERROR_SUCCESS) return r;
    if (!db) return ERROR_NO_MORE_ITEMS;
    Stmt s(db, "SELECT name, type, data FROM vals WHERE key_id = ? ORDER BY rowid LIMIT 1 OFFSET ?");
    if (LONG r = EnumName(s, k.id, dwIndex, lpValueName, lpcchValueName); r != ERROR_SUCCESS) return r;
    // The name and its length are already written at this point, so when the data buffer is too
    // small the caller has the name along with ERROR_MORE_DATA and the needed size.
    return CopyData(static_cast<DWORD>(s.ColInt(1)), s.ColBlob(2), lpType, lpData, lpcbData);
  });
}

// ---- process-wide controls ----------------------------------------------------

namespace platform {

void SetRegistryPath(const char* path) {
  std::lock_guard<std::recursive_mutex> guard(St().lock);
  if (St().db && St().dbPid == getpid() && !St().batch) sqlite3_close_v2(St().db);
  St().db = nullptr;
  St().schema = false;
  // Makes Resolve refuse the handles opened so far. The root constants carry no generation and go
  // on working with the new file.
  ++St().generation;
  St().pathOverridden = path != nullptr;
  St().pathOverride = path ? path : "";
}

std::string RegistryPath() {
  std::lock_guard<std::recursive_mutex> guard(St().lock);
  return CurrentPath();
}

LONG RegQueryValueBytes(HKEY hKey, LPCSTR lpValueName, DWORD* type, std::vector<BYTE>* data) {
  if (!type || !data) return ERROR_INVALID_PARAMETER;
  const std::string name = ValueName(lpValueName);
  return Run(false, [&](sqlite3* db) -> LONG {
    return WithValue(db, hKey, name, [&](DWORD t, const std::vector<BYTE>& bytes) -> LONG {
      *type = t;
      *data = bytes;
      return ERROR_SUCCESS;
    });
  });
}

namespace {
// Locks by hand instead of with a guard, because on success the lock must outlive this function;
// each failing path unlocks it. A caller that gets an error has no batch to end.
LONG BeginBatch(bool write) {
  St().lock.lock();
  // Other threads wait at the lock above until the batch is over, so what is found here is a
  // second begin by the same thread.
  if (St().batch) {
    St().lock.unlock();
    return ERROR_INVALID_PARAMETER;
  }
  sqlite3* db = nullptr;
  LONG r = Connect(write, &db);
  // A read batch on an empty registry gets no database and so no transaction, but it still counts
  // as a batch and must be ended.
  if (r == ERROR_SUCCESS && db) {
    int rc = sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
    // A read batch takes its snapshot now, with its first read.
    if (rc == SQLITE_OK && !write) {
      bool has = false;
      r = HasSchema(db, &has);
      if (r != ERROR_SUCCESS) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    } else if (rc != SQLITE_OK) {
      r = FromSqlite(rc);
      if (r == kRetry) r = ERROR_BUSY;
    }
  }
  if (r != ERROR_SUCCESS) {
    St().lock.unlock();
    return r;
  }
  St().batch = true;
  St().batchWrite = write;
  St().batchThread = std::this_thread::get_id();
  return ERROR_SUCCESS;  // the lock stays held until the batch ends
}
}  // namespace

LONG RegBeginBatch() { return BeginBatch(true); }
LONG RegBeginReadBatch() { return BeginBatch(false); }

namespace {
LONG EndBatch(const char* sql) {
  // A second hold on top of the one left by BeginBatch. Both are released by the end: one by the
  // explicit unlock, the other by this guard.
  std::lock_guard<std::recursive_mutex> guard(St().lock);
  if (!St().batch || St().batchThread != std::this_thread::get_id()) return ERROR_INVALID_PARAMETER;
  LONG r = ERROR_SUCCESS;
  // Autocommit is off while a transaction is open. A read batch that found no database never
  // opened one, so there is nothing to end.
  if (St().db && sqlite3_get_autocommit(St().db) == 0) {
    const int rc = sqlite3_exec(St().db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      // A failed COMMIT can leave the transaction open, which would block later calls. The batch
      // ends in this case too, with its changes dropped, so the caller must not end it again.
      sqlite3_exec(St().db, "ROLLBACK", nullptr, nullptr, nullptr);
      r = FromSqlite(rc);
      if (r == kRetry) r = ERROR_BUSY;
    }
  }
  St().batch = false;
  St().lock.unlock();  // the hold taken by RegBeginBatch
  return r;
}
}  // namespace

LONG RegCommitBatch() { return EndBatch("COMMIT"); }
LONG RegRollbackBatch() { return EndBatch("ROLLBACK"); }

}  // namespace platform
