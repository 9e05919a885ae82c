#include "platform/debug.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/error.h"

namespace {

// One write that never waits: a pipe or socket takes what it has room for now.
ssize_t WriteAtOnce(int fd, const char* p, size_t n) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return -1;
  if (S_ISSOCK(st.st_mode)) return ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (!S_ISFIFO(st.st_mode)) return ::write(fd, p, n);
  // A description of its own, so that the non-blocking flag is not the host's business.
  const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own >= 0) {
    const ssize_t w = ::write(own, p, n);
    ::close(own);
    return w;
  }
  // Without it: only when the pipe has room, and no more than it takes in one piece.
  pollfd pfd{fd, POLLOUT, 0};
  if (::poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLOUT)) return -1;
  return ::write(fd, p, n < PIPE_BUF ? n : PIPE_BUF);
}

}  // namespace

// As a debugger's output does, this never fails, waits or ends the process: what standard
// error cannot take at once is dropped, and a reader that went away raises no SIGPIPE.
void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  const DWORD saved = GetLastError();
  const int savedErrno = errno;
  const size_t n = std::strlen(text);
  if (n > 0) {
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    ssize_t w;
    do {
      w = WriteAtOnce(STDERR_FILENO, text, n);
    } while (w < 0 && errno == EINTR);
    if (w < 0 && errno == EPIPE && !wasPending) {
      // The signal this write raised goes, so that unblocking does not deliver it.
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  errno = savedErrno;
  SetLastError(saved);
}
