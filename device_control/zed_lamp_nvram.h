// Sizes and wire facts of the lamp, NVRAM and calibration operations.
#pragma once

#include "platform/types.h"

// Lamp state and lamp off-timer: four u32 each. A lamp is on when word 0 or word 2 is not 0.
inline constexpr DWORD kZedLampRecordBytes = 16;
// One calibration set of one resolution.
inline constexpr DWORD kZedCalibParamBytes = 80;
// The side-edge setting of the diagnosis mode.
inline constexpr DWORD kZedSideEdgeBytes = 16;
// Wire code of the first calibration image (line gain); the host codes 39 to 44 follow it.
inline constexpr BYTE kZedWireCalibImgFirst = 0x1F;

// The scanner's non-volatile memory: addresses 0 to 0x12BF.
inline constexpr DWORD kZedNVRAMBytes = 0x12C0;
// The wait after an NVRAM transfer: at most this many status polls, this far apart.
inline constexpr BYTE kZedNVRAMPolls = 200;
inline constexpr DWORD kZedNVRAMPollMs = 500;

// The pause between two NVRAM polls: Sleep on the platform clock unless a test put its own
// in place (nullptr restores Sleep).
using ZedSleepFn = void (*)(DWORD ms);
void ZED_SetNVRAMPollSleep(ZedSleepFn fn);
