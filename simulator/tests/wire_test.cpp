// The simulator's byte encodings against hand-written byte vectors.
#include <gtest/gtest.h>

#include "simulator/wire.h"

namespace fenro::sim {
namespace {

// The reserved bytes hold distinct nonzero values, so the round trip at the end fails if either
// direction drops or zeroes one.
TEST(Wire, CommandPacketParsedFieldByField) {
  const uint8_t p[16] = {0x00, 0x02, 0x00, 0x00, 0x28, 0xA5, 0x10, 0x5A,
                         0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0x02, 0x00};
  auto c = ParseCommand(p, 16);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->signature, 0x200u);
  EXPECT_EQ(c->op, 0x28);
  EXPECT_EQ(c->reserved5, 0xA5);
  EXPECT_EQ(c->code, 0x10);
  EXPECT_EQ(c->reserved7, 0x5A);
  // Low byte first: 0x34 | (0x12 << 8) = 0x1234.
  EXPECT_EQ(c->qualifier, 0x1234);
  EXPECT_EQ(c->reserved10, 0x5678);
  EXPECT_EQ(c->length, 0x00020100u);
  auto back = EncodeCommand(*c);
  EXPECT_EQ(Bytes(back.begin(), back.end()), Bytes(p, p + 16));
}

TEST(Wire, OnlySixteenBytesAreAPacket) {
  // Seventeen bytes, so the longest length tried below still lies inside the array.
  const uint8_t p[17] = {};
  for (size_t n : {0u, 12u, 15u, 17u}) EXPECT_FALSE(ParseCommand(p, n)) << n;
  // The length is right here, so the rejection can come from the null check alone.
  EXPECT_FALSE(ParseCommand(nullptr, 16));
}

TEST(Wire, ReplyBytes) {
  Reply r;
  r.lastErr = 0x10B;
  r.sensor = 0x6E;
  r.buttons = 0x21;
  r.fwInfo = 7;
  r.pageCount = 3;
  r.tail = {4, 9, 0, 0, 0, 0, 0, 0xFF};
  auto b = EncodeReply(r);
  const Bytes want = {0x0B, 0x01, 0, 0, 0x6E, 0x21, 7, 3, 4, 9, 0, 0, 0, 0, 0, 0xFF};
  EXPECT_EQ(Bytes(b.begin(), b.end()), want);
  Reply d = DecodeReply(b.data());
  EXPECT_EQ(d.lastErr, 0x10Bu);
  EXPECT_EQ(d.tail[7], 0xFF);
}

TEST(Wire, DescriptorAndChannelRecord) {
  auto d = EncodeDescriptor({0xF3ED, 0x0A01, 0x0102, 0x0409});
  EXPECT_EQ(Bytes(d.begin(), d.end()), (Bytes{0xED, 0xF3, 0x01, 0x0A, 0x02, 0x01, 0x09, 0x04}));
  // 0x10000 sets the third byte of its field, which exercises the upper half of the 32-bit
  // encoding.
  auto c = EncodeChannel({8, 1, 0x10000});
  EXPECT_EQ(Bytes(c.begin(), c.end()), (Bytes{8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}));
}

TEST(Wire, CompletionFrame) {
  const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
  Bytes f = EncodeCompletion(0x01020304, 995, 3, data, 3);
  // The length field is 11: 8 bytes for status and count plus 3 of data, without the 12-byte
  // header. Status 995 is 0x3E3, hence E3 03.
  const Bytes want = {0x80, 0, 0, 0, 4, 3, 2, 1, 11, 0, 0, 0,  // header
                      0xE3, 0x03, 0, 0, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(f, want);
}

}  // namespace
}  // namespace fenro::sim
