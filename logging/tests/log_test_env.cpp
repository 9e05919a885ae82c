/*
 * Gives each log test a world of its own and the expected text to compare with. A Sandbox points
 * the process-wide registry path, TMPDIR and the name of the shared log section at fresh places,
 * and its destructor undoes this. Settings go into that registry as raw values and have to be
 * written before an owner creates the settings instance, which reads them once. Since the
 * redirected state is global, a nested Sandbox replaces the outer one's registry and section, and
 * they do not come back when it ends.
 */
#include "logging/tests/log_test_env.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "logging/log.h"
#include "platform/error.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/shm.h"

namespace logtest {

namespace {

std::string OwnerKey() { return "Software\\Corvane\\Orvella\\Fenro\\" + platform::GuidToString(kOwnerClsid); }

// Aborts when the key cannot be created, since a test without its settings would check nothing.
void SetValue(const std::string& key, const char* name, DWORD type, const void* data, DWORD cb) {
  HKEY h = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) !=
      static_cast<LONG>(ERROR_SUCCESS))
    std::abort();
  RegSetValueExA(h, name, 0, type, static_cast<const BYTE*>(data), cb);
  RegCloseKey(h);
}

}  // namespace

Sandbox::Sandbox() {
  m_dir = fenro_test::MakeTempDir("logtest");
  // The destructor deletes m_dir with its whole content, so the shared root must never end up
  // there.
  if (m_dir == fenro_test::TestTmpRoot()) std::abort();
  ::mkdir((m_dir + "/tmp").c_str(), 0700);
  platform::SetRegistryPath((m_dir + "/registry.sqlite").c_str());
  m_tmpDir.emplace("TMPDIR", m_dir + "/tmp");
  // A section of its own, so that the first message has a banner whatever ran before.
  static int counter = 0;
  // The process number keeps test programs running side by side apart, the counter the sandboxes
  // within one program: "test.1234.1", then "test.1234.2".
  const std::string tag = "test." + std::to_string(::getpid()) + "." + std::to_string(++counter);
  SetLogSectionLayout(LogSectionLayout::ThreadFirst, tag.c_str());
}

Sandbox::~Sandbox() {
  // Must come before the layout is reset, because the name is still the one of this sandbox's
  // section here.
  platform::UnlinkSharedSection(LogSharedSectionName().c_str());
  SetLogSectionLayout(LogSectionLayout::ThreadFirst, nullptr);
  platform::SetRegistryPath(nullptr);
  m_tmpDir.reset();
  const std::string cmd = "rm -rf '" + m_dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

void Sandbox::WriteSettings(DWORD enabled, DWORD level, DWORD destination, const char* logFile) {
  const std::string key = OwnerKey();
  SetValue(key, "LogEnabled", REG_DWORD, &enabled, sizeof(enabled));
  SetValue(key, "LogLevel", REG_DWORD, &level, sizeof(level));
  SetValue(key, "LogDestination", REG_DWORD, &destination, sizeof(destination));
  // The length includes the terminator. A null logFile writes nothing, so a path stored by an
  // earlier call stays.
  if (logFile) SetValue(key, "LogFile", REG_SZ, logFile, static_cast<DWORD>(std::strlen(logFile) + 1));
}

// Adds no terminator, which lets tests store strings without one and values of odd lengths.
void Sandbox::WriteValue(const char* name, DWORD type, const std::string& bytes) {
  SetValue(OwnerKey(), name, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

void Sandbox::RegisterSink(const std::string& libraryPath) {
  const std::string key = "Software\\Classes\\CLSID\\" + platform::GuidToString(CLSID_LogSink) + "\\InprocServer32";
  // The empty value name is the default value of the key, where COM looks for the path of the
  // server.
  SetValue(key, "", REG_SZ, libraryPath.c_str(), static_cast<DWORD>(libraryPath.size() + 1));
  SetValue(key, "ThreadingModel", REG_SZ, "Both", 5);
}

// A missing file reads as an empty string.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // Looks at the entry itself, so a link counts as existing even when its target does not.
  return ::lstat(path.c_str(), &st) == 0;
}

// A blank line comes back as an empty piece, but a final line break adds none: "a\r\n\r\n" gives
// "a" and "".
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

std::string ExecutablePath() {
  char buf[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, buf, sizeof(buf));
  return buf;
}

std::string FileBanner(DWORD pid, DWORD tid, bool twoLines) {
  const std::string stars = "**********************************";
  std::ostringstream os;
  // The hex setting stays on the stream, so the thread number below is written in hex as well.
  os << "\r\n" << stars << "\r\n**** PID=0x" << std::hex << pid << "(" << ExecutablePath() << ")";
  if (twoLines)
    os << " ****\r\n**** ";
  else
    os << ", ";
  os << "TID=0x" << tid << " ****\r\n" << stars << "\r\n\r\n";
  return os.str();
}

}  // namespace logtest

namespace logtest {

void RunOnThread(const std::function<void()>& fn) {
  // Declared before the thread, so that it covers the join, which is where a hang would show.
  fenro_test::Watchdog watchdog(std::chrono::seconds(10));
  std::thread t(fn);
  t.join();
}

}  // namespace logtest
