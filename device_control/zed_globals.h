// Base of the transport, chip-layer and scan-controller classes.
#pragma once

#include "platform/types.h"

class CZED_Globals {
 public:
  virtual ~CZED_Globals() = default;

  // Closes h unless it is NULL.
  void F_CloseHandle(HANDLE h);
  // The system tick count in milliseconds; wraps at 2^32.
  DWORD F_GetSysTime();
};
