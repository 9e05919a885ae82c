// The vendor command packet and the status reply on the scanner's bulk pipes.
#pragma once

#include <cstddef>

#include "platform/types.h"

// The 16-byte command packet.
struct QLX_VndCmd {
  DWORD dwSignature;  // 0x200
  BYTE byOP;          // 0x12 inquiry, 0x14 command, 0x28 read, 0x2A write
  BYTE byReserved1;
  BYTE byDTC;         // wire control code
  BYTE byReserved2;
  WORD wDTQ;          // qualifier
  WORD wReserved;
  DWORD dwDataLength; // bytes of the data phase after the reply
};
static_assert(sizeof(QLX_VndCmd) == 16);
static_assert(offsetof(QLX_VndCmd, byOP) == 4);
static_assert(offsetof(QLX_VndCmd, byDTC) == 6);
static_assert(offsetof(QLX_VndCmd, wDTQ) == 8);
static_assert(offsetof(QLX_VndCmd, wReserved) == 10);
static_assert(offsetof(QLX_VndCmd, dwDataLength) == 12);

// The 16-byte status reply.
struct QLX_Device_Status {
  DWORD dwLastErr;      // 0 accepted, else a device code
  BYTE bySensorStatus;  // 0x02 paper in the feeder; mask 0x6C paper in the path
  BYTE byButtonStatus;
  BYTE byFWInfo;        // 0 idle, else busy
  BYTE byPageCount;
  union {
    struct {  // image replies
      DWORD dwScanningLines;
      BYTE byReserved1[4];
    };
    struct {  // status replies
      BYTE byPanelCount;
      BYTE byPanelErrCode;
      BYTE byReserved2[6];
    };
  };
};
static_assert(sizeof(QLX_Device_Status) == 16);
static_assert(offsetof(QLX_Device_Status, bySensorStatus) == 4);
static_assert(offsetof(QLX_Device_Status, byButtonStatus) == 5);
static_assert(offsetof(QLX_Device_Status, byFWInfo) == 6);
static_assert(offsetof(QLX_Device_Status, byPageCount) == 7);
static_assert(offsetof(QLX_Device_Status, dwScanningLines) == 8);
static_assert(offsetof(QLX_Device_Status, byPanelCount) == 8);
static_assert(offsetof(QLX_Device_Status, byPanelErrCode) == 9);
