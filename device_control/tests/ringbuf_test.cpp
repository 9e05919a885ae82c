/*
 * Checks the ring buffer in two main ways: hand-written tables list operations with the state
 * expected after them, and a deque model follows long random runs. Both compare the bytes that
 * come back as well as the counters, by generating running byte values on write and matching them
 * in order on read. Separate tests cover null pointers, moves and buffers around the heap limit,
 * where the size of the process's address space shows whether a mapping was released. Rings are
 * local to their test, but forced allocation failure is set on the class, so both runners set it
 * back to 0 at their end.
 */
#include "device_control/zed_ringbuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// FailAlloc touches no ring: it arms the next n allocations to fail, and the following Alloc step
// shows the effect. Clear and Free ignore n.
enum class Op { Alloc, Free, Clear, Write, Read, Reserve, Fill, FailAlloc };

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new Op that lacks a label here.
const char* OpName(Op op) {
  switch (op) {
    case Op::Alloc: return "Alloc";
    case Op::Free: return "Free";
    case Op::Clear: return "Clear";
    case Op::Write: return "Write";
    case Op::Read: return "Read";
    case Op::Reserve: return "Reserve";
    case Op::Fill: return "Fill";
    case Op::FailAlloc: return "FailAlloc";
  }
  return "?";
}

// Real counts and positions are non-negative, so -1 cannot clash with an expected value. That is
// why the optional fields are long and are cast to DWORD only after the kAny test.
constexpr long kAny = -1;

