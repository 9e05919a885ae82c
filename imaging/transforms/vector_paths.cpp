/*
 * Keeps one atomic switch, first set from a processor check, that callers can turn off and on
 * again, but never on where AVX2 is missing.
 */
#include "imaging/transforms/vector_paths.h"

#include <atomic>

namespace FNIPLib {

namespace {

bool Supported() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

std::atomic<bool>& Flag() {
  static std::atomic<bool> flag{Supported()};
  return flag;
}

}  // namespace

bool VectorPathsEnabled() { return Flag().load(std::memory_order_relaxed); }

void SetVectorPathsEnabled(bool enable) { Flag().store(enable && Supported(), std::memory_order_relaxed); }

}  // namespace FNIPLib
