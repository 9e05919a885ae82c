// The capability record of the device: built-in values at bytes 0 to 187, then seven words
// the device reports. Fields are named by their byte offset; only the firmware version
// (device word 4) has a use in the system.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct QDR_Cap_Gannet {
  BYTE byCap0;       // 0
  BYTE byCap1;       // 1
  char szCap2[5];    // "0000"
  BYTE abyGap7[11];
  BYTE byCap18;      // 0
  BYTE byCap19;      // 0
  WORD wCap20;       // 0
  WORD wCap22;       // 1
  DWORD dwCap24;     // 47
  WORD wCap28;       // 1
  BYTE byCap30;      // 1
  BYTE byCap31;      // 1
  BYTE byCap32;      // 1
  BYTE byCap33;      // 1
  WORD wCap34;       // 0
  WORD wCap36;       // 600
  WORD wCap38;       // 600
  WORD wCap40;       // 600
  WORD wCap42;       // 150
  DWORD dwCap44;     // 2550
  DWORD dwCap48;     // 10
  DWORD dwCap52;     // 3510
  DWORD dwCap56;     // 10
  DWORD dwCap60;     // 2550
  DWORD dwCap64;     // 10
  DWORD dwCap68;     // 7020
  DWORD dwCap72;     // 20
  WORD wCap76;       // 1
  WORD wCap78;       // 1
  DWORD dwCap80;     // 7
  DWORD dwCap84;     // 2
  DWORD dwCap88;     // 256
  DWORD dwCap92;     // 255
  BYTE byCap96;      // 8
  BYTE byCap97;      // 16
  BYTE byCap98;      // 0
  BYTE abyGap99[5];
  BYTE byCap104;     // 8
  BYTE byCap105;     // 16
  BYTE byCap106;     // 0
  BYTE abyGap107[5];
  WORD awCap112[9];  // 31, 1, 8, 1, 0, 600, 50, 2, 1 at bytes 112 to 128
  BYTE abyGap130[58];
  DWORD dwDevWord1;  // 188: device words 1 to 6 of the capability reply
  DWORD dwDevWord2;
  DWORD dwDevWord3;
  DWORD dwDevWord4;  // 200: the firmware version
  DWORD dwDevWord5;
  DWORD dwDevWord6;
  DWORD dwDevWord0;  // 212
};
static_assert(sizeof(QDR_Cap_Gannet) == 216);
static_assert(offsetof(QDR_Cap_Gannet, szCap2) == 2);
static_assert(offsetof(QDR_Cap_Gannet, byCap18) == 18);
static_assert(offsetof(QDR_Cap_Gannet, wCap20) == 20);
static_assert(offsetof(QDR_Cap_Gannet, dwCap24) == 24);
static_assert(offsetof(QDR_Cap_Gannet, wCap28) == 28);
static_assert(offsetof(QDR_Cap_Gannet, byCap30) == 30);
static_assert(offsetof(QDR_Cap_Gannet, wCap34) == 34);
static_assert(offsetof(QDR_Cap_Gannet, wCap42) == 42);
static_assert(offsetof(QDR_Cap_Gannet, dwCap44) == 44);
static_assert(offsetof(QDR_Cap_Gannet, dwCap72) == 72);
static_assert(offsetof(QDR_Cap_Gannet, wCap76) == 76);
static_assert(offsetof(QDR_Cap_Gannet, dwCap80) == 80);
static_assert(offsetof(QDR_Cap_Gannet, dwCap92) == 92);
static_assert(offsetof(QDR_Cap_Gannet, byCap96) == 96);
static_assert(offsetof(QDR_Cap_Gannet, byCap104) == 104);
static_assert(offsetof(QDR_Cap_Gannet, awCap112) == 112);
static_assert(offsetof(QDR_Cap_Gannet, dwDevWord1) == 188);
static_assert(offsetof(QDR_Cap_Gannet, dwDevWord4) == 200);
static_assert(offsetof(QDR_Cap_Gannet, dwDevWord0) == 212);

// Bytes of the device's capability reply: seven little-endian words.
inline constexpr DWORD kZedCapReplyBytes = 28;
