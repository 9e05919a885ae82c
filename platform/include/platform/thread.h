// Threads, thread and process identity, and per-thread message queues.
#pragma once

#include "platform/security.h"
#include "platform/sync.h"
#include "platform/types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;

// The thread handle is signalled when the thread ends. There is no way to end a thread
// from outside: a thread ends when its routine returns. CREATE_SUSPENDED is refused.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID param, DWORD flags, LPDWORD threadId);
// The C runtime's form: returns the handle as an integer, 0 on failure.
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* arg,
                         unsigned flags, unsigned* threadId);
// STILL_ACTIVE while the thread runs, then the routine's result.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetThreadId(HANDLE thread);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// Messages.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

inline constexpr DWORD QS_KEY = 0x0001;
inline constexpr DWORD QS_MOUSEMOVE = 0x0002;
inline constexpr DWORD QS_MOUSEBUTTON = 0x0004;
inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_PAINT = 0x0020;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_HOTKEY = 0x0080;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr DWORD QS_RAWINPUT = 0x0400;
inline constexpr DWORD QS_ALLINPUT = 0x04FF;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

// A thread gets its queue the first time it calls GetMessageA, PeekMessageA or
// MsgWaitForMultipleObjects; posting to a thread without one fails with
// ERROR_INVALID_THREAD_ID. Only thread messages exist (hwnd must be NULL).
BOOL PostThreadMessageA(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT with the code as wParam; it is retrieved after every message already
// posted.
void PostQuitMessage(INT exitCode);
// Blocks for a message in [filterMin, filterMax] (0, 0 = any). Returns 0 for WM_QUIT,
// -1 on error, otherwise nonzero.
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL TranslateMessage(const MSG* msg);
// Runs the handler registered for msg->message (platform::SetThreadMessageHandler);
// 0 when there is none.
LRESULT DispatchMessageA(const MSG* msg);
// As WaitForMultipleObjects, and also returns WAIT_OBJECT_0 + count when the calling
// thread's queue holds a message (wakeMask with QS_POSTMESSAGE or QS_ALLPOSTMESSAGE, as
// QS_ALLINPUT has). With waitAll, WAIT_OBJECT_0 once every object is signalled and the
// queue holds a message.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms,
                                DWORD wakeMask);

namespace platform {

using ThreadMessageHandler = LRESULT (*)(const MSG* msg);
// Makes DispatchMessageA call handler for thread messages of this number (null removes
// it). Process-wide. Used for work that one thread posts for another to run.
void SetThreadMessageHandler(UINT message, ThreadMessageHandler handler);

}  // namespace platform
