/*
 * Converts the simulator's structs to and from little-endian byte layouts, field by field at fixed
 * offsets, so struct padding and host byte order cannot reach the wire. ParseCommand checks
 * pointer and size; the reply and frame-header decoders check nothing and need 16 and 12 readable
 * bytes from their caller.
 */
#include "simulator/wire.h"

namespace fenro::sim {

// Success means the size was right and no more: signature, operation and reserved fields are
// passed on as received.
std::optional<Command> ParseCommand(const uint8_t* p, size_t n) {
  if (p == nullptr || n != kPacketSize) return std::nullopt;
  Command c;
  c.signature = GetU32(p);
  c.op = p[4];
  c.reserved5 = p[5];
  c.code = p[6];
  c.reserved7 = p[7];
  c.qualifier = GetU16(p + 8);
  c.reserved10 = GetU16(p + 10);
  c.length = GetU32(p + 12);
  return c;
}

std::array<uint8_t, kPacketSize> EncodeCommand(const Command& c) {
  std::array<uint8_t, kPacketSize> b{};
  PutU32(&b[0], c.signature);
  b[4] = c.op;
  b[5] = c.reserved5;
  b[6] = c.code;
  b[7] = c.reserved7;
  PutU16(&b[8], c.qualifier);
  PutU16(&b[10], c.reserved10);
  PutU32(&b[12], c.length);
  return b;
}

std::array<uint8_t, kReplySize> EncodeReply(const Reply& r) {
  std::array<uint8_t, kReplySize> b{};
  PutU32(&b[0], r.lastErr);
  b[4] = r.sensor;
  b[5] = r.buttons;
  b[6] = r.fwInfo;
  b[7] = r.pageCount;
  for (size_t i = 0; i < 8; ++i) b[8 + i] = r.tail[i];
  return b;
}

Reply DecodeReply(const uint8_t* p) {
  Reply r;
  r.lastErr = GetU32(p);
  r.sensor = p[4];
  r.buttons = p[5];
  r.fwInfo = p[6];
  r.pageCount = p[7];
  for (size_t i = 0; i < 8; ++i) r.tail[i] = p[8 + i];
  return r;
}

std::array<uint8_t, 8> EncodeDescriptor(const Descriptor& d) {
  std::array<uint8_t, 8> b{};
  PutU16(&b[0], d.vendorId);
  PutU16(&b[2], d.productId);
  PutU16(&b[4], d.bcdDevice);
  PutU16(&b[6], d.languageId);
  return b;
}

std::array<uint8_t, 12> EncodeChannel(const ChannelInfo& c) {
  std::array<uint8_t, 12> b{};
  PutU32(&b[0], c.eventChannelSize);
  PutU32(&b[4], c.readAlignment);
  PutU32(&b[8], c.writeAlignment);
  return b;
}

FrameHeader DecodeFrameHeader(const uint8_t* p) {
  return FrameHeader{GetU32(p), GetU32(p + 4), GetU32(p + 8)};
}

Bytes EncodeCompletion(uint32_t id, uint32_t status, uint32_t count, const uint8_t* data,
                       size_t n) {
  // With n = 3 the frame is 12 + 8 + 3 = 23 bytes.
  Bytes f(kFrameHeader + 8 + n);
  PutU32(&f[0], kFrameComplete);
  PutU32(&f[4], id);
  PutU32(&f[8], static_cast<uint32_t>(8 + n));
  PutU32(&f[12], status);
  PutU32(&f[16], count);
  // With n = 0 the pointer is not read, so a completion without data may pass null.
  for (size_t i = 0; i < n; ++i) f[20 + i] = data[i];
  return f;
}

}  // namespace fenro::sim