// One step of a sequence and the state it must leave. kAny skips a check.
struct Step {
  Op op;
  DWORD n;
  // Clear and FailAlloc give no result and leave the runner's TRUE in place, so their steps must
  // list TRUE.
  BOOL ok;
  // Includes a reserved head even before it is filled: reserving 334 bytes of 2000 gives used 334
  // and free 1666.
  long used;
  long free;
  // Checked at every step, with no way to skip it. A recorded error stays until an allocation or a
  // free, so the steps in between must repeat it.
  DWORD err;
  long last = kAny;
  // While a head is pending, positions count from behind the reserved room; the fill brings that
  // room into the region. With 334 reserved and 1000 written the write position is 1000, and after
  // the fill it is 1334 with the read position still 0.
  long wpos = kAny;
  long rpos = kAny;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

// Runs a sequence, checking each step's state and that every byte read is the next byte of
// what was written, with a filled head in front.
void RunSequence(const Sequence& seq) {
  CZED_RingBuf rb;
  // Bytes a read may return, oldest first. A reserved head is absent until it is filled, so this
  // can be shorter than UsedBytes().
  std::deque<BYTE> expect;
  BYTE next = 1;
  // A different start from the data bytes, so that in a short sequence a head byte delivered in
  // place of a data byte does not match.
  BYTE headNext = 0x80;
  for (size_t i = 0; i < seq.steps.size(); ++i) {
    const Step& s = seq.steps[i];
    SCOPED_TRACE(std::string(seq.name) + ", step " + std::to_string(i) + " " + OpName(s.op) + "(" +
                 std::to_string(s.n) + ")");
    // Taken before the operation because Write and Read work out how many bytes really moved from
    // the change in this count, not from the size asked for.
    const DWORD usedBefore = rb.UsedBytes();
    BOOL ok = TRUE;
    switch (s.op) {
      case Op::Alloc:
        ok = rb.AllocBuffer(s.n);
        // Cleared whatever the result: an allocation over a held buffer returns FALSE yet still
        // replaces it, and a failed one leaves no buffer, so the old bytes are gone either way.
        expect.clear();
        break;
      case Op::Free:
        ok = rb.FreeBuffer();
        expect.clear();
        break;
      case Op::Clear:
        rb.ClearPositions();
        expect.clear();
        break;
      case Op::FailAlloc:
        CZED_RingBuf::FailNextAllocations(s.n);
        break;
      case Op::Write: {
        std::vector<BYTE> src(s.n);
        BYTE v = next;
        for (auto& b : src) b = v++;
        ok = rb.WriteData(src.data(), s.n);
        // A short write keeps the front of the source. With 5 of 8 bytes used, writing 5 raises
        // the count to 8, so stored is 3 and src[0] to src[2] join the expected bytes.
        const DWORD stored = rb.UsedBytes() - usedBefore;
        for (DWORD k = 0; k < stored; ++k) expect.push_back(src[k]);
        next = static_cast<BYTE>(next + stored);
        break;
      }
      case Op::Read: {
        // The extra byte is a guard behind the requested count, and it also keeps dst non-empty
        // for a read of 0 bytes.
        std::vector<BYTE> dst(s.n + 1, 0xEE);
        ok = rb.ReadData(dst.data(), s.n);
        const DWORD taken = usedBefore - rb.UsedBytes();
        // The subtraction above is unsigned, so a count that rose during a read would wrap to a
        // huge value and be stopped here, before front() is called on an empty deque.
        ASSERT_LE(taken, expect.size());
        for (DWORD k = 0; k < taken; ++k) {
          ASSERT_EQ(dst[k], expect.front()) << "byte " << k;
          expect.pop_front();
        }
        // Looks right behind the delivered bytes, not behind the requested ones: asking for 8 with
        // 5 held checks dst[5], so an over-read must leave the rest of the target untouched.
        EXPECT_EQ(dst[taken], 0xEE) << "read past its count";
        break;
      }
      case Op::Reserve:
        ok = rb.ReserveHead(s.n);
        break;
      case Op::Fill: {
        std::vector<BYTE> head(s.n);
        for (auto& b : head) b = headNext++;
        ok = rb.FillHead(head.data(), s.n);
        // The head goes in front of data that was written earlier, which is the point of reserving
        // it. A refused fill must change nothing, so the expected bytes stay as they are.
        if (ok) expect.insert(expect.begin(), head.begin(), head.end());
        break;
      }
    }
    EXPECT_EQ(ok, s.ok);
    if (s.used != kAny) { EXPECT_EQ(rb.UsedBytes(), static_cast<DWORD>(s.used)); }
    if (s.free != kAny) { EXPECT_EQ(rb.RemainBytes(), static_cast<DWORD>(s.free)); }
    EXPECT_EQ(rb.GetError(), s.err);
    if (s.last != kAny) { EXPECT_EQ(rb.LastCount(), static_cast<DWORD>(s.last)); }
    if (s.wpos != kAny) { EXPECT_EQ(rb.WritePos(), static_cast<DWORD>(s.wpos)); }
    if (s.rpos != kAny) { EXPECT_EQ(rb.ReadPos(), static_cast<DWORD>(s.rpos)); }
    // Holds in every state, including no buffer, where all three are 0, and a pending head, whose
    // room counts as used and not as free.
    EXPECT_EQ(rb.UsedBytes() + rb.RemainBytes(), rb.TotalBytes());
  }
  // A failure armed but not consumed would otherwise hit the first allocation of a later test.
  CZED_RingBuf::FailNextAllocations(0);
}

// Columns follow Step: op, n, ok, used, free, err, last, wpos, rpos. In the wrap case with 10
// bytes, writing 8 and reading 6 leaves positions 8 and 6. Writing 6 puts 2 bytes at the end and 4
// at the start, so wpos is 4. Reading 4 reaches the end and rpos becomes 0; reading the last 4
// drains the ring and resets both to 0. A write that ends exactly at the region end leaves wpos at
// the capacity, not at 0, until the next write.
const Sequence kSequences[] = {
    {"exact capacity, then one byte more",
     {{Op::Alloc, 16, TRUE, 0, 16, 0},
      {Op::Write, 16, TRUE, 16, 0, 0, 16, 16, 0},
      {Op::Write, 1, FALSE, 16, 0, RB_E_SHORT_WRITE, 0, 16, 0},
      {Op::Read, 1, FALSE, 16, 0, RB_E_SHORT_WRITE}}},
    {"reading every held byte returns both positions to 0",
     {{Op::Alloc, 16, TRUE, 0, 16, 0},
      {Op::Write, 10, TRUE, 10, 6, 0, 10, 10, 0},
      {Op::Read, 4, TRUE, 6, 10, 0, 4, 10, 4},
      {Op::Read, 6, TRUE, 0, 16, 0, 6, 0, 0},
      {Op::Write, 16, TRUE, 16, 0, 0, 16, 16, 0},
      {Op::Read, 16, TRUE, 0, 16, 0, 16, 0, 0}}},
    {"read from an empty ring",
     {{Op::Alloc, 8, TRUE, 0, 8, 0},
      {Op::Read, 5, TRUE, 0, 8, 0, 0, 0, 0},
      {Op::Write, 2, TRUE, 2, 6, 0},
      {Op::Read, 2, TRUE, 0, 8, 0, 2},
      {Op::Read, 1, TRUE, 0, 8, 0, 0}}},
    {"read of more than is held delivers what is held and is sticky",
     {{Op::Alloc, 16, TRUE, 0, 16, 0},
      {Op::Write, 5, TRUE, 5, 11, 0},
      {Op::Read, 8, FALSE, 0, 16, RB_E_READ_OVER_HELD, 5, 0, 0},
      {Op::Write, 1, FALSE, 0, 16, RB_E_READ_OVER_HELD, 5},
      {Op::Read, 1, FALSE, 0, 16, RB_E_READ_OVER_HELD}}},
    {"write beyond the free space stores what fits",
     {{Op::Alloc, 8, TRUE, 0, 8, 0},
      {Op::Write, 5, TRUE, 5, 3, 0},
      {Op::Write, 5, FALSE, 8, 0, RB_E_SHORT_WRITE, 3, 8, 0}}},
    {"write wraps, read ends exactly at the region end",
     {{Op::Alloc, 10, TRUE, 0, 10, 0},
      {Op::Write, 8, TRUE, 8, 2, 0, 8, 8, 0},
      {Op::Read, 6, TRUE, 2, 8, 0, 6, 8, 6},
      {Op::Write, 6, TRUE, 8, 2, 0, 6, 4, 6},
      {Op::Read, 4, TRUE, 4, 6, 0, 4, 4, 0},
      {Op::Read, 4, TRUE, 0, 10, 0, 4, 0, 0}}},
    {"read across the region end",
     {{Op::Alloc, 10, TRUE, 0, 10, 0},
      {Op::Write, 8, TRUE, 8, 2, 0},
      {Op::Read, 6, TRUE, 2, 8, 0, 6, 8, 6},
      {Op::Write, 6, TRUE, 8, 2, 0, 6, 4, 6},
      {Op::Read, 7, TRUE, 1, 9, 0, 7, 4, 3},
      {Op::Read, 1, TRUE, 0, 10, 0, 1, 0, 0}}},
    {"wrapped ring filled up to the read position",
     {{Op::Alloc, 10, TRUE, 0, 10, 0},
      {Op::Write, 10, TRUE, 10, 0, 0, 10, 10, 0},
      {Op::Read, 3, TRUE, 7, 3, 0, 3, 10, 3},
      {Op::Write, 3, TRUE, 10, 0, 0, 3, 3, 3},
      {Op::Write, 1, FALSE, 10, 0, RB_E_SHORT_WRITE, 0, 3, 3}}},
    {"full wrapped ring drained in one read",
     {{Op::Alloc, 10, TRUE, 0, 10, 0},
      {Op::Write, 10, TRUE, 10, 0, 0},
      {Op::Read, 3, TRUE, 7, 3, 0},
      {Op::Write, 3, TRUE, 10, 0, 0, 3, 3, 3},
      {Op::Read, 10, TRUE, 0, 10, 0, 10, 0, 0}}},
    {"full wrapped ring over-read",
     {{Op::Alloc, 10, TRUE, 0, 10, 0},
      {Op::Write, 10, TRUE, 10, 0, 0},
      {Op::Read, 3, TRUE, 7, 3, 0},
      {Op::Write, 3, TRUE, 10, 0, 0},
      {Op::Read, 11, FALSE, 0, 10, RB_E_READ_OVER_HELD, 10, 0, 0}}},
    {"reserved head, page data, head filled: one read gives header then data",
     {{Op::Alloc, 2000, TRUE, 0, 2000, 0},
      {Op::Reserve, 334, TRUE, 334, 1666, 0, kAny, 0, 0},
      {Op::Write, 1000, TRUE, 1334, 666, 0, 1000, 1000, 0},
      {Op::Fill, 334, TRUE, 1334, 666, 0, kAny, 1334, 0},
      {Op::Read, 1334, TRUE, 0, 2000, 0, 1334, 0, 0}}},
    {"nothing is read before the head is filled",
     {{Op::Alloc, 100, TRUE, 0, 100, 0},
      {Op::Reserve, 10, TRUE, 10, 90, 0},
      {Op::Write, 20, TRUE, 30, 70, 0},
      {Op::Read, 5, FALSE, 30, 70, RB_E_HEAD_UNFILLED, 0},
      {Op::Fill, 10, TRUE, 30, 70, RB_E_HEAD_UNFILLED}}},
    {"read of an empty ring with a pending head",
     {{Op::Alloc, 100, TRUE, 0, 100, 0},
      {Op::Reserve, 10, TRUE, 10, 90, 0},
      {Op::Read, 10, FALSE, 10, 90, RB_E_HEAD_UNFILLED, 0}}},
    {"a head is filled once",
     {{Op::Alloc, 100, TRUE, 0, 100, 0},
      {Op::Reserve, 10, TRUE, 10, 90, 0},
      {Op::Write, 5, TRUE, 15, 85, 0},
      {Op::Fill, 10, TRUE, 15, 85, 0, kAny, 15, 0},
      {Op::Fill, 10, FALSE, 15, 85, 0, kAny, 15, 0},
      {Op::Read, 15, TRUE, 0, 100, 0, 15, 0, 0}}},
    {"fill with a size other than the reserved one",
     {{Op::Alloc, 100, TRUE, 0, 100, 0},
      {Op::Reserve, 10, TRUE, 10, 90, 0},
      {Op::Write, 3, TRUE, 13, 87, 0},
      {Op::Fill, 9, FALSE, 13, 87, 0},
      {Op::Fill, 11, FALSE, 13, 87, 0},
      {Op::Fill, 10, TRUE, 13, 87, 0},
      {Op::Read, 13, TRUE, 0, 100, 0}}},
    {"reservations that are refused",
     {{Op::Reserve, 10, FALSE, 0, 0, 0},
      {Op::Alloc, 20, TRUE, 0, 20, 0},
      {Op::Reserve, 0, FALSE, 0, 20, 0},
      {Op::Reserve, 20, FALSE, 0, 20, 0},
      {Op::Reserve, 21, FALSE, 0, 20, 0},
      {Op::Write, 1, TRUE, 1, 19, 0},
      {Op::Reserve, 5, FALSE, 1, 19, 0},
      {Op::Read, 1, TRUE, 0, 20, 0},
      {Op::Reserve, 5, TRUE, 5, 15, 0},
      {Op::Reserve, 5, FALSE, 5, 15, 0},
      {Op::Reserve, 19, FALSE, 5, 15, 0}}},
    {"head room counts against the free space",
     {{Op::Alloc, 20, TRUE, 0, 20, 0},
      {Op::Reserve, 8, TRUE, 8, 12, 0},
      {Op::Write, 13, FALSE, 20, 0, RB_E_SHORT_WRITE, 12, 12, 0},
      {Op::Fill, 8, TRUE, 20, 0, RB_E_SHORT_WRITE, kAny, 20, 0}}},
    {"head filled on a full region",
     {{Op::Alloc, 20, TRUE, 0, 20, 0},
      {Op::Reserve, 8, TRUE, 8, 12, 0},
      {Op::Write, 12, TRUE, 20, 0, 0, 12, 12, 0},
      {Op::Fill, 8, TRUE, 20, 0, 0, kAny, 20, 0},
      {Op::Read, 20, TRUE, 0, 20, 0, 20, 0, 0}}},
    {"after the fill the ring wraps over the whole allocation",
     {{Op::Alloc, 20, TRUE, 0, 20, 0},
      {Op::Reserve, 4, TRUE, 4, 16, 0},
      {Op::Write, 10, TRUE, 14, 6, 0},
      {Op::Fill, 4, TRUE, 14, 6, 0, kAny, 14, 0},
      {Op::Read, 8, TRUE, 6, 14, 0, 8, 14, 8},
      {Op::Write, 14, TRUE, 20, 0, 0, 14, 8, 8},
      {Op::Read, 20, TRUE, 0, 20, 0, 20, 0, 0}}},
    {"next page reserves again after a drained page",
     {{Op::Alloc, 20, TRUE, 0, 20, 0},
      {Op::Reserve, 4, TRUE, 4, 16, 0},
      {Op::Write, 2, TRUE, 6, 14, 0},
      {Op::Fill, 4, TRUE, 6, 14, 0},
      {Op::Read, 6, TRUE, 0, 20, 0},
      {Op::Reserve, 4, TRUE, 4, 16, 0},
      {Op::Write, 16, TRUE, 20, 0, 0},
      {Op::Fill, 4, TRUE, 20, 0, 0},
      {Op::Read, 20, TRUE, 0, 20, 0}}},
    {"clear gives back a head never filled, and writes stay inside the allocation",
     {{Op::Alloc, 32, TRUE, 0, 32, 0},
      {Op::Reserve, 8, TRUE, 8, 24, 0},
      {Op::Write, 10, TRUE, 18, 14, 0},
      {Op::Clear, 0, TRUE, 0, 32, 0, 0, 0, 0},
      {Op::Fill, 8, FALSE, 0, 32, 0},
      {Op::Write, 32, TRUE, 32, 0, 0, 32, 32, 0},
      {Op::Read, 32, TRUE, 0, 32, 0, 32, 0, 0}}},
    {"clear after a filled head",
     {{Op::Alloc, 32, TRUE, 0, 32, 0},
      {Op::Reserve, 8, TRUE, 8, 24, 0},
      {Op::Write, 10, TRUE, 18, 14, 0},
      {Op::Fill, 8, TRUE, 18, 14, 0},
      {Op::Read, 3, TRUE, 15, 17, 0},
      {Op::Clear, 0, TRUE, 0, 32, 0, 0, 0, 0},
      {Op::Write, 32, TRUE, 32, 0, 0},
      {Op::Read, 32, TRUE, 0, 32, 0}}},
    {"clear keeps a recorded error",
     {{Op::Alloc, 4, TRUE, 0, 4, 0},
      {Op::Write, 5, FALSE, 4, 0, RB_E_SHORT_WRITE},
      {Op::Clear, 0, TRUE, 0, 4, RB_E_SHORT_WRITE},
      {Op::Write, 1, FALSE, 0, 4, RB_E_SHORT_WRITE},
      {Op::Alloc, 4, FALSE, 0, 4, RB_E_BUFFER_HELD}}},
    {"a new buffer while one is held",
     {{Op::Alloc, 8, TRUE, 0, 8, 0},
      {Op::Write, 3, TRUE, 3, 5, 0},
      {Op::Alloc, 16, FALSE, 0, 16, RB_E_BUFFER_HELD, 0, 0, 0},
      {Op::Write, 1, FALSE, 0, 16, RB_E_BUFFER_HELD},
      {Op::Free, 0, TRUE, 0, 0, 0},
      {Op::Alloc, 16, TRUE, 0, 16, 0},
      {Op::Write, 16, TRUE, 16, 0, 0}}},
    {"a new buffer while a head is pending",
     {{Op::Alloc, 8, TRUE, 0, 8, 0},
      {Op::Reserve, 3, TRUE, 3, 5, 0},
      {Op::Alloc, 12, FALSE, 0, 12, RB_E_BUFFER_HELD},
      {Op::Free, 0, TRUE, 0, 0, 0},
      {Op::Alloc, 12, TRUE, 0, 12, 0},
      {Op::Write, 12, TRUE, 12, 0, 0},
      {Op::Read, 12, TRUE, 0, 12, 0}}},
    {"freeing with a pending head",
     {{Op::Alloc, 20, TRUE, 0, 20, 0},
      {Op::Reserve, 5, TRUE, 5, 15, 0},
      {Op::Write, 7, TRUE, 12, 8, 0},
      {Op::Free, 0, TRUE, 0, 0, 0},
      {Op::Reserve, 5, FALSE, 0, 0, 0}}},
    {"no buffer: a write stores nothing, a read finds nothing",
     {{Op::Read, 4, TRUE, 0, 0, 0, 0},
      {Op::Write, 3, FALSE, 0, 0, RB_E_SHORT_WRITE, 0},
      {Op::Alloc, 4, TRUE, 0, 4, 0},
      {Op::Write, 4, TRUE, 4, 0, 0}}},
    {"allocation failure",
     {{Op::FailAlloc, 1, TRUE, 0, 0, 0},
      {Op::Alloc, 10, FALSE, 0, 0, RB_E_ALLOC},
      {Op::Write, 1, FALSE, 0, 0, RB_E_ALLOC},
      {Op::Alloc, 10, TRUE, 0, 10, 0},
      {Op::Write, 10, TRUE, 10, 0, 0},
      {Op::FailAlloc, 1, TRUE, 10, 0, 0},
      {Op::Alloc, 10, FALSE, 0, 0, RB_E_ALLOC},
      {Op::Reserve, 1, FALSE, 0, 0, RB_E_ALLOC},
      {Op::Free, 0, TRUE, 0, 0, 0}}},
    {"zero-byte transfers",
     {{Op::Alloc, 4, TRUE, 0, 4, 0},
      {Op::Write, 0, TRUE, 0, 4, 0, 0},
      {Op::Write, 4, TRUE, 4, 0, 0, 4},
      {Op::Write, 0, TRUE, 4, 0, 0, 0},
      {Op::Read, 0, TRUE, 4, 0, 0, 0},
      {Op::Read, 4, TRUE, 0, 4, 0, 4}}},
};

class RingBufSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(RingBufSequence, StateAndBytesAfterEachStep) { RunSequence(GetParam()); }

// Test names may not contain spaces or punctuation, so the table index is used and the readable
// title appears in the trace. Inserting a sequence in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Sequences, RingBufSequence, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& info) {
                           return "S" + std::to_string(info.index);
                         });

