// A second process for the core's tests. Commands:
//   sem NAME      take the named semaphore, print "held", wait for a line on standard
//                 input, release, print "released"
//   sem-keep NAME take it, print "held", then sleep until killed
//   scale         print the time scale (as read from FENRO_TIME_SCALE)
//   shm NAME N    open the shared section, add N to its first 32-bit word, print the
//                 new value
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/shm.h"
#include "platform/sync.h"
#include "platform/time.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "scale") == 0) {
    std::printf("%g\n", platform::GetTimeScale());
    return 0;
  }
  if (argc < 3) return 2;
  const char* cmd = argv[1];
  if (std::strcmp(cmd, "sem") == 0 || std::strcmp(cmd, "sem-keep") == 0) {
    HANDLE h = CreateSemaphoreA(nullptr, 1, 1, argv[2]);
    if (h == nullptr) return 3;
    if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 4;
    std::printf("held\n");
    std::fflush(stdout);
    if (std::strcmp(cmd, "sem-keep") == 0) {
      for (;;) Sleep(INFINITE);
    }
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 5;
    if (!ReleaseSemaphore(h, 1, nullptr)) return 6;
    std::printf("released\n");
    std::fflush(stdout);
    CloseHandle(h);
    return 0;
  }
  if (std::strcmp(cmd, "shm") == 0 && argc >= 4) {
    platform::SharedSection* s = platform::OpenSharedSection(argv[2], 8);
    if (s == nullptr) return 3;
    auto* word = static_cast<LONG*>(s->data);
    LONG v = InterlockedExchangeAdd(word, std::atoi(argv[3])) + std::atoi(argv[3]);
    std::printf("%d\n", static_cast<int>(v));
    std::fflush(stdout);
    platform::CloseSharedSection(s);
    return 0;
  }
  return 2;
}
