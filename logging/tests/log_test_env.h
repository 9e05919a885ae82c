// Shared fixture pieces for the log tests: a private registry and temporary folder, the log
// settings written into it, and the settings owner.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logging/log_settings.h"
#include "platform/com.h"
#include "platform/types.h"
#include "test_support/fenro_test.h"

namespace logtest {

// The class identifier the tests own the settings with.
inline constexpr GUID kOwnerClsid = platform::MakeGuid("5D0C3A41-7E2B-4C19-9A6F-13B7E0D2C455");

// A fresh folder with a registry database of its own; TMPDIR points into the folder, so the
// default log file is <folder>/tmp/fenro.log. Undone by the destructor.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Dir() const { return m_dir; }
  std::string TempDir() const { return m_dir + "/tmp/"; }
  std::string DefaultLogPath() const { return TempDir() + "fenro.log"; }

  // Writes the settings values under the owner's key (absent optionals are not written).
  void WriteSettings(DWORD enabled, DWORD level, DWORD destination, const char* logFile = nullptr);
  // Stores a value of the owner's key as the bytes given.
  void WriteValue(const char* name, DWORD type, const std::string& bytes);
  // Registers the test sink library (or another path) as the log sink's in-process server.
  void RegisterSink(const std::string& libraryPath);

 private:
  std::string m_dir;
  std::optional<fenro_test::EnvGuard> m_tmpDir;  // TMPDIR into the folder
};

// Holds one settings reference for its lifetime.
class SettingsOwner {
 public:
  explicit SettingsOwner(const GUID& clsid = kOwnerClsid) : m_p(CLogSettings::GetInstance(clsid)) {}
  ~SettingsOwner() {
    if (m_p) CLogSettings::ReleaseInstance();
  }
  SettingsOwner(const SettingsOwner&) = delete;
  SettingsOwner& operator=(const SettingsOwner&) = delete;
  CLogSettings* get() const { return m_p; }

 private:
  CLogSettings* m_p;
};

std::string ReadWholeFile(const std::string& path);
bool FileExists(const std::string& path);
// Splits at "\r\n"; a trailing piece without one is returned as well.
std::vector<std::string> SplitCrLf(const std::string& text);
// The banner as the file holds it for this process and thread after another writer.
std::string FileBanner(DWORD pid, DWORD tid, bool twoLines);
std::string ExecutablePath();
// Runs fn on a thread of its own and joins it; aborts the test run when it does not end
// within a few seconds.
void RunOnThread(const std::function<void()>& fn);

}  // namespace logtest
