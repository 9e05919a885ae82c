// The device's side of the scan-parameter block and its identity, spoken byte by byte on
// its socket: the block decoded field by field, handed back as written, and refused when
// the command does not describe it.
#include <gtest/gtest.h>

#include "device_control/device_ids.h"
#include "raw_link.h"
#include "simulator/scanner_commands.h"
#include "simulator/test_device.h"

namespace fenro::sim {
namespace {

using simtest::Packet;
using simtest::RawLink;

class ScanParameterCommands : public ::testing::Test {
 protected:
  TestDevice td;
  RawLink link{td.socketPath()};
  uint32_t id = 1;

  uint32_t Command(uint8_t op, uint16_t q, uint32_t len) {
    link.BulkOut(id++, Packet(op, kCodeScanParameters, q, len));
    auto sent = link.Next();
    EXPECT_TRUE(sent && sent->count == 16);
    link.BulkIn(id++, 16);
    auto r = link.Next();
    if (!r || r->data.size() != 16) {
      ADD_FAILURE() << "no reply";
      return 0xFFFFFFFF;
    }
    return GetU32(r->data.data());
  }
  Bytes Read(uint32_t n) {
    link.BulkIn(id++, n);
    auto c = link.Next();
    return c ? c->data : Bytes();
  }
  // Nothing more to read: a pending read is answered only by its cancel.
  void ExpectNothingToRead() {
    const uint32_t r = id++;
    link.BulkIn(r, 4096);
    link.Cancel(r);
    auto c = link.Next();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, 995u);
  }
};

TEST_F(ScanParameterCommands, BlockIsDecodedFieldByFieldAndHandedBack) {
  Bytes block(kScanParameterBytes);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(Command(kOpWrite, 1, kScanParameterBytes), 0u);
  link.BulkOut(id++, block);
  auto c = link.Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count, kScanParameterBytes);
  ExpectNothingToRead();  // the write has no reply of its own after the data

  auto p = td.device().Model().ScanParameters();
  ASSERT_TRUE(p);
  EXPECT_EQ(td.device().Model().ScanParameterWrites(), 1u);
  // Field i is the little-endian word at byte 4i.
  for (int i = 0; i < kSpFieldCount; ++i) {
    const uint32_t expected = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
                              static_cast<uint32_t>(block[4 * i + 2]) << 16 |
                              static_cast<uint32_t>(block[4 * i + 3]) << 24;
    EXPECT_EQ(p->field[i], expected) << "field " << i;
  }
  EXPECT_EQ((*p)[kSpXResolution], 0x7E777069u);  // bytes 88..91

  ASSERT_EQ(Command(kOpRead, 1, kScanParameterBytes), 0u);
  EXPECT_EQ(Read(4096), block);
  ExpectNothingToRead();
}

TEST_F(ScanParameterCommands, ReadBeforeAnyWriteGivesZeros) {
  EXPECT_FALSE(td.device().Model().ScanParameters());
  ASSERT_EQ(Command(kOpRead, 1, kScanParameterBytes), 0u);
  EXPECT_EQ(Read(4096), Bytes(kScanParameterBytes, 0));
}

TEST_F(ScanParameterCommands, CommandsThatDoNotDescribeTheBlockAreRefused) {
  struct Case {
    uint8_t op;
    uint16_t q;
    uint32_t len;
  };
  const Case cases[] = {{kOpWrite, 2, 184}, {kOpWrite, 1, 183}, {kOpWrite, 1, 185}, {kOpWrite, 0, 184},
                        {kOpRead, 2, 184},  {kOpRead, 1, 16},   {kOpRead, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.op) << " q" << c.q << " len " << c.len);
    EXPECT_EQ(Command(c.op, c.q, c.len), 0x201u);
    ExpectNothingToRead();  // no data phase after the refusal
  }
  EXPECT_FALSE(td.device().Model().ScanParameters());
  // The device still takes a proper block afterwards: nothing was taken as data.
  ASSERT_EQ(Command(kOpWrite, 1, kScanParameterBytes), 0u);
  link.BulkOut(id++, Bytes(kScanParameterBytes, 3));
  ASSERT_TRUE(link.Next());
  EXPECT_EQ(td.device().Model().ScanParameterWrites(), 1u);
}

TEST(Identity, DescriptorFollowsTheChosenIdentity) {
  ScannerDevice d;
  SetIdentity(d, Identity::kSecondProduct);
  EXPECT_EQ(d.GetDescriptor().vendorId, fenro_ids::kVendorId);
  EXPECT_EQ(d.GetDescriptor().productId, fenro_ids::kProductId2);
  SetIdentity(d, Identity::kForeign);
  EXPECT_NE(d.GetDescriptor().vendorId, fenro_ids::kVendorId);
  SetIdentity(d, Identity::kFirstProduct);
  EXPECT_EQ(d.GetDescriptor().vendorId, fenro_ids::kVendorId);
  EXPECT_EQ(d.GetDescriptor().productId, fenro_ids::kProductId1);
}

}  // namespace
}  // namespace fenro::sim
