// Helpers for the tests of the component services and their users (header-only).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/registry.h"
#include "test_support/fenro_test.h"

namespace com_test {

using fenro_test::Watchdog;

// A registry database of this test process alone, its classes root emptied for each test. It goes through
// FENRO_REGISTRY so that a library loaded later, with its own copy of the registry code, uses
// it too; since such a copy keeps its connection, the file stays for the whole process and
// only its keys are cleared.
class TempRegistry {
 public:
  explicit TempRegistry(const char* tag) {
    static const std::string path = MakePath(tag);
    path_ = path;
    setenv("FENRO_REGISTRY", path_.c_str(), 1);
    platform::SetRegistryPath(nullptr);
    Clear();
  }
  ~TempRegistry() { Clear(); }
  const std::string& path() const { return path_; }

 private:
  static std::string MakePath(const char* tag) {
    const std::string dir = fenro_test::TestTmpRoot();
    if (!fenro_test::MakeDirs(dir)) std::fprintf(stderr, "cannot make %s\n", dir.c_str());
    static std::string made = dir + "/" + tag + "-" + std::to_string(getpid()) + ".sqlite";
    Remove(made);
    std::atexit([] { Remove(made); });
    return made;
  }
  static void Remove(const std::string& file) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((file + suffix).c_str());
  }
  // Empties the classes root; its key itself stays, as a loaded library's registry code may
  // hold on to it.
  static void Clear() { RegDeleteTreeA(HKEY_CLASSES_ROOT, nullptr); }
  std::string path_;
};

// Reads a string value ("" name for the default); false when absent.
inline bool ReadString(HKEY root, const std::string& key, const char* name, std::string* out) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  char buf[4096];
  DWORD size = sizeof(buf) - 1;
  DWORD type = 0;
  LONG rc = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return false;
  buf[size] = '\0';
  *out = buf;
  return true;
}

inline bool KeyExists(HKEY root, const std::string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

inline bool WriteString(HKEY root, const std::string& key, const char* name, const std::string& data) {
  HKEY h = nullptr;
  if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return false;
  LONG rc = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>(data.size() + 1));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

// Every key under root\key as "path|value name|data" lines (path relative to key, values
// of the key itself under ""), sorted, for comparing a subtree with a table.
inline void DumpTree(HKEY root, const std::string& key, const std::string& rel, std::vector<std::string>* out) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD cch = sizeof name;
    BYTE data[4096];
    DWORD cb = sizeof(data) - 1;
    DWORD type = 0;
    if (RegEnumValueA(h, i, name, &cch, nullptr, &type, data, &cb) != ERROR_SUCCESS) break;
    data[cb] = 0;
    std::string text(reinterpret_cast<char*>(data));
    out->push_back(rel + "|" + name + "|" + text);
  }
  std::vector<std::string> subkeys;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD cch = sizeof name;
    if (RegEnumKeyExA(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.push_back(name);
  }
  RegCloseKey(h);
  for (const auto& s : subkeys) {
    std::string childRel = rel.empty() ? s : rel + "\\" + s;
    out->push_back(childRel + "\\");
    DumpTree(root, key + "\\" + s, childRel, out);
  }
}

// Enters an apartment for the scope.
class Apartment {
 public:
  explicit Apartment(DWORD coinit) : hr_(CoInitializeEx(nullptr, coinit)) {}
  ~Apartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  HRESULT hr() const { return hr_; }

 private:
  HRESULT hr_;
};

}  // namespace com_test
