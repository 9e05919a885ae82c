// The small device operation: one vendor command, its status reply into the caller's
// record, then at most one data phase of exactly the announced length. Lamp, NVRAM,
// calibration and the image tables all run through it.
#pragma once

#include "device_control/zed_chiplayer.h"
#include "device_control/zed_codes.h"
#include "platform/types.h"

enum class ZedDataDir { kNone, kRead, kWrite };

struct ZedVendorOp {
  const char* startLine;  // the operation's whole start line
  BYTE byOP;              // wire operation
  BYTE byDTC;             // wire code
  WORD wDTQ;              // wire qualifier
  DWORD dwLength;         // data phase bytes; 0: no data phase
  ZedDataDir dir;
  bool setHandle;         // the handle goes into the record right after the command phase
  bool quiet;             // no "return TRUE" lines (the dither tables)
};

// Runs the exchange. The device's reply stays in the first 16 bytes of pStatus. On a
// failure returns FALSE with the chip layer's code in *pChipCode (never 0); the caller
// stores it. A length of 0 runs no data phase: the command phase decides.
BOOL ZED_RunVendorOp(CZEDChipLayer& chip, HANDLE hDevice, const ZedVendorOp& op,
                     const void* pOut, void* pIn, QDR_ImgStatus* pStatus, DWORD* pChipCode);
