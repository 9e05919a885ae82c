// The device as a client sees it on its socket: exchange shapes, faults, interrupts,
// malformed frames and several connections.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "device_control/device_ids.h"
#include "raw_link.h"
#include "simulator/scanner_commands.h"
#include "simulator/test_device.h"

namespace fenro::sim {
namespace {

using simtest::Completion;
using simtest::Packet;
using simtest::RawLink;

class Engine : public ::testing::Test {
 protected:
  TestDevice td;
  RawLink link{td.socketPath()};

  // Writes a packet and expects the device to take all 16 bytes.
  void SendCommand(uint8_t op, uint8_t code, uint16_t q, uint32_t len, uint32_t id = 1) {
    link.BulkOut(id, Packet(op, code, q, len));
    auto c = link.Next();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, id);
    EXPECT_EQ(c->status, 0u);
    EXPECT_EQ(c->count, 16u);
  }
  Completion Read(uint32_t max, uint32_t id = 2) {
    link.BulkIn(id, max);
    auto c = link.Next();
    EXPECT_TRUE(c);
    return c.value_or(Completion{});
  }
  // A read that the device leaves pending: a cancel then answers it aborted.
  void ExpectNothingToRead(uint32_t id = 9) {
    link.BulkIn(id, 64);
    link.Cancel(id);
    auto c = link.Next();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, id);
    EXPECT_EQ(c->status, 995u);
    EXPECT_TRUE(c->data.empty());
  }
};

TEST_F(Engine, StatusInquiryCarriesTheLiveState) {
  DeviceState s;
  s.sensor = 0x6E;
  s.buttons = 0x04;
  s.fwInfo = 1;
  s.pageCount = 2;
  s.panelCount = 5;
  s.panelError = 6;
  td.device().SetState(s);
  SendCommand(0x12, 0x02, 0, 0);
  Completion r = Read(16);
  EXPECT_EQ(r.data, (simtest::Bytes{0, 0, 0, 0, 0x6E, 0x04, 1, 2, 5, 6, 0, 0, 0, 0, 0, 0}));
  ExpectNothingToRead();  // an inquiry has no data phase
}

TEST_F(Engine, ReadCommandSendsReplyThenExactlyTheAnnouncedData) {
  td.device().SetCapabilityWords({1, 2, 3, 4, 0x01020304, 6, 7});
  SendCommand(0x28, 0x01, 1, 28);
  EXPECT_EQ(Read(16).data.size(), 16u);
  Completion d = Read(4096);
  ASSERT_EQ(d.data.size(), 28u);
  EXPECT_EQ(d.count, 28u);
  EXPECT_EQ(d.data[0], 1);
  EXPECT_EQ(d.data[16], 0x04);
  EXPECT_EQ(d.data[19], 0x01);
  ExpectNothingToRead();
}

TEST_F(Engine, ReadNeverSpansTwoTransmissionsAndKeepsTheRest) {
  SendCommand(0x28, 0x01, 1, 28);
  EXPECT_EQ(Read(10).data.size(), 10u);  // first 10 of the reply
  EXPECT_EQ(Read(64).data.size(), 6u);   // the reply's rest, not the data phase
  EXPECT_EQ(Read(64).data.size(), 28u);
}

// A stream of numbered transmissions that counts how many it was asked for.
class CountingSource : public UnitSource {
 public:
  explicit CountingSource(int total) : total_(total) {}
  std::optional<Bytes> Next() override {
    if (made >= total_) return std::nullopt;
    ++made;
    return Bytes(3, static_cast<uint8_t>(made));
  }
  int made = 0;

 private:
  int total_;
};