TEST(RingBuf, NewRingHoldsNoBuffer) {
  CZED_RingBuf rb;
  EXPECT_TRUE(rb.IsEmpty());
  EXPECT_EQ(rb.TotalBytes(), 0u);
  ASSERT_TRUE(rb.AllocBuffer(1));
  EXPECT_FALSE(rb.IsEmpty());
  ASSERT_TRUE(rb.WriteData("x", 1));
  BYTE b = 0;
  ASSERT_TRUE(rb.ReadData(&b, 1));
  EXPECT_FALSE(rb.IsEmpty()) << "empty means no buffer, not no bytes";
}

// A refused null pointer must not record an error. If it did, the valid write between the two
// refusals would fail, since a recorded error blocks later transfers.
TEST(RingBuf, NullPointersMoveNothing) {
  CZED_RingBuf rb;
  ASSERT_TRUE(rb.AllocBuffer(8));
  EXPECT_FALSE(rb.WriteData(nullptr, 3));
  EXPECT_EQ(rb.UsedBytes(), 0u);
  ASSERT_TRUE(rb.WriteData("abc", 3));
  EXPECT_FALSE(rb.ReadData(nullptr, 3));
  EXPECT_EQ(rb.UsedBytes(), 3u);
  EXPECT_FALSE(rb.FillHead(nullptr, 0));
  EXPECT_EQ(rb.GetError(), 0u);
}

