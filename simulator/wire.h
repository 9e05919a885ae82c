// Byte-level encoding of everything the simulated scanner sends and receives: the vendor
// command packet, the status reply, the descriptor, the channel record, and the frames of
// the device-file connection. Written from the byte tables, never from the host's structs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace fenro::sim {

using Bytes = std::vector<uint8_t>;

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Operations of the command packet (byte 4).
enum : uint8_t { kOpInquiry = 0x12, kOpCommand = 0x14, kOpRead = 0x28, kOpWrite = 0x2A };

constexpr size_t kPacketSize = 16;
constexpr size_t kReplySize = 16;
constexpr uint32_t kSignature = 0x200;

// The 16-byte command packet as the device reads it.
struct Command {
  uint32_t signature = kSignature;
  uint8_t op = 0;
  uint8_t code = 0;
  uint16_t qualifier = 0;
  uint32_t length = 0;
  uint8_t reserved5 = 0, reserved7 = 0;
  uint16_t reserved10 = 0;
};

// nullopt unless exactly 16 bytes.
std::optional<Command> ParseCommand(const uint8_t* data, size_t n);
std::array<uint8_t, kPacketSize> EncodeCommand(const Command& c);

// The 16-byte status reply as the device builds it.
struct Reply {
  uint32_t lastErr = 0;
  uint8_t sensor = 0;
  uint8_t buttons = 0;
  uint8_t fwInfo = 0;
  uint8_t pageCount = 0;
  std::array<uint8_t, 8> tail{};  // scanning lines (u32 + 4) or panel count, panel error, 6
};
std::array<uint8_t, kReplySize> EncodeReply(const Reply& r);
Reply DecodeReply(const uint8_t* p16);

// USB device descriptor of the still-image driver: vid, pid, bcdDevice, language, u16 each.
struct Descriptor {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0x0100;
  uint16_t languageId = 0x0409;
};
std::array<uint8_t, 8> EncodeDescriptor(const Descriptor& d);

// Channel record: event channel size, read alignment, write alignment, u32 each.
struct ChannelInfo {
  uint32_t eventChannelSize = 8;
  uint32_t readAlignment = 0;
  uint32_t writeAlignment = 0;
};
std::array<uint8_t, 12> EncodeChannel(const ChannelInfo& c);

// Frames of the device-file connection (see README.md): header {u32 kind, u32 id,
// u32 length}, then `length` payload bytes.
constexpr size_t kFrameHeader = 12;
constexpr uint32_t kMaxFramePayload = 64u << 20;  // largest bulk transfer the link carries
enum FrameKind : uint32_t {
  kFrameBulkOut = 1,
  kFrameBulkIn = 2,
  kFrameEventWait = 3,
  kFrameDescriptor = 4,
  kFrameChannel = 5,
  kFrameCancel = 6,
  kFrameComplete = 0x80,
};
struct FrameHeader {
  uint32_t kind = 0;
  uint32_t id = 0;
  uint32_t length = 0;
};
FrameHeader DecodeFrameHeader(const uint8_t* p12);
// A completion frame: status (0 or a Windows error code), count, then the data bytes.
Bytes EncodeCompletion(uint32_t id, uint32_t status, uint32_t count, const uint8_t* data,
                       size_t n);

}  // namespace fenro::sim
