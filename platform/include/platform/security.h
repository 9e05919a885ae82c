// Security attributes and descriptors.
//
// A descriptor is parsed from its text form and validated, and it is accepted wherever
// a SECURITY_ATTRIBUTES is; it does not change access on this system (the placement of
// a named object's files decides who may open it).
#pragma once

#include "platform/types.h"

using PSECURITY_DESCRIPTOR = void*;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

inline constexpr DWORD SDDL_REVISION_1 = 1;

// Parses the text; on success *sd receives a block freed with LocalFree and *size (when
// given) its length. FALSE with ERROR_INVALID_PARAMETER for a malformed text or another
// revision.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* sd,
                                                          PULONG size);
// TRUE for a descriptor made by the function above.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd);

// Local heap.
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// NULL on success (and for NULL).
HLOCAL LocalFree(HLOCAL mem);
