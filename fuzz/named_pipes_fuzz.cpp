// Pipe names and messages: a name as the registry may hold it, checked and opened as the
// driver opens its reader pipes; then messages of any size both ways on a pipe whose server
// is this target, read into buffers of any size.
//
// Input: u8 name length, the name, u16 size of the client's message, u16 size of the
// server's message, u16 size of the client's read buffer, then message bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/pipe.h"

namespace {
int g_server = -1;
bool Same(const uint8_t* a, const uint8_t* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }
constexpr char kServerName[] = "fuzzserver";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("FENRO_PIPE_DIR", (fenro_fuzz::ProcessDir("pipes") + "/pipe").c_str(), 1);
  platform::RegisterNamedPipes();
  g_server = platform::ListenNamedPipe(kServerName);
  if (g_server < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenro_fuzz::Input in(data, size);
  std::vector<uint8_t> raw = in.Bytes(in.U8());
  const std::string name(raw.begin(), raw.end());
  const bool valid = platform::IsValidPipeName(name.c_str());
  const std::string path = platform::NamedPipePath(name.c_str());
  // A plain name stays a file of the pipe folder; any other has no path at all.
  if (valid != !path.empty()) __builtin_trap();
  if (valid && (path.rfind(platform::PipeDirectory() + "/", 0) != 0 ||
                path.find('/', platform::PipeDirectory().size() + 1) != std::string::npos))
    __builtin_trap();
  if (std::strcmp(name.c_str(), kServerName) != 0) {
    HANDLE h = CreateFileA(("\\\\.\\pipe\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    WaitNamedPipeA(("\\\\.\\pipe\\" + name).c_str(), 1);
  }

  const size_t up = in.U16(), down = in.U16(), room = in.U16();
  std::vector<uint8_t> message = in.Bytes(up);
  std::vector<uint8_t> reply = in.Bytes(down);
  HANDLE h = CreateFileA("\\\\.\\pipe\\fuzzserver", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  const int conn = ::accept(g_server, nullptr, nullptr);
  DWORD n = 0;
  // An empty write moves no message a reader could tell from none.
  if (WriteFile(h, message.data(), static_cast<DWORD>(message.size()), &n, nullptr) && !message.empty()) {
    if (n != message.size()) __builtin_trap();
    std::vector<uint8_t> got(message.size() + 1);
    const ssize_t r = ::recv(conn, got.data(), got.size(), MSG_DONTWAIT);
    if (r != static_cast<ssize_t>(message.size()) || !Same(got.data(), message.data(), message.size()))
      __builtin_trap();
  }
  if (!reply.empty() && ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size())) {
    // The buffer on the heap at its exact size, so that one byte past it shows.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[room]);
    DWORD got = 0;
    const BOOL ok = ReadFile(h, buf.get(), static_cast<DWORD>(room), &got, nullptr);
    if (got > room) __builtin_trap();
    if (ok && got != reply.size()) __builtin_trap();
    if (!ok && reply.size() > room && GetLastError() != ERROR_MORE_DATA) __builtin_trap();
    if (!Same(buf.get(), reply.data(), std::min<size_t>(got, reply.size()))) __builtin_trap();
  }
  ::close(conn);
  CloseHandle(h);
  return 0;
}