TEST(RingBuf, MoveCarriesBufferAndPendingHead) {
  // The back side of the following sheet is moved into the back-side ring at a stop, head and all.
  CZED_RingBuf b2;
  ASSERT_TRUE(b2.AllocBuffer(64));
  ASSERT_TRUE(b2.ReserveHead(6));
  ASSERT_TRUE(b2.WriteData("0123456789", 10));

  CZED_RingBuf b;
  // The target already owns a buffer, so the assignment has to replace one; the total of 64
  // instead of 32 shows which buffer survived.
  ASSERT_TRUE(b.AllocBuffer(32));
  b = std::move(b2);
  EXPECT_TRUE(b2.IsEmpty());
  EXPECT_EQ(b2.UsedBytes(), 0u);
  EXPECT_EQ(b.TotalBytes(), 64u);
  // 6 bytes of reserved head plus 10 of data. The head is still unfilled, so the pending state has
  // to move along with the buffer for the fill below to work.
  EXPECT_EQ(b.UsedBytes(), 16u);
  EXPECT_TRUE(b.IsHeadPending());
  ASSERT_TRUE(b.FillHead("HEADER", 6));
  // One byte more than is read, zeroed, so the 16 bytes end in a terminator for the string
  // comparison.
  char out[17] = {};
  ASSERT_TRUE(b.ReadData(out, 16));
  EXPECT_STREQ(out, "HEADER0123456789");

  // Move construction is a separate path from the assignment above, here with a drained ring that
  // still owns its buffer.
  CZED_RingBuf c(std::move(b));
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(c.TotalBytes(), 64u);
}

