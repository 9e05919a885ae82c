// A second process for the lock tests: lock NAME FILE ROUNDS takes the lock ROUNDS times,
// and under it writes "<pid> in" and "<pid> out" lines to FILE with a pause between them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/lock_primitives.h"

namespace {

void AppendLine(const char* path, const std::string& line) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::exit(4);
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(5);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "lock") != 0) return 2;
  const int rounds = std::atoi(argv[4]);
  const std::string pid = std::to_string(::getpid());
  for (int i = 0; i < rounds; ++i) {
    CLockableResource lock(argv[2]);
    if (!lock.Lock(INFINITE)) return 3;
    AppendLine(argv[3], pid + " in\n");
    ::usleep(2000);
    AppendLine(argv[3], pid + " out\n");
    if (!lock.Unlock()) return 6;
  }
  return 0;
}
