// Sizes and wire facts of the image tables on the device.
#pragma once

#include "platform/types.h"

inline constexpr DWORD kZedGamma8x8Bytes = 768;         // three 256-entry curves
inline constexpr DWORD kZedGamma16x8Bytes = 196608;     // three 65,536-entry curves, 8-bit out
inline constexpr DWORD kZedGammaWorkBytes = 393216;     // three 65,536-entry curves of 16 bits
inline constexpr DWORD kZedRGBMatrixBytes = 52;
inline constexpr DWORD kZedConvolutionBytes = 40;
inline constexpr DWORD kZedColorDropEntries = 32768;    // one entry per 5-5-5 colour
inline constexpr DWORD kZedColorDropBytes = 4096;       // the entries packed to bits
inline constexpr DWORD kZedDither16x16Bytes = 1024;
inline constexpr DWORD kZedDither8x8Bytes = 256;
inline constexpr DWORD kZedGrayTableBytes = 72;

// Bytes of the shading data of a shading qualifier (resolution index * 16 + carriage,
// 1 top, 2 bottom); 0 for a qualifier that names none.
DWORD ZED_ShadingBytes(WORD wDTQ);

// Packs a dropout table: bit j of byte i is set when entry 8*i + j is not 0.
void ZED_PackColorDrop(const BYTE* pEntries, BYTE* pPacked);
