#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/error.h"
#include "platform/security.h"

namespace {

struct BuiltinProc {
  const char* name;
  FARPROC proc;
};

struct BuiltinModule {
  const char* name;
  const BuiltinProc* procs;
  size_t count;
};

const BuiltinProc kAdvapi32[] = {
    {"ConvertStringSecurityDescriptorToSecurityDescriptorA",
     reinterpret_cast<FARPROC>(&ConvertStringSecurityDescriptorToSecurityDescriptorA)},
};

const BuiltinModule kBuiltins[] = {
    {"advapi32.dll", kAdvapi32, std::size(kAdvapi32)},
};

// Compares addresses without reading through h, so any value may be passed in.
const BuiltinModule* AsBuiltin(HMODULE h) {
  for (const auto& b : kBuiltins)
    if (h == &b) return &b;
  return nullptr;
}

// Handles this layer has given out: dlopen handles with the loads still open through
// LoadLibraryA (0 for handles only looked up).
struct Known {
  std::mutex mutex;
  std::unordered_map<void*, long> loads;
};
Known& KnownModules() {
  static auto* k = new Known;
  return *k;
}

// Stands for the executable, with symbol lookup through its global scope. It is opened once and
// kept, so later comparisons see the same value.
void* MainHandle() {
  static void* h = dlopen(nullptr, RTLD_LAZY);
  return h;
}

// A resource library: strings read from a data file.
struct ResourceModule {
  std::string path;
  std::map<UINT, std::string> strings;
  long loads = 1;
};

struct Resources {
  std::mutex mutex;
  std::map<std::string, ResourceModule*> byPath;  // live modules, one per file
};
Resources& TheResources() {
  static auto* r = new Resources;
  return *r;
}

// Like AsBuiltin, this compares pointers only, so h need not point to a live module.
ResourceModule* AsResource(HMODULE h) {
  Resources& r = TheResources();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto& [path, m] : r.byPath)
    if (m == h) return m;
  return nullptr;
}

constexpr size_t kMaxResourceFile = 1 << 20;
constexpr size_t kMaxResourceString = 4096;

// Parses a strings file; false for anything malformed.
bool ParseStrings(const std::string& path, std::map<UINT, std::string>& out) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxResourceFile)
    return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Accepts files with CRLF line ends, as getline removes only the newline.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // The id takes 1 to 5 characters before the first equals sign, so the sum below cannot
    // overflow; later equals signs belong to the text.
    if (eq == 0 || eq == std::string::npos || eq > 5) return false;
    unsigned long id = 0;
    for (size_t i = 0; i < eq; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
      id = id * 10 + static_cast<unsigned long>(line[i] - '0');
    }
    // Five digits reach 99999, so the 16-bit limit needs its own test. Duplicates are compared by
    // number: 7=a followed by 007=b makes the file malformed.
    if (id > 65535 || out.count(static_cast<UINT>(id))) return false;
    std::string text;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\') {
        if (++i >= line.size()) return false;
        switch (line[i]) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case '\\': c = '\\'; break;
          default: return false;
        }
      }
      text += c;
    }
    // The limit applies after escapes are resolved, so a backslash and n count as one character.
    if (text.size() > kMaxResourceString) return false;
    out[static_cast<UINT>(id)] = std::move(text);
  }
  return true;
}

std::string ResourceDir() {
  const char* env = std::getenv("FENRO_RESOURCE_DIR");
  // A relative path in the variable is ignored, so the folder does not depend on the current
  // directory.
  return env != nullptr && env[0] == '/' ? env : "/usr/share/fenro/resources";
}

// The resource library of a "name.dll", loaded or with its count raised; null when there
// is no strings file (bad is set when there is one but it is malformed).
HMODULE OpenResource(const std::string& dllName, bool* bad) {
  std::string lower = dllName;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The name is lowercased to make lookup ignore case on a case-sensitive file system: Foo.DLL
  // looks for foo.dll.strings.
  std::string path = ResourceDir() + "/" + lower + ".strings";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  Resources& r = TheResources();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.byPath.find(path);
  if (it != r.byPath.end()) {
    ++it->second->loads;
    return it->second;
  }
  auto* m = new ResourceModule;
  m->path = path;
  // Parsed before it enters byPath, so a malformed file leaves no module behind and a later load
  // tries it again.
  if (!ParseStrings(path, m->strings)) {
    delete m;
    *bad = true;
    return nullptr;
  }
  r.byPath[path] = m;
  return m;
}

// Needs at least one character before the suffix, so .dll alone does not count.
bool EndsWithDll(const std::string& s) {
  return s.size() > 4 && strcasecmp(s.c_str() + s.size() - 4, ".dll") == 0;
}

bool IsKnown(void* h) {
  Known& k = KnownModules();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.loads.count(h) != 0;
}

// Adding 0 still creates an entry: the handle then passes IsKnown, but FreeLibrary refuses it
// because no load is outstanding.
void Remember(void* h, long loads) {
  Known& k = KnownModules();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.loads[h] += loads;
}

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink does not add a terminator, so the length comes from its result.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// A bare name ending in .dll is tried as a built-in, then as a strings file, then as a shared
// object: Foo.dll becomes libFoo.so. Other names go to dlopen as they are. A malformed strings
// file stops the search with ERROR_BAD_FORMAT.
HMODULE LoadLibraryA(LPCSTR name) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string file = name;
  if (file.find('/') == std::string::npos && EndsWithDll(file)) {
    for (const auto& b : kBuiltins)
      if (strcasecmp(b.name, name) == 0) return const_cast<BuiltinModule*>(&b);
    bool bad = false;
    if (HMODULE res = OpenResource(file, &bad)) return res;
    if (bad) {
      SetLastError(ERROR_BAD_FORMAT);
      return nullptr;
    }
    file = "lib" + file.substr(0, file.size() - 4) + ".so";
  }
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Remember(h, 1);
  return h;
}

