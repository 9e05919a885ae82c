/*
 * Chooses the per-user folder where simulated devices are served, checks its type, owner and mode,
 * and validates device names.
 */
#include "simulator/device_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace fenro::sim {

std::string DefaultDeviceDir() {
  // A variable set to an empty string counts as unset.
  const char* d = std::getenv("FENRO_DEVICE_DIR");
  if (d != nullptr && *d != '\0') return d;
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  if (x != nullptr && *x != '\0') return std::string(x) + "/fenro";
  return "/tmp/fenro-" + std::to_string(static_cast<unsigned long>(getuid()));
}

bool PrepareDeviceDir(const std::string& dir, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "device folder " + dir + ": " + why;
    return false;
  };
  if (dir.empty()) return fail("empty path");
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  struct stat st {};
  // lstat reports a symbolic link itself, not its target, so a link to a directory fails the next
  // test.
  if (lstat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("not a directory");
  if (st.st_uid != getuid()) return fail("owned by another user");
  // 022 covers the write bits of group and others: mode 0755 passes, 0775 fails.
  if ((st.st_mode & 022) != 0) return fail("writable by others");
  return true;
}

bool IsDeviceName(const std::string& name) {
  const std::string prefix = "usbscan";
  // The prefix has 7 characters, so only names of 8 to 10 pass.
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 3) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

}  // namespace fenro::sim
