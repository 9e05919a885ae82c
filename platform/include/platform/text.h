// Text conversion. The ANSI code page is Windows-1252.
#pragma once

#include "platform/types.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_1252 = 1252;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_PRECOMPOSED = 0x1;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

// 1252 for CP_ACP and CP_THREAD_ACP.
UINT GetACP();

// Lengths as on the system: a source length of -1 means NUL-terminated (the NUL is
// converted and counted); a destination size of 0 asks for the size needed. A destination
// too small gives 0 with ERROR_INSUFFICIENT_BUFFER and nothing written. Code pages:
// CP_ACP, CP_THREAD_ACP, 1252, CP_UTF8. A 1252 byte without a character (0x81, 0x8D, 0x8F,
// 0x90, 0x9D) becomes the code point of the same value. Malformed UTF-8 becomes U+FFFD
// unless MB_ERR_INVALID_CHARS (then ERROR_NO_UNICODE_TRANSLATION).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst, int dstChars);
// A character with no 1252 byte becomes defaultChar (or '?') and sets *usedDefault. For
// CP_UTF8 defaultChar and usedDefault must be null; a lone surrogate becomes U+FFFD unless
// WC_ERR_INVALID_CHARS.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst, int dstBytes,
                        LPCSTR defaultChar, LPBOOL usedDefault);

int lstrlenA(LPCSTR s);
int lstrlenW(LPCWSTR s);