TEST_F(Engine, AStreamIsMadeOnlyAsTheHostReadsItAndGoesWithAStop) {
  auto source = std::make_shared<CountingSource>(1000);
  std::weak_ptr<CountingSource> alive = source;
  td.device().SetCommand(0x28, 0x7E, {[&source](ScannerDevice&, const Command&) {
                                        Outcome o;
                                        o.noDataPhase = true;
                                        o.stream = std::move(source);
                                        return o;
                                      },
                                      nullptr});
  td.device().SetCommand(0x14, 0x7D, {[](ScannerDevice&, const Command&) {
                                        Outcome o;
                                        o.dropQueued = true;
                                        return o;
                                      },
                                      nullptr});
  SendCommand(0x28, 0x7E, 0, 64);
  EXPECT_EQ(Read(16).data.size(), 16u);
  ASSERT_FALSE(alive.expired());
  EXPECT_EQ(alive.lock()->made, 0);  // nothing ahead of the reads
  for (int k = 1; k <= 3; ++k) {
    const Completion c = Read(64, 10 + static_cast<uint32_t>(k));
    EXPECT_EQ(c.data, Bytes(3, static_cast<uint8_t>(k)));
    EXPECT_EQ(alive.lock()->made, k);
  }
  // The stop answers at once and the rest of the stream is never made.
  SendCommand(0x14, 0x7D, 0, 0, 20);
  EXPECT_EQ(Read(16, 21).data.size(), 16u);
  EXPECT_TRUE(alive.expired());
  ExpectNothingToRead();
}

TEST_F(Engine, WriteCommandTakesTheAnnouncedDataAfterItsReply) {
  simtest::Bytes got;
  td.device().SetCommand(0x2A, 0x10, {[](ScannerDevice&, const Command&) { return Outcome{}; },
                                      [&](ScannerDevice&, const Command& c, const Bytes& d) {
                                        EXPECT_EQ(c.qualifier, 0x0123);
                                        got = d;
                                      }});
  SendCommand(0x2A, 0x10, 0x0123, 6);
  EXPECT_EQ(Read(16).data[0], 0);
  link.BulkOut(3, {1, 2, 3, 4});
  auto a = link.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->count, 4u);
  link.BulkOut(4, {5, 6, 7, 8});  // two more than announced: the device takes only 2
  auto b = link.Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->count, 2u);
  EXPECT_EQ(got, (simtest::Bytes{1, 2, 3, 4, 5, 6}));
  auto ex = td.device().Exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_TRUE(ex[0].writeComplete);
  // Back in command state: the next 16 bytes are a packet again.
  SendCommand(0x12, 0x02, 0, 0, 5);
  EXPECT_EQ(Read(16).data.size(), 16u);

  // A write cut short delivers what it reports; the rest completes the phase.
  got.clear();
  SendCommand(0x2A, 0x10, 0x0123, 6, 6);
  EXPECT_EQ(Read(16).data[0], 0);
  td.device().AddFault({FaultKind::kShortWrite, 4, 1, {}, {}});
  link.BulkOut(7, {9, 8, 7, 6, 5, 4});
  auto cut = link.Next();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->count, 4u);
  EXPECT_TRUE(got.empty());
  link.BulkOut(8, {5, 4});
  ASSERT_TRUE(link.Next());
  EXPECT_EQ(got, (simtest::Bytes{9, 8, 7, 6, 5, 4}));
}

TEST_F(Engine, ErrorReplyEndsTheExchange) {
  struct Case {
    uint8_t op, code;
    uint32_t len;
    Fault fault;
    uint32_t expect;
  } cases[] = {
      {0x28, 0x01, 28, {FaultKind::kDeviceError, 0x108, 1, {}, {}}, 0x108},
      {0x28, 0x7F, 64, {FaultKind::kNoReply, 0, 0, uint8_t{0x11}, {}}, 0x201},  // unknown code
      // a known code whose announced read is longer than the link carries
      {0x28, 0x10, 0xD2D2D2D2u, {FaultKind::kNoReply, 0, 0, uint8_t{0x11}, {}}, 0x201},
  };
  for (const auto& c : cases) {
    td.device().ClearFaults();
    td.device().AddFault(c.fault);
    SendCommand(c.op, c.code, 1, c.len);
    Completion r = Read(16);
    ASSERT_EQ(r.data.size(), 16u);
    EXPECT_EQ(r.data[0] | (r.data[1] << 8), static_cast<int>(c.expect));
    ExpectNothingToRead();  // no data phase after an error reply
  }
  // A write command refused likewise takes no data: the next 16 bytes are a packet.
  td.device().ClearFaults();
  td.device().AddFault({FaultKind::kDeviceError, 0x101, 1, {}, {}});
  SendCommand(0x2A, 0x09, 1, 184);
  EXPECT_EQ(Read(16).data[1], 0x01);
  SendCommand(0x12, 0x02, 0, 0, 7);
  EXPECT_EQ(Read(16).data[0], 0);
}