// Reference: a deque of the bytes held, the reserved head size and the sticky error.
struct Model {
  bool hasBuffer = false;
  DWORD total = 0;
  DWORD head = 0;  // pending head size
  DWORD err = 0;
  // Leaves out a pending head, whose content is unknown until the fill; Used() adds its size.
  std::deque<BYTE> data;
  DWORD Used() const { return static_cast<DWORD>(data.size()) + head; }
};

// Applies the same random operation to ring and model and compares them after each one. For a ring
// with a buffer and no error, of 100 equally likely draws 1 allocates, 2 free, 3 clear, 6 reserve,
// 8 fill, 40 write and 40 read. Without a buffer the draw is ignored and an allocation follows.
void RandomRun(uint32_t seed, int ops) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Both bounds are inclusive, so pick(0, 9) == 0 is one case in ten.
  auto pick = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  CZED_RingBuf rb;
  Model m;
  BYTE next = 0;
  BYTE headNext = 0x40;
  std::vector<BYTE> buf;
  for (int i = 0; i < ops; ++i) {
    const uint32_t r = pick(0, 99);
    const DWORD cap = m.total;
    if (!m.hasBuffer || (m.err != 0 && r < 50) || r == 0) {
      // Mostly tiny rings, so that wraps, full rings and drained rings come up often; one in ten
      // may be as large as 5000 bytes.
      const DWORD n = pick(0, 9) == 0 ? pick(1, 5000) : pick(1, 64);
      const bool fail = pick(0, 49) == 0;
      if (fail) CZED_RingBuf::FailNextAllocations(1);
      const BOOL ok = rb.AllocBuffer(n);
      const bool held = m.hasBuffer;
      // Reset before the outcome is looked at, since every allocation attempt drops the old bytes,
      // the pending head and the earlier error.
      m = Model{};
      if (fail) {
        m.err = RB_E_ALLOC;
      } else {
        m.hasBuffer = true;
        m.total = n;
        // The new buffer is in place even though the call returns FALSE, so the model keeps both
        // the new total and the error.
        m.err = held ? RB_E_BUFFER_HELD : 0;
      }
      ASSERT_EQ(ok, (!fail && !held) ? TRUE : FALSE);
    } else if (r < 3) {
      ASSERT_TRUE(rb.FreeBuffer());
      m = Model{};
    } else if (r < 6) {
      rb.ClearPositions();
      m.data.clear();
      m.head = 0;
    } else if (r < 12) {
      const DWORD n = pick(0, cap + 1);
      const BOOL ok = rb.ReserveHead(n);
      // The head must be smaller than the buffer, leaving at least one byte for data, and nothing
      // may be held or pending. Drawing up to cap + 1 reaches the refused sizes 0, cap and cap +
      // 1.
      const bool can = m.head == 0 && m.Used() == 0 && n > 0 && n < cap;
      ASSERT_EQ(ok, can ? TRUE : FALSE) << "reserve " << n;
      if (can) m.head = n;
    } else if (r < 20) {
      // Usually the exact pending size. With no head pending that is 0, which must be refused too.
      const DWORD n = pick(0, 9) == 0 ? pick(0, cap) : m.head;
      buf.resize(n);
      for (auto& b : buf) b = headNext++;
      const BOOL ok = rb.FillHead(buf.data(), n);
      const bool can = m.head != 0 && n == m.head;
      ASSERT_EQ(ok, can ? TRUE : FALSE) << "fill " << n;
      if (can) {
        m.data.insert(m.data.begin(), buf.begin(), buf.end());
        m.head = 0;
      }
    } else if (r < 60) {
      const DWORD free = cap - m.Used();
      // Normally limited to what fits, because an overflow records an error that blocks further
      // transfers; one draw in twenty may go beyond the free space.
      const DWORD n = pick(0, 19) == 0 ? pick(0, cap + 2) : pick(0, free);
      buf.resize(n);
      for (auto& b : buf) b = next++;
      const BOOL ok = rb.WriteData(buf.data(), n);
      if (m.err != 0) {
        ASSERT_FALSE(ok);
        next = static_cast<BYTE>(next - n);
      } else {
        const DWORD stored = std::min(n, free);
        m.data.insert(m.data.end(), buf.begin(), buf.begin() + stored);
        // Steps back over the bytes that were not stored, so the stream has no gap: for n 5 and
        // stored 3, next ends 3 further on. The cast keeps the arithmetic modulo 256.
        next = static_cast<BYTE>(next - n + stored);
        if (stored < n) m.err = RB_E_SHORT_WRITE;
        ASSERT_EQ(ok, stored == n ? TRUE : FALSE) << "write " << n;
        ASSERT_EQ(rb.LastCount(), stored);
      }
    } else {
      const DWORD held = static_cast<DWORD>(m.data.size());
      const DWORD n = pick(0, 19) == 0 ? pick(0, cap + 2) : pick(0, held);
      // Refills the whole buffer with the guard value, so bytes left from an earlier operation
      // cannot pass for delivered data.
      buf.assign(n + 1, 0xEE);
      const BOOL ok = rb.ReadData(buf.data(), n);
      if (m.err != 0) {
        ASSERT_FALSE(ok);
      } else if (m.head != 0) {
        // A pending head is tested before the count, so even a read of 0 bytes fails and records
        // the error, and the held data stays.
        ASSERT_FALSE(ok);
        ASSERT_EQ(rb.LastCount(), 0u);
        m.err = RB_E_HEAD_UNFILLED;
      } else {
        // Reading from a ring that holds nothing succeeds with 0 bytes, whatever n is. With 3
        // bytes held, asking for 5 delivers 3, returns FALSE and records the over-read.
        const DWORD take = held == 0 ? 0 : std::min(n, held);
        const bool over = held != 0 && n > held;
        ASSERT_EQ(ok, over ? FALSE : TRUE) << "read " << n << " of " << held;
        ASSERT_EQ(rb.LastCount(), take);
        for (DWORD k = 0; k < take; ++k) {
          ASSERT_EQ(buf[k], m.data.front()) << "byte " << k << " of read " << n;
          m.data.pop_front();
        }
        ASSERT_EQ(buf[take], 0xEE);
        if (over) m.err = RB_E_READ_OVER_HELD;
      }
    }
    ASSERT_EQ(rb.IsEmpty(), m.hasBuffer ? FALSE : TRUE) << "op " << i;
    ASSERT_EQ(rb.TotalBytes(), m.total) << "op " << i;
    ASSERT_EQ(rb.UsedBytes(), m.Used()) << "op " << i;
    ASSERT_EQ(rb.RemainBytes(), m.total - m.Used()) << "op " << i;
    ASSERT_EQ(rb.GetError(), m.err) << "op " << i;
    ASSERT_EQ(rb.IsHeadPending(), m.head != 0 ? TRUE : FALSE) << "op " << i;
  }
  CZED_RingBuf::FailNextAllocations(0);
}

