/*
 * Reports scan progress on standard error, redrawing one line in place by carriage return without
 * a newline. Update sets g_lineOpen once that line is out; Written blanks it and EndProgressLine
 * ends it, both clearing the flag. The flag is file-wide, so a signal handler needs no Progress
 * object.
 */
#include "tools/fenro-scan/progress.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace fenro_scan {
namespace {

// Whether the terminal shows a progress line that no new line has ended yet.
volatile sig_atomic_t g_lineOpen = 0;

const char* Pages(unsigned n) { return n == 1 ? "page" : "pages"; }

}  // namespace

Progress::Progress(bool quiet) : m_quiet(quiet), m_tty(isatty(STDERR_FILENO) == 1) {}

void Progress::Update(unsigned sheet, const char* side, uint64_t bytes, uint64_t expected) {
  if (m_quiet || !m_tty) return;
  if (expected != 0) {
    // Rounded down and capped at 100: 1999 of 2000 bytes shows 99%, 2100 shows 100%.
    const unsigned share = bytes >= expected ? 100 : static_cast<unsigned>(bytes * 100 / expected);
    std::fprintf(stderr, "\rsheet %u %s: %3u%% of the page; %u %s written   ", sheet, side, share, m_pages,
                 Pages(m_pages));
  } else {
    std::fprintf(stderr, "\rsheet %u %s: %llu KB so far; %u %s written   ", sheet, side,
                 static_cast<unsigned long long>(bytes / 1024), m_pages, Pages(m_pages));
  }
  std::fflush(stderr);
  g_lineOpen = 1;
}

void Progress::Written(const std::string& path, uint64_t bytes) {
  ++m_pages;
  m_total += bytes;
  if (m_quiet) return;
  // Blanks 78 columns first, since a shorter message would leave the old line's tail visible.
  if (g_lineOpen) std::fprintf(stderr, "\r%-78s\r", "");
  g_lineOpen = 0;
  std::fprintf(stderr, "wrote %s (%llu bytes)\n", path.c_str(), static_cast<unsigned long long>(bytes));
}

void Progress::Done() {
  if (m_quiet) return;
  EndProgressLine();
  std::fprintf(stderr, "%u %s, %llu bytes\n", m_pages, Pages(m_pages), static_cast<unsigned long long>(m_total));
}

void EndProgressLine() {
  if (g_lineOpen == 0) return;
  // Cleared before the write, so a handler interrupting it adds no second newline.
  g_lineOpen = 0;
  const int saved = errno;  // the caller's cause, still to be said
  if (::write(STDERR_FILENO, "\n", 1) < 0) {
  }
  errno = saved;
}

}  // namespace fenro_scan
