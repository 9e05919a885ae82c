// The `scanner` group for the tests of fenro-usbscan that give its sockets to that group.
#pragma once

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>

#include <fstream>
#include <optional>
#include <string>

#include "test_support/fenro_test.h"

namespace fenro::usbtest {

// The `scanner` group: the machine's, else one that this process and its children alone see,
// through a copy of /etc/group mounted over it in a mount namespace of their own.
inline std::optional<gid_t> ScannerGroup(const std::string& dir) {
  if (const group* g = ::getgrnam("scanner")) return g->gr_gid;
  const std::string copy = dir + "/group";
  std::string groups = fenro_test::Slurp("/etc/group");
  if (!groups.empty() && groups.back() != '\n') groups += '\n';
  std::ofstream(copy) << groups << "scanner:x:4242:\n";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
    return std::nullopt;
  return 4242;
}

}  // namespace fenro::usbtest
