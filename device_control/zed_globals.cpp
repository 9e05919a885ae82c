/*
 * Null-tolerant handle closing and the millisecond tick count for derived classes.
 */
#include "device_control/zed_globals.h"

#include "platform/handle.h"
#include "platform/time.h"

void CZED_Globals::F_CloseHandle(HANDLE h) {
  if (h != nullptr) CloseHandle(h);
}

DWORD CZED_Globals::F_GetSysTime() { return GetTickCount(); }
