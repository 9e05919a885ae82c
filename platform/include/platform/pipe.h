// Named pipes, client side.
//
// CreateFileA("\\.\pipe\NAME") connects to the Unix SOCK_SEQPACKET socket NAME in the pipe
// folder (FENRO_PIPE_DIR, else "pipe" in the runtime folder). NAME is a plain name: letters,
// digits, '.', '_' and '-', at most 100 characters, not "." or ".."; any other name fails with
// ERROR_INVALID_NAME. No server there: ERROR_FILE_NOT_FOUND; a server whose queue is full:
// ERROR_PIPE_BUSY.
//
// One WriteFile is one message. A write never waits for the reader: when the pipe is full
// the message is lost and the call fails with ERROR_PIPE_BUSY; a reader that went away
// gives ERROR_BROKEN_PIPE; a message larger than the pipe takes, ERROR_BAD_LENGTH. ReadFile
// (with GENERIC_READ) waits for the next message; a message longer than the buffer fills it
// and fails with ERROR_MORE_DATA (the rest is lost). With an OVERLAPPED both complete at
// once and signal its event.
#pragma once

#include <string>

#include "platform/file.h"
#include "platform/types.h"

inline constexpr size_t kMaxPipeNameLength = 100;

// Waits until a server of the pipe is there, for at most ms (NMPWAIT_USE_DEFAULT_WAIT and
// NMPWAIT_WAIT_FOREVER as on the system). FALSE with ERROR_INVALID_NAME, ERROR_SEM_TIMEOUT.
// The server sees this as a client that connects and leaves without a message.
inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;
BOOL WaitNamedPipeA(LPCSTR name, DWORD ms);

namespace platform {

// The pipe folder (not created by clients).
std::string PipeDirectory();
// Whether name (the part after "\\.\pipe\") is a plain pipe name.
bool IsValidPipeName(const char* name);
// The socket path of a plain pipe name; empty when the name is not plain.
std::string NamedPipePath(const char* name);

// Server side, for the programs that read the pipes (and tests): creates the pipe folder
// (mode 0700) when missing, replaces a stale socket of that name and listens on it. Returns
// the listening descriptor (close it and unlink NamedPipePath when done), -1 with the last
// error set.
int ListenNamedPipe(const char* name);

// Claims the "\\.\pipe\" names for CreateFileA. Done when the library loads; callable again
// without harm.
void RegisterNamedPipes();

}  // namespace platform
