// Preloaded into fenro-scan: a file system with neither hard links nor a rename that refuses
// an existing name, as some removable media have.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

extern "C" {
int link(const char*, const char*) {
  errno = EPERM;
  return -1;
}
int linkat(int, const char*, int, const char*, int) {
  errno = EPERM;
  return -1;
}
int renameat2(int, const char*, int, const char*, unsigned int) {
  errno = EINVAL;
  return -1;
}
}
