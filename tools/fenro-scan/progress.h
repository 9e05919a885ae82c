// The progress report on standard error: a line that updates itself on a terminal, and a line
// for each file written.
#pragma once

#include <cstdint>
#include <string>

namespace fenro_scan {

class Progress {
 public:
  explicit Progress(bool quiet);
  void Update(unsigned sheet, const char* side, uint64_t bytes);
  void Written(const std::string& path, uint64_t bytes);
  void Done();

 private:
  bool m_quiet;
  bool m_tty;
  unsigned m_pages = 0;
  uint64_t m_total = 0;
};

}  // namespace fenro_scan