TEST_F(Engine, TheLineImageIsTheAnnouncedLengthOfAPageTheScannerTakes) {
  struct Case {
    const char* what;
    uint32_t lineBytes, lines;
    bool refused;  // the wrong-code reply and no data, as the image read refuses such a page
  } cases[] = {
      {"a page of eight-byte lines", 8, 4, false},
      {"lines of no bytes", 0, 4, true},
      {"more lines than the scanner takes", 4096, 0xFFFFFFFFu, true},
      {"a line longer than the link carries", 0xD3D3D3D3u, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanParameterBlock b;
    b.field[kSpWidthBytes] = c.lineBytes;
    b.field[kSpLines] = c.lines;
    b.field[kSpPixelBits] = 8;
    b.field[kSpXResolution] = 300;
    td.device().Model().SetScanParameters(b);
    SendCommand(0x28, 0x03, 0, 64);
    const Completion r = Read(16);
    ASSERT_EQ(r.data.size(), 16u);
    if (c.refused) {
      EXPECT_EQ(r.data[0] | (r.data[1] << 8), 0x201);
      ExpectNothingToRead();
    } else {
      EXPECT_EQ(r.data[0], 0);
      EXPECT_EQ(Read(4096).data.size(), 64u);
    }
  }
}

TEST_F(Engine, StandingConditionShowsInTheStatusInquiry) {
  DeviceState s = td.device().State();
  s.condition = 0x101;
  td.device().SetState(s);
  SendCommand(0x12, 0x02, 0, 0);
  EXPECT_EQ(Read(16).data[1], 0x01);
}

TEST_F(Engine, AbortAndPauseGetNoReply) {
  for (uint8_t code : {uint8_t{0x07}, uint8_t{0x33}}) {
    SendCommand(0x14, code, 0, 0);
    if (code == 0x07) {
      // No reply to the abort; only the cancel record the host's drain ends on.
      auto rec = Read(64);
      ASSERT_EQ(rec.data.size(), 16u);
      EXPECT_EQ(rec.data[0] | rec.data[1] << 8, 0x121);
      EXPECT_EQ(rec.data[4], 4u);
    }
    ExpectNothingToRead();
  }
  auto ex = td.device().Exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_FALSE(ex[0].replied);
  EXPECT_FALSE(ex[1].replied);
}

TEST_F(Engine, RuntPacketIsDropped) {
  link.BulkOut(1, simtest::Bytes(12, 0));
  auto c = link.Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count, 12u);
  ExpectNothingToRead();
  EXPECT_EQ(td.device().Counters().runts, 1u);
  EXPECT_TRUE(td.device().Exchanges().empty());
}

TEST_F(Engine, ReplyFaults) {
  td.device().AddFault({FaultKind::kShortReply, 12, 1, {}, {}});
  SendCommand(0x12, 0x02, 0, 0);
  EXPECT_EQ(Read(16).data.size(), 12u);

  td.device().AddFault({FaultKind::kNoReply, 0, 1, uint8_t{0x12}, uint8_t{0x02}});
  SendCommand(0x12, 0x02, 0, 0);
  ExpectNothingToRead();

  td.device().AddFault({FaultKind::kDelayReply, 30, 1, {}, {}});
  SendCommand(0x12, 0x02, 0, 0);
  EXPECT_EQ(Read(16).data.size(), 16u);  // arrives, later
}

