// The frames of a device-file connection, as both ends of it use them: the host side
// (device_file.cpp) and a device side that serves real hardware (usbscan/).
// Little-endian: a 12-byte header {u32 kind, u32 id, u32 length}, then `length` payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::frames {

constexpr size_t kHeader = 12;
constexpr uint32_t kMaxPayload = 64u << 20;  // largest bulk transfer the link carries

enum Kind : uint32_t {
  kBulkOut = 1,     // payload: the bytes
  kBulkIn = 2,      // payload: u32 most bytes
  kEventWait = 3,   // payload: u32 most bytes
  kDescriptor = 4,  // no payload
  kChannel = 5,     // no payload
  kCancel = 6,      // no payload; id: the request to cancel
  kComplete = 0x80, // device -> host: u32 status, u32 count, then the data
};

inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace platform::frames
