// Sizes and limits of the service and diagnostic operations.
#pragma once

#include "platform/types.h"

inline constexpr DWORD kZedTestOptionsBytes = 24;
inline constexpr DWORD kZedDebugOptionsBytes = 20;
inline constexpr DWORD kZedMotorDescripBytes = 4;
inline constexpr DWORD kZedMotorSpeedBytes = 2;  // start and speed change of a motor
inline constexpr DWORD kZedLCMBitmaskBytes = 2;
inline constexpr DWORD kZedLCMProfileCountBytes = 2;
inline constexpr DWORD kZedLCMByteBytes = 1;     // language, selected profile
inline constexpr DWORD kZedPickPressureBytes = 20;
inline constexpr DWORD kZedUSBSpeedBytes = 1;
inline constexpr DWORD kZedExposeTimeBytes = 64;
inline constexpr DWORD kZedDSPReferenceBytes = 1040;

// The ultrasonic readout: a u16 sample count, then two series of that many s16 samples.
// Qualifier 3 hands the samples out in the read buffer (whose request length is its room);
// any other writes them to the text file named there.
inline constexpr DWORD kZedUltraSonicCountBytes = 2;
inline constexpr WORD kZedUltraSonicToBuffer = 3;
// The firmware debug data: a u32 size, then that many bytes, written to the file named in
// the read buffer. A larger size from the device is refused.
inline constexpr DWORD kZedDebugSizeBytes = 4;
inline constexpr DWORD kZedDebugDumpMax = 16u << 20;
// Longest dump file path, with its terminating zero.
inline constexpr DWORD kZedDumpPathMax = 4096;
