// Parses what a host sends on a device-file connection into requests: bytes go in as they
// arrive, whole requests come out. Anything that is not a well-formed request (an unknown
// kind, a payload of the wrong size, a length past the largest transfer) ends the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::usbscan {

struct Request {
  uint32_t kind = 0;
  uint32_t id = 0;
  uint32_t max = 0;            // bulk in, event wait: most bytes the host takes
  std::vector<uint8_t> data;   // bulk out: the bytes
};

class RequestParser {
 public:
  enum class Result { kNeedMore, kRequest, kMalformed };

  void Feed(const uint8_t* data, size_t n);
  // The next whole request into *out; kMalformed stays once reached.
  Result Next(Request* out);
  size_t Buffered() const { return buffer_.size() - pos_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  bool bad_ = false;
};

}  // namespace platform::usbscan