HMODULE LoadLibraryExA(LPCSTR name, HANDLE hFile, DWORD dwFlags) {
  if (hFile != nullptr || (dwFlags & ~LOAD_LIBRARY_AS_DATAFILE) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (dwFlags == 0) return LoadLibraryA(name);
  const std::string file = name != nullptr ? name : "";
  if (file.find('/') != std::string::npos || !EndsWithDll(file)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool bad = false;
  if (HMODULE res = OpenResource(file, &bad)) return res;
  SetLastError(bad ? ERROR_BAD_FORMAT : ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  // A value below 64 Ki is an ordinal, which this layer does not export by.
  if (procName == nullptr || reinterpret_cast<uintptr_t>(procName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // Built-in and resource handles are settled before dlsym, because they are not dlopen handles
  // and must not reach it.
  if (const BuiltinModule* b = AsBuiltin(module)) {
    for (size_t i = 0; i < b->count; ++i)
      if (std::strcmp(b->procs[i].name, procName) == 0) return b->procs[i].proc;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (AsResource(module)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (module == nullptr) module = MainHandle();
  // Values this layer did not give out are refused here, as dlsym may crash on an invalid handle.
  if (module != MainHandle() && !IsKnown(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* p = dlsym(module, procName);
  if (p == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(p);
}

BOOL FreeLibrary(HMODULE module) {
  if (AsBuiltin(module)) return TRUE;
  {
    Resources& r = TheResources();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.byPath.begin(); it != r.byPath.end(); ++it) {
      if (it->second != module) continue;
      // Each successful load of the file raised this count, so the strings live until the last
      // matching FreeLibrary.
      if (--it->second->loads == 0) {
        delete it->second;
        r.byPath.erase(it);
      }
      return TRUE;
    }
  }
  {
    Known& k = KnownModules();
    std::lock_guard<std::mutex> lock(k.mutex);
    auto it = k.loads.find(module);
    // A handle that was only looked up has count 0 and is refused, which keeps dlclose paired with
    // LoadLibraryA. When the count falls to 0 the entry goes, and the handle is unknown until it
    // is loaded or looked up again.
    if (module == nullptr || it == k.loads.end() || it->second <= 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--it->second == 0) k.loads.erase(it);
  }
  // Called without the lock, because the library's unload code may call back into this layer.
  dlclose(module);
  return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR name) {
  if (name == nullptr) return MainHandle();
  std::string file = name;
  if (file.find('/') == std::string::npos && EndsWithDll(file)) {
    for (const auto& b : kBuiltins)
      if (strcasecmp(b.name, name) == 0) return const_cast<BuiltinModule*>(&b);
    file = "lib" + file.substr(0, file.size() - 4) + ".so";
  }
  // RTLD_NOLOAD finds a library only if it is already in the process and loads nothing.
  void* h = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlclose(h);  // the count stays as it was
  Remember(h, 0);
  return h;
}

// Returns the length without the terminator on success and 0 on failure. For a built-in the result
// is its bare name, for a resource library the path of its strings file.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::string path;
  if (module == nullptr || module == MainHandle()) {
    path = ExecutablePath();
  } else if (const BuiltinModule* b = AsBuiltin(module)) {
    path = b->name;
  } else if (const ResourceModule* res = AsResource(module)) {
    path = res->path;
  } else if (IsKnown(module)) {
    link_map* lm = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &lm) == 0 && lm != nullptr && lm->l_name != nullptr)
      path = lm->l_name[0] != '\0' ? lm->l_name : ExecutablePath();
  } else {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A cut-off path is still terminated, and returning size marks the cut: with size 5, /usr/bin/x
  // yields /usr and 5.
  if (path.size() >= size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

// Returns the number of characters copied, cutting long text: Hello with size 4 gives Hel and 3. A
// stored empty string also returns 0, but leaves the last error untouched.
int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  buffer[0] = '\0';
  Resources& r = TheResources();
  // Held through the copy, so FreeLibrary on another thread cannot delete the strings while they
  // are read.
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto& [path, m] : r.byPath) {
    if (m != module) continue;
    auto it = m->strings.find(id);
    if (it == m->strings.end()) break;
    size_t n = std::min(it->second.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, it->second.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return 0;
}

namespace platform {

// Finds the loaded object containing addr and returns its handle without adding a load, so the
// result must not be passed to FreeLibrary on its own account.
HMODULE ModuleFromAddress(const void* addr) {
  Dl_info info{};
  if (addr == nullptr || dladdr(addr, &info) == 0 || info.dli_fname == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* h = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return MainHandle();  // the executable itself
  dlclose(h);
  // The executable opened by its own path is the same object as the main handle.
  link_map* lm = nullptr;
  // The main program's link_map has an empty name; returning MainHandle keeps one handle value for
  // it.
  if (dlinfo(h, RTLD_DI_LINKMAP, &lm) == 0 && lm != nullptr && lm->l_name != nullptr && lm->l_name[0] == '\0')
    return MainHandle();
  Remember(h, 0);
  return h;
}

}  // namespace platform