TEST_F(Engine, CancelledReadLeavesDelayedDataForTheNextRead) {
  // Long enough that the read and its cancel reach the device first on a loaded machine.
  td.device().AddFault({FaultKind::kDelayReply, 500, 1, {}, {}});
  SendCommand(0x12, 0x02, 0, 0);
  link.BulkIn(2, 16);
  link.Cancel(2);
  auto c = link.Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 995u);
  EXPECT_EQ(Read(16, 3).data.size(), 16u);
}

TEST_F(Engine, AStaleReplyOrDataPhaseComesOnlyOnceTheHostGaveUpOnIt) {
  // The reply, carrying a jam, and nothing for a read until that read is cancelled; then it
  // comes to the next read, ahead of the next command's own reply.
  td.device().AddFault({FaultKind::kStaleReply, 0x103, 1, uint8_t{0x12}, uint8_t{0x02}});
  SendCommand(0x12, 0x02, 0, 0);
  ExpectNothingToRead(2);
  SendCommand(0x12, 0x02, 0, 0, 3);
  EXPECT_EQ(GetU32(Read(16, 4).data.data()), 0x103u);
  EXPECT_EQ(GetU32(Read(16, 5).data.data()), 0u);

  // A read's reply comes; its data phase only after the host gave up on it.
  td.device().AddFault({FaultKind::kStaleData, 0, 1, uint8_t{0x28}, uint8_t{0x01}});
  SendCommand(0x28, 0x01, 1, 28, 6);
  EXPECT_EQ(Read(16, 7).data.size(), 16u);
  ExpectNothingToRead(8);
  EXPECT_EQ(Read(64, 10).data.size(), 28u);
}

TEST_F(Engine, PipeFaults) {
  td.device().AddFault({FaultKind::kShortWrite, 12, 1, {}, {}});
  link.BulkOut(1, Packet(0x12, 0x02, 0, 0));
  auto w = link.Next();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->count, 12u);
  ExpectNothingToRead();  // the device could not use a part of a packet

  td.device().AddFault({FaultKind::kWriteError, 0, 1, {}, {}});
  link.BulkOut(2, Packet(0x12, 0x02, 0, 0));
  w = link.Next();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 31u);

  td.device().AddFault({FaultKind::kReadError, 0, 1, {}, {}});
  EXPECT_EQ(Read(16, 3).status, 31u);

  td.device().AddFault({FaultKind::kStallOut, 0, 1, {}, {}});
  link.BulkOut(4, Packet(0x12, 0x02, 0, 0));
  link.Cancel(4);
  w = link.Next();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 995u);

  td.device().AddFault({FaultKind::kStallIn, 0, 1, {}, {}});
  SendCommand(0x12, 0x02, 0, 0, 5);
  ExpectNothingToRead(6);  // stalled although a reply is waiting
  EXPECT_EQ(Read(16, 7).data.size(), 16u);  // the stall was for one read

  td.device().AddFault({FaultKind::kOversizeRead, 5, 1, {}, {}});
  Completion big = Read(16, 8);
  EXPECT_EQ(big.data.size(), 21u);
  EXPECT_EQ(big.count, 21u);

  td.device().AddFault({FaultKind::kHostileLength, 0, 1, {}, {}});
  link.BulkIn(9, 16);
  auto h = link.Next();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->length, 0xFFFFFFF0u);
}

