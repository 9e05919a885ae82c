// Texts that `fenro-reg import` reads: the export format parsed, each value written back as
// an export line and parsed again to the same bytes, and the keys and values applied to a
// registry in one batch that is rolled back, each value reading back as it was written.
//
// Input: the text.
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/registry.h"
#include "tools/fenro-reg/reg_text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetRegistryPath((fenro_fuzz::ProcessDir("regimport") + "/registry.sqlite").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<fenro_reg::ImportKey> keys;
  std::string err;
  if (!fenro_reg::ParseExport(text, &keys, &err)) {
    if (err.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  for (const fenro_reg::ImportKey& k : keys) {
    for (const fenro_reg::ImportValue& v : k.values) {
      std::istringstream again("[" + fenro_reg::FullPath(k.path) + "]\n" +
                               fenro_reg::FormatValueLine(v.name, v.type, v.data) + "\n");
      std::vector<fenro_reg::ImportKey> back;
      if (!fenro_reg::ParseExport(again, &back, &err)) __builtin_trap();
      if (back.size() != 1 || back[0].values.size() != 1) __builtin_trap();
      const fenro_reg::ImportValue& w = back[0].values[0];
      if (w.name != v.name || w.type != v.type || w.data != v.data) __builtin_trap();
    }
  }
  if (platform::RegBeginBatch() != ERROR_SUCCESS) return 0;
  for (const fenro_reg::ImportKey& k : keys) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(k.path.root, k.path.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
      continue;
    for (const fenro_reg::ImportValue& v : k.values) {
      if (RegSetValueExA(key, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())) !=
          ERROR_SUCCESS)
        continue;
      // What was written reads back byte for byte.
      DWORD type = 0;
      std::vector<BYTE> got;
      if (platform::RegQueryValueBytes(key, v.name.c_str(), &type, &got) != ERROR_SUCCESS) __builtin_trap();
      if (type != v.type || got != v.data) __builtin_trap();
    }
    RegCloseKey(key);
  }
  platform::RegRollbackBatch();
  return 0;
}
