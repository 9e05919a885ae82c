// Named shared memory: the same zero-initialised bytes for every process of the user
// that opens the same name.
#pragma once

#include <cstddef>

namespace platform {

struct SharedSection {
  void* data;
  size_t size;
};

// Opens (creating when missing) the section of that name with at least size bytes. The
// name may hold any characters; it is encoded into a safe object name. The object is
// private to the user (mode 0600). Null with the last error set on failure. The
// section stays mapped until CloseSharedSection.
SharedSection* OpenSharedSection(const char* name, size_t size);
void CloseSharedSection(SharedSection* section);
// Removes the named object (tests); open mappings stay valid.
bool UnlinkSharedSection(const char* name);

}  // namespace platform
