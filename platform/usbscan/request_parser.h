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

  // The request in progress as far as it came: its header once whole, what it asks for once
  // that is in (a bulk in or event wait's most bytes), and how many more bytes complete it.
  struct Progress {
    bool header = false;
    uint32_t kind = 0, length = 0;
    bool hasMax = false;
    uint32_t max = 0;
    size_t missing = 0;
  };
  Progress InProgress() const;

  void Feed(const uint8_t* data, size_t n);
  // The next whole request into *out; kMalformed stays once reached.
  Result Next(Request* out);
  size_t Buffered() const { return buffer_.size() - pos_; }
  // Bytes its buffer takes.
  size_t Footprint() const { return buffer_.capacity(); }

 private:
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  bool bad_ = false;
};

}  // namespace platform::usbscan
