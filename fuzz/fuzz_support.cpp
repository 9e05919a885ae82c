/*
 * Keeps one temporary folder per process: the first call creates it, and later calls get the same
 * path whatever their tag.
 */
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fuzz/fuzz_input.h"

namespace fenro_fuzz {

namespace {
std::string g_dir;
void RemoveDir() {
  if (g_dir.empty()) return;
  const std::string cmd = "rm -rf '" + g_dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}
}  // namespace

std::string ProcessDir(const char* tag) {
  if (!g_dir.empty()) return g_dir;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fenro-fuzz-" + tag + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = tmpl;
  // Registered once g_dir is constructed, so the handler runs before g_dir is destroyed.
  std::atexit(RemoveDir);
  return g_dir;
}

}  // namespace fenro_fuzz