TEST_F(Engine, DescriptorAndChannel) {
  link.Send(4, 1, {});
  auto d = link.Next();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->data.size(), 8u);
  EXPECT_EQ(d->data[0] | (d->data[1] << 8), fenro_ids::kVendorId);
  EXPECT_EQ(d->data[2] | (d->data[3] << 8), fenro_ids::kProductId1);
  td.device().AddFault({FaultKind::kDescriptorError, 0, 1, {}, {}});
  link.Send(4, 2, {});
  d = link.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 31u);
  link.Send(5, 3, {});
  auto c = link.Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data, (simtest::Bytes{8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Engine, InterruptPacketsQueueUntilReadAndGoToWaitersInTurn) {
  RawLink other(td.socketPath());
  ASSERT_TRUE(td.device().QueueInterrupt({0x00, 0x05}));
  EXPECT_FALSE(td.device().QueueInterrupt({}));
  EXPECT_FALSE(td.device().QueueInterrupt(Bytes(65, 1)));
  link.EventWait(1, 8);
  auto a = link.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, (simtest::Bytes{0x00, 0x05}));

  link.EventWait(2, 8);
  other.EventWait(1, 8);
  // Make sure both waits arrived before the packets do.
  link.BulkIn(3, 0);
  ASSERT_TRUE(link.Next());
  other.BulkIn(2, 0);
  ASSERT_TRUE(other.Next());
  td.device().QueueInterrupt({0x11, 0x22});
  td.device().QueueInterrupt(Bytes(12, 0x33));  // larger than the wait's buffer
  auto first = link.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, (simtest::Bytes{0x11, 0x22}));
  auto second = other.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 122u);

  td.device().AddFault({FaultKind::kEventError, 0, 1, {}, {}});
  link.EventWait(4, 8);
  auto e = link.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 31u);
}

TEST_F(Engine, EachConnectionGetsItsOwnReplies) {
  RawLink other(td.socketPath());
  DeviceState s = td.device().State();
  s.condition = 0;
  td.device().SetState(s);
  td.device().SetCapabilityWords({0xAB, 0, 0, 0, 0, 0, 0});
  SendCommand(0x12, 0x02, 0, 0);
  other.BulkOut(1, Packet(0x28, 0x01, 1, 28));
  ASSERT_TRUE(other.Next());
  other.BulkIn(2, 64);
  auto r = other.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data.size(), 16u);
  other.BulkIn(3, 64);
  r = other.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data.size(), 28u);
  EXPECT_EQ(r->data[0], 0xAB);
  EXPECT_EQ(Read(64).data.size(), 16u);  // the inquiry's reply, on its own connection
  ExpectNothingToRead();
}

TEST_F(Engine, MalformedFramesEndTheConnection) {
  const simtest::Bytes frames[] = {
      {9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},                // unknown kind
      {2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3},       // bulk in with 3 payload bytes
      {4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},             // descriptor with a payload
      {1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},    // length beyond any transfer
  };
  for (const auto& f : frames) {
    RawLink l(td.socketPath());
    ASSERT_TRUE(l.ok());
    l.SendRaw(f);
    EXPECT_TRUE(l.Closed());
  }
  // The device itself carries on.
  SendCommand(0x12, 0x02, 0, 0);
}

TEST(Server, RefusesASecondServerAndReplacesAStaleSocket) {
  TestDevice td;
  ScannerDevice other;
  Server second(other);
  std::string err;
  EXPECT_FALSE(second.Start("usbscan0", td.dir(), &err));
  EXPECT_NE(err.find("already served"), std::string::npos) << err;
  EXPECT_FALSE(second.Start("scanner", td.dir(), &err));
  // A socket file nobody serves is a leftover and is replaced.
  td.server().Stop();
  {
    Server third(other);
    ASSERT_TRUE(third.Start("usbscan1", td.dir(), &err)) << err;
  }
  struct stat st {};
  EXPECT_NE(lstat((td.dir() + "/usbscan1").c_str(), &st), 0);  // removed at stop
  ASSERT_TRUE(second.Start("usbscan0", td.dir(), &err)) << err;
  RawLink l(td.dir() + "/usbscan0");
  EXPECT_TRUE(l.ok());
  second.Stop();
}

TEST(Server, DeviceFolderMustBePrivate) {
  char tmpl[] = "/tmp/fenro-dir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  chmod(tmpl, 0777);
  ScannerDevice d;
  Server s(d);
  std::string err;
  EXPECT_FALSE(s.Start("usbscan0", tmpl, &err));
  EXPECT_NE(err.find("writable by others"), std::string::npos) << err;
  rmdir(tmpl);
}

}  // namespace
}  // namespace fenro::sim
