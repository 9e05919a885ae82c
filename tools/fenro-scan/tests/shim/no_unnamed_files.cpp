// Preloaded into fenro-scan: a file system that makes no unnamed files (O_TMPFILE), as many
// network and removable ones do.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

namespace {

// RTLD_NEXT finds the definition after this library's own in the search order; calling open by
// name here would recurse.
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// O_TMPFILE contains the O_DIRECTORY bit, so all its bits must match; a plain non-zero test would
// also refuse ordinary directory opens.
bool Unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

// Reads the mode only when the flags oblige the caller to pass one, since va_arg on an absent
// argument is undefined; otherwise yields 0.
mode_t ModeOf(int flags, va_list ap) { return (flags & O_CREAT) != 0 || Unnamed(flags) ? va_arg(ap, mode_t) : 0; }

}  // namespace

extern "C" {
int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  if (Unnamed(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // A mode of 0 is harmless here: without O_CREAT the real call ignores it.
  return Next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}
// Large-file builds bind to this name instead of open, so it needs the same refusal.
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  if (Unnamed(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return Next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  // Refused before dir or path is looked at, so even a bad path gives EOPNOTSUPP.
  if (Unnamed(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return Next<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  if (Unnamed(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return Next<int (*)(int, const char*, int, ...)>("openat64")(dir, path, flags, mode);
}
}
