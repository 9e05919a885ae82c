#include "tools/fenro-scan/progress.h"

#include <unistd.h>

#include <cstdio>

namespace fenro_scan {

Progress::Progress(bool quiet) : m_quiet(quiet), m_tty(isatty(STDERR_FILENO) == 1) {}

void Progress::Update(unsigned sheet, const char* side, uint64_t bytes) {
  if (m_quiet || !m_tty) return;
  std::fprintf(stderr, "\rsheet %u %s: %llu bytes, %u pages and %llu bytes in all   ", sheet, side,
               static_cast<unsigned long long>(bytes), m_pages, static_cast<unsigned long long>(m_total + bytes));
  std::fflush(stderr);
}

void Progress::Written(const std::string& path, uint64_t bytes) {
  ++m_pages;
  m_total += bytes;
  if (m_quiet) return;
  if (m_tty) std::fprintf(stderr, "\r%-78s\r", "");
  std::fprintf(stderr, "wrote %s (%llu bytes)\n", path.c_str(), static_cast<unsigned long long>(bytes));
}

void Progress::Done() {
  if (m_quiet) return;
  std::fprintf(stderr, "%u pages, %llu bytes\n", m_pages, static_cast<unsigned long long>(m_total));
}

}  // namespace fenro_scan
