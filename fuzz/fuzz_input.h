// Reads a fuzzer's input as the numbers and byte runs a target takes, little-endian. Past the
// end every read gives zeros, so a target never has to check what is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fenro_fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}

  bool Empty() const { return pos_ >= n_; }
  size_t Left() const { return pos_ < n_ ? n_ - pos_ : 0; }

  uint8_t U8() {
    return pos_ < n_ ? p_[pos_++] : 0;
  }
  uint16_t U16() {
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  uint32_t U32() {
    const uint32_t lo = U16();
    return lo | (static_cast<uint32_t>(U16()) << 16);
  }
  // Up to n bytes (fewer at the end).
  std::vector<uint8_t> Bytes(size_t n) {
    n = n < Left() ? n : Left();
    std::vector<uint8_t> out(p_ + pos_, p_ + pos_ + n);
    pos_ += n;
    return out;
  }
  // Exactly n bytes into dst, zeros past the end.
  void Fill(void* dst, size_t n) {
    const size_t k = n < Left() ? n : Left();
    if (k > 0) std::memcpy(dst, p_ + pos_, k);
    if (n > k) std::memset(static_cast<uint8_t*>(dst) + k, 0, n - k);
    pos_ += k;
  }
  // Everything that is left.
  std::vector<uint8_t> Rest() { return Bytes(Left()); }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// A fresh private folder under TMPDIR (or /tmp) that lives as long as the process; the
// fuzzer's processes are short-lived and many, so it is removed at exit.
std::string ProcessDir(const char* tag);

}  // namespace fenro_fuzz
