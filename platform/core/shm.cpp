/*
 * Maps named shared memory that belongs to one user. The name leads to a POSIX object that is
 * opened or created, checked, grown if needed and mapped; the caller then holds only the mapping.
 * Closing a section leaves the object and its contents in place until the name is unlinked.
 */
#include "platform/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "paths.h"
#include "platform/error.h"

namespace {

// One object name per user and section name.
std::string ObjectName(const char* name) {
  // The object name may hold no slash beyond the first, and EncodeName turns one into %2f. User
  // 1000 asking for a/b gets /fenro-1000-a%2fb.
  return "/fenro-" + std::to_string(::geteuid()) + "-" + platform::detail::EncodeName(name);
}

}  // namespace

namespace platform {

SharedSection* OpenSharedSection(const char* name, size_t size) {
  if (name == nullptr || name[0] == '\0' || size == 0 || size > (size_t{1} << 30)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string obj = ObjectName(name);
  int fd = ::shm_open(obj.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  struct stat st{};
  // O_CREAT without O_EXCL also opens an existing object, so owner and mode are checked on the
  // descriptor rather than assumed.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Growing only: a second opener never cuts what the first one mapped. New bytes are 0.
  if (static_cast<uint64_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // The error is saved before close, which could overwrite errno.
    SetLastErrorFromErrno();
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  // The mapping stays valid after its descriptor is closed.
  if (p == MAP_FAILED) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  return new SharedSection{p, size};
}

void CloseSharedSection(SharedSection* section) {
  if (section == nullptr) return;
  ::munmap(section->data, section->size);
  delete section;
}

bool UnlinkSharedSection(const char* name) {
  if (name == nullptr) return false;
  return ::shm_unlink(ObjectName(name).c_str()) == 0;
}

}  // namespace platform
