// The progress report on standard error: a line that updates itself on a terminal, and a line
// for each file written.
#pragma once

#include <cstdint>
#include <string>

namespace fenro_scan {

class Progress {
 public:
  explicit Progress(bool quiet);
  // The page being read: `bytes` so far of the `expected` its size gives (0: not known, as
  // for hardware JPEG).
  void Update(unsigned sheet, const char* side, uint64_t bytes, uint64_t expected);
  void Written(const std::string& path, uint64_t bytes);
  void Done();

 private:
  bool m_quiet;
  bool m_tty;
  unsigned m_pages = 0;
  uint64_t m_total = 0;
};

// Ends the progress line on the terminal, when one is shown, so that a message that follows
// starts a line of its own; nothing otherwise. Safe in a signal handler.
void EndProgressLine();

}  // namespace fenro_scan
