// A fresh registry database per test, in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A key created (or opened) with all rights; closed at TearDown.
  HKEY Create(HKEY root, const char* path);
  void SetBytes(HKEY key, const char* name, DWORD type, const std::vector<BYTE>& data);
  void SetString(HKEY key, const char* name, const std::string& text);  // with its NUL
  void SetDword(HKEY key, const char* name, DWORD value);

  std::filesystem::path dir_;
  std::string db_;
  std::vector<HKEY> opened_;
};

// Aborts the test process when not disarmed (destroyed) within `seconds`: a hang fails.
class Watchdog {
 public:
  explicit Watchdog(int seconds);
  ~Watchdog();

 private:
  struct State;
  State* state_;
};

// A new temporary folder under FENRO_TEST_TMP, TMPDIR or /tmp.
std::filesystem::path MakeTempFolder(const char* tag);