TEST(RingBuf, RandomisedAgainstDequeModel) {
  uint32_t first = 1;
  // Moves the first of the 40 seeds. Base 0 accepts decimal as well as 0x-prefixed values.
  if (const char* s = std::getenv("FENRO_TEST_SEED")) first = static_cast<uint32_t>(std::strtoul(s, nullptr, 0));
  for (uint32_t seed = first; seed < first + 40; ++seed) {
    RandomRun(seed, 5000);
    // A failed ASSERT leaves RandomRun only, so the loop has to stop itself, or later seeds would
    // bury the first failure.
    if (HasFatalFailure()) return;
  }
}

// Linux reports the process's virtual size here in kB. It counts mapped address space whether or
// not the pages were touched, so a large mapping shows up as soon as it is made. The result is -1
// if the line is not found.
long VmSizeKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::strtol(line.c_str() + 7, nullptr, 10);
  }
  return -1;
}

// Fills a large ring completely, wraps it by one chunk and reads everything back. The stream
// byte at position p is pattern[p % kPeriod]; the period is prime to the chunk size.
void FillWrapAndDrain(CZED_RingBuf& rb, DWORD total) {
  constexpr DWORD kChunk = 1u << 20;
  // Being 13 longer than a chunk, it makes consecutive full chunks start at different pattern
  // offsets: 0, 1048576, 1048563 and so on. A chunk returned from the wrong place therefore does
  // not match.
  constexpr DWORD kPeriod = kChunk + 13;
  // Two periods, so a chunk starting at any offset below kPeriod can be passed as one contiguous
  // range without wrapping.
  std::vector<BYTE> pattern(2 * static_cast<size_t>(kPeriod));
  for (size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<BYTE>(((i % kPeriod) * 2654435761u) >> 13);
  }
  std::vector<BYTE> out(kChunk);
  uint64_t written = 0;
  // An ASSERT inside a lambda returns from the lambda only, hence the HasFatalFailure checks after
  // the calls.
  auto write = [&](DWORD n) {
    ASSERT_TRUE(rb.WriteData(pattern.data() + written % kPeriod, n));
    written += n;
  };
  uint64_t read = 0;
  auto readBack = [&](DWORD n) {
    ASSERT_TRUE(rb.ReadData(out.data(), n));
    ASSERT_EQ(std::memcmp(out.data(), pattern.data() + read % kPeriod, n), 0) << "chunk at " << read;
    read += n;
  };
  while (written < total) {
    write(static_cast<DWORD>(std::min<uint64_t>(kChunk, total - written)));
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(rb.RemainBytes(), 0u);
  EXPECT_EQ(rb.WritePos(), total);
  // Frees one chunk at the start of the region, and the write after it wraps into that space. Both
  // positions are then kChunk with the ring full, so equal positions must not be taken for an
  // empty ring. The wrap needs total to be larger than one chunk.
  readBack(kChunk);
  write(kChunk);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(rb.WritePos(), kChunk);
  while (read < written) {
    readBack(static_cast<DWORD>(std::min<uint64_t>(kChunk, written - read)));
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(rb.UsedBytes(), 0u);
}

// Takes the limit itself, while the next test asks for one byte more, so the two sit on either
// side of the boundary.
TEST(RingBuf, LargestHeapBufferFillsWrapsAndDrains) {
  CZED_RingBuf rb;
  ASSERT_TRUE(rb.AllocBuffer(RB_HEAP_LIMIT));
  FillWrapAndDrain(rb, RB_HEAP_LIMIT);
  EXPECT_TRUE(rb.FreeBuffer());
}

TEST(RingBuf, VirtualMemoryBufferFillsWrapsDrainsAndIsReleased) {
  const long before = VmSizeKb();
  // Rules out the -1 of a failed lookup, which would make the differences below meaningless.
  ASSERT_GT(before, 0);
  {
    // The inner scope ends before the size is read again. There is no FreeBuffer call in it, so
    // this block tests release by the destructor.
    CZED_RingBuf rb;
    ASSERT_TRUE(rb.AllocBuffer(RB_HEAP_LIMIT + 1));
    EXPECT_GE(VmSizeKb() - before, static_cast<long>((RB_HEAP_LIMIT + 1ull) / 1024));
    FillWrapAndDrain(rb, RB_HEAP_LIMIT + 1);
    EXPECT_TRUE(rb.ReserveHead(629));  // drained: the next page can reserve its head
  }
  // Half the limit is the allowance for address space kept by other allocations, such as the
  // pattern buffers; a mapping left behind would exceed it.
  EXPECT_LT(VmSizeKb() - before, static_cast<long>(RB_HEAP_LIMIT / 1024 / 2)) << "mapping not released";

  // The same with a head reserved: the release starts at the allocation, not at the region.
  {
    CZED_RingBuf rb;
    ASSERT_TRUE(rb.AllocBuffer(RB_HEAP_LIMIT + 1));
    ASSERT_TRUE(rb.ReserveHead(629));
    ASSERT_TRUE(rb.WriteData("data", 4));
    // Releases explicitly, with the head still pending. The check below uses the same baseline as
    // the first block, so what either block leaves behind adds up.
    EXPECT_TRUE(rb.FreeBuffer());
  }
  EXPECT_LT(VmSizeKb() - before, static_cast<long>(RB_HEAP_LIMIT / 1024 / 2)) << "mapping not released";
}

}  // namespace
