// Preloaded into fenro-scan: a file system that makes no unnamed files (O_TMPFILE), as many
// network and removable ones do.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

namespace {

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool Unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

mode_t ModeOf(int flags, va_list ap) { return (flags & O_CREAT) != 0 || Unnamed(flags) ? va_arg(ap, mode_t) : 0; }

// An unnamed file is refused as such a file system refuses it.
bool Refused(int flags) {
  if (!Unnamed(flags)) return false;
  errno = EOPNOTSUPP;
  return true;
}

}  // namespace

extern "C" {
int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return Refused(flags) ? -1 : Next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return Refused(flags) ? -1 : Next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return Refused(flags) ? -1 : Next<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return Refused(flags) ? -1 : Next<int (*)(int, const char*, int, ...)>("openat64")(dir, path, flags, mode);
}
}
