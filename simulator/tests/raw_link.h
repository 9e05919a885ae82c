// A bare client of the device socket that speaks the frames byte by byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

struct Completion {
  uint32_t kind = 0, id = 0, length = 0;
  uint32_t status = 0, count = 0;
  Bytes data;
};

class RawLink {
 public:
  explicit RawLink(const std::string& path);
  ~RawLink();
  bool ok() const { return fd_ >= 0; }
  void SendRaw(const Bytes& b);
  void Send(uint32_t kind, uint32_t id, const Bytes& payload);
  void BulkOut(uint32_t id, const Bytes& data) { Send(1, id, data); }
  void BulkIn(uint32_t id, uint32_t max);
  void EventWait(uint32_t id, uint32_t max);
  void Cancel(uint32_t id) { Send(6, id, {}); }
  // The next completion frame (header only for lengths above 1 MiB); nullopt when the
  // connection ended or nothing came within the bound (real ms).
  std::optional<Completion> Next(int boundMs = 5000);
  // True when the device closed the connection.
  bool Closed(int boundMs = 5000);

 private:
  bool ReadAll(uint8_t* p, size_t n, int boundMs);
  int fd_ = -1;
};

Bytes Packet(uint8_t op, uint8_t code, uint16_t q, uint32_t len);

}  // namespace simtest
