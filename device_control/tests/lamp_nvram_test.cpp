// Lamp, NVRAM and calibration operations through the dispatcher against the simulated
// scanner: the wire commands as the device decoded them, round trips of every record, the
// whole NVRAM, the wait for the firmware after an NVRAM transfer, and failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

#include "device_control/tests/small_ops_fixture.h"
#include "device_control/tests/transport_limits.h"
#include "device_control/zed_lamp_nvram.h"
#include "simulator/lamp_nvram.h"

namespace {

using fenro::sim::Fault;
using fenro::sim::FaultKind;
using smallops::Bytes;
using smallops::Pattern;

// Requests go through Run, and their effect is compared with the exchanges the device recorded and
// with the device's own lamp and NVRAM state, reached through model(). Mark() comes before a
// request whose traffic is to be counted, so that earlier exchanges do not enter the count. NVRAM
// transfers are followed by status polls with pauses between them; some tests let those pauses run
// on a scaled clock, others replace them with a counter. That replacement is set through a free
// function and would outlast the test object, so TearDown removes it even when an ASSERT ended the
// test early.
class LampNvram : public smallops::Connected {
 protected:
  void TearDown() override {
    ZED_SetNVRAMPollSleep(nullptr);
    smallops::Connected::TearDown();
  }
  fenro::sim::LampNvram& model() { return device().LampAndNvram(); }
};

// Lays the words out low byte first whatever the host order: 0x01020304 becomes 04 03 02 01.
Bytes Words(std::array<uint32_t, 4> w) {
  Bytes b(16);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
  return b;
}

TEST_F(LampNvram, LampStateAndTimerRoundTrips) {
  const struct {
    const char* what;
    WORD q;
    std::array<uint32_t, 4> words;
    // In these rows the lamp counts as on when word 0 or word 2 is set; {0, 5, 0, 9} is stored in
    // full but leaves it off. The timer rows do not use this column.
    bool lampOn;  // for the lamp state
  } cases[] = {
      {"lamp on", 1, {1, 1, 1, 1}, true},
      {"lamp off", 1, {0, 0, 0, 0}, false},
      {"feeder lamp on", 1, {1, 0, 0, 0}, true},
      {"second lamp only", 1, {0, 7, 1, 0}, true},
      {"odd words only", 1, {0, 5, 0, 9}, false},
      {"timer 30 minutes", 2, {30, 0, 0, 0}, false},
      {"timer all words", 2, {0x01020304, 5, 6, 0xFFFFFFFF}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the exchanges of the previous row would still be counted, and the check for
    // exactly one would fail.
    Mark();
    const Bytes rec = Words(c.words);
    QDR_ImgStatus s = sc.Run(ZOP_WRITE, QDRC_LAMP_STATE, c.q, 16, rec.data(), nullptr);
    ASSERT_EQ(s.dwLastErr, 0u);
    EXPECT_EQ(s.hDevice, reinterpret_cast<uintptr_t>(handle));
    auto ex = device().Exchanges();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].command.op, 0x2A);
    EXPECT_EQ(ex[0].command.code, 0x14);
    EXPECT_EQ(ex[0].command.qualifier, c.q);
    EXPECT_EQ(ex[0].command.length, 16u);
    EXPECT_EQ(ex[0].writeData, rec);
    // The qualifier picks the record: 1 is the lamp state, 2 the off timer. Both share one code
    // and one length, so the model is asked to show that the words reached the right one.
    if (c.q == 1) {
      EXPECT_EQ(model().LampWords(), c.words);
      EXPECT_EQ(model().LampOn(), c.lampOn);
    } else {
      EXPECT_EQ(model().OffTimerWords(), c.words);
    }

    Bytes back(16, 0xEE);
    s = sc.Run(ZOP_READ, QDRC_LAMP_STATE, c.q, 16, nullptr, back.data());
    ASSERT_EQ(s.dwLastErr, 0u);
    EXPECT_EQ(s.hDevice, reinterpret_cast<uintptr_t>(handle));
    EXPECT_EQ(back, rec);
    // There is no new Mark before the read, so its command is the last exchange, after that of the
    // write.
    const auto rd = device().Exchanges().back().command;
    EXPECT_EQ(rd.op, 0x28);
    EXPECT_EQ(rd.code, 0x14);
    EXPECT_EQ(rd.qualifier, c.q);
    EXPECT_EQ(rd.length, 16u);
  }
}

TEST_F(LampNvram, LampReadRefusedByTheDeviceReadsNoData) {
  // The device answers the command itself with a condition, so the read must end after that reply,
  // and the 0xEE fill must survive.
  device().AddFault(Fault{FaultKind::kDeviceError, 0x101, 1, {}, {}});
  Bytes back(16, 0xEE);
  BOOL ok = TRUE;
  const QDR_ImgStatus s = sc.Run(ZOP_READ, QDRC_LAMP_STATE, 1, 16, nullptr, back.data(), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(s.dwLastErr, QDRE_HATCH_OPEN);
  EXPECT_EQ(BulkIns(), 1u);  // the reply only
  EXPECT_EQ(back, Bytes(16, 0xEE));
}

// With CmdForFenro on and CmdForFW off the read succeeds without asking the device, so the result
// says nothing about the real lamp. The flags are set after the fixture has connected.
TEST_F(LampNvram, GatedLampReadHandsOutTheCannedRecord) {
  sc.CmdForFenro = TRUE;
  sc.CmdForFW = FALSE;
  Bytes back(16, 0xEE);
  ASSERT_EQ(sc.Run(ZOP_READ, QDRC_LAMP_STATE, 1, 16, nullptr, back.data()).dwLastErr, 0u);
  EXPECT_EQ(back, Words({1, 0, 1, 0}));
  EXPECT_TRUE(NoTraffic());
}

TEST_F(LampNvram, WholeNVRAMWrittenAndReadBack) {
  // The pieces below adjoin without gap or overlap: 1 + 783 = 784, + 3360 = 4144, + 655 = 4799,
  // which is 0x12BF, and one last byte makes 4800.
  const Bytes image = Pattern(kZedNVRAMBytes, 42);
  // In pieces of assorted sizes over both NVRAM codes, to the last address.
  const struct {
    BYTE code;
    WORD address;
    DWORD length;
  } pieces[] = {
      {QDRC_NVRAM_SMALL, 0, 1},  {QDRC_NVRAM_SMALL, 1, 783}, {QDRC_NVRAM, 784, 3360},
      {QDRC_NVRAM, 4144, 655},   {QDRC_NVRAM, 0x12BF, 1},
  };
  DWORD covered = 0;
  for (const auto& p : pieces) {
    SCOPED_TRACE(p.address);
    // Guards the table itself: a piece that left a gap or overlapped would make the comparison of
    // the whole image meaningless.
    ASSERT_EQ(p.address, covered);
    Mark();
    const QDR_ImgStatus s = sc.Run(ZOP_WRITE, p.code, p.address, p.length, image.data() + p.address, nullptr);
    ASSERT_EQ(s.dwLastErr, 0u);
    const auto ex = device().Exchanges();
    // A lower bound, because each busy answer from the firmware would add another poll.
    ASSERT_GE(ex.size(), 2u);  // the write, then the status poll
    EXPECT_EQ(ex[0].command.op, 0x2A);
    // Both NVRAM codes go out as the same wire code, with the start address in the qualifier; they
    // differ only in the limits checked before sending.
    EXPECT_EQ(ex[0].command.code, 0x10);
    EXPECT_EQ(ex[0].command.qualifier, p.address);
    EXPECT_EQ(ex[0].command.length, p.length);
    EXPECT_EQ(ex[1].command.op, 0x12);
    EXPECT_EQ(ex[1].command.code, 0x02);
    covered += p.length;
  }
  ASSERT_EQ(covered, kZedNVRAMBytes);
  // Compared in the device's own memory first, so that a write and a read wrong in the same way
  // cannot cancel out.
  EXPECT_EQ(model().NVRAM(), image);

  // Back in one read of the whole memory, and in the pieces.
  Bytes whole(kZedNVRAMBytes, 0);
  ASSERT_EQ(sc.Run(ZOP_READ, QDRC_NVRAM, 0, kZedNVRAMBytes, nullptr, whole.data()).dwLastErr, 0u);
  EXPECT_EQ(whole, image);
  for (const auto& p : pieces) {
    SCOPED_TRACE(p.address);
    Bytes got(p.length, 0);
    ASSERT_EQ(sc.Run(ZOP_READ, p.code, p.address, p.length, nullptr, got.data()).dwLastErr, 0u);
    EXPECT_EQ(got, Bytes(image.begin() + p.address, image.begin() + p.address + p.length));
  }
}

TEST_F(LampNvram, AddressesBeyondTheMemory) {
  // As long as the largest length in the table, 0x1001, so that every row passes a buffer that
  // covers its request.
  Bytes buf(0x1001, 0);
  const struct {
    const char* what;
    BYTE op, code;
    WORD address;
    DWORD length;
    // Start address and length are each checked before sending, but their sum is left to the
    // device. Address 0x12BF with length 2 passes both checks and then runs one byte past the end,
    // so it is the device that refuses it.
    bool traffic;  // refused by the device rather than before any exchange
  } cases[] = {
      {"write one past the last address", ZOP_WRITE, QDRC_NVRAM, 0x12C0, 1, false},
      {"read one past the last address", ZOP_READ, QDRC_NVRAM, 0x12C0, 1, false},
      {"read far past it", ZOP_READ, QDRC_NVRAM, 0xFFFF, 1, false},
      {"small read past its address limit", ZOP_READ, QDRC_NVRAM_SMALL, 0x1001, 1, false},
      {"small write longer than its limit", ZOP_WRITE, QDRC_NVRAM_SMALL, 0x1000, 0x1001, false},
      {"a range that runs off the end", ZOP_WRITE, QDRC_NVRAM, 0x12BF, 2, true},
      {"a small read that runs off the end", ZOP_READ, QDRC_NVRAM_SMALL, 0x1000, 0x1000, true},
  };
  const Bytes before = model().NVRAM();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mark();
    BOOL ok = TRUE;
    const QDR_ImgStatus s = c.op == ZOP_WRITE ? sc.Run(c.op, c.code, c.address, c.length, buf.data(), nullptr, &ok)
                                              : sc.Run(c.op, c.code, c.address, c.length, nullptr, buf.data(), &ok);
    EXPECT_FALSE(ok);
    // Both kinds of refusal give the caller the same code, since the device's 0x201 is turned into
    // it; only the recorded traffic tells them apart.
    EXPECT_EQ(s.dwLastErr, QDRE_WRONG_CODE);
    if (c.traffic) {
      // The device says no to the command: no data phase, no poll.
      ASSERT_EQ(device().Exchanges().size(), 1u);
      EXPECT_EQ(device().Exchanges()[0].deviceError, 0x201u);
    } else {
      EXPECT_TRUE(NoTraffic());
    }
  }
  // None of the refused writes may have stored even the part that would have fitted.
  EXPECT_EQ(model().NVRAM(), before);
}

// The pauses the NVRAM wait asked for, when the test stands in for the sleep.
std::atomic<uint32_t> g_pauses{0};
// Kept beside the count so that the right number of pauses with a wrong length would still be
// noticed.
std::atomic<uint32_t> g_pausedMs{0};
// Returns at once, so a wait of 200 polls takes almost no time.
void CountPause(DWORD ms) {
  ++g_pauses;
  g_pausedMs += ms;
}

TEST_F(LampNvram, WaitUntilTheFirmwareHasStoredIt) {
  platform::SetTimeScale(0.2);  // a 500-ms pause lasts 100 ms, a bulk write may take 200 ms
  const Bytes data = Pattern(64, 3);
  const struct {
    const char* what;
    BYTE op;
    uint32_t busy;
    // One more than the busy replies, because the wait ends with the poll that finds the firmware
    // idle. Busy twice means three polls and two pauses, at least 1000 ms on the platform clock.
    size_t polls;
  } cases[] = {
      {"write, idle at once", ZOP_WRITE, 0, 1},
      {"write, busy twice", ZOP_WRITE, 2, 3},
      {"read, busy three times", ZOP_READ, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mark();
    model().SetBusyPollsAfterAccess(c.busy);
    // A fresh copy for each row, because a read row overwrites its buffer.
    Bytes buf = data;
    const ULONGLONG t0 = GetTickCount64();
    const QDR_ImgStatus s = c.op == ZOP_WRITE ? sc.Run(c.op, QDRC_NVRAM, 100, 64, buf.data(), nullptr)
                                              : sc.Run(c.op, QDRC_NVRAM, 100, 64, nullptr, buf.data());
    EXPECT_EQ(s.dwLastErr, 0u);
    EXPECT_EQ(s.byFWInfo, 0);
    EXPECT_EQ(StatusPolls(), c.polls);
    // One 500-ms pause after each busy reply, on the platform clock.
    EXPECT_GE(GetTickCount64() - t0, 500u * c.busy);
  }
  model().SetBusyPollsAfterAccess(0);
}

// A pause comes only between two polls, so 200 polls make at most 199 pauses, 99500 ms in all.
// With 199 busy replies the 200th poll finds the firmware idle and the request succeeds; with 200
// that last poll is busy too, and the wait fails without a further pause.
TEST_F(LampNvram, WaitGivesUpAfterTwoHundredPolls) {
  // 200 pauses of 500 ms would be 100 s even scaled: the test counts them instead.
  g_pauses = 0;
  g_pausedMs = 0;
  ZED_SetNVRAMPollSleep(CountPause);
  const Bytes data = Pattern(64, 4);
  const struct {
    const char* what;
    BYTE op;
    uint32_t busy;
    DWORD code;
    uint32_t pauses;
  } cases[] = {
      {"idle at the 200th poll", ZOP_WRITE, 199, 0, 199},
      {"write never confirmed", ZOP_WRITE, 200, QDRE_STATUS_FAILED, 199},
      {"read never confirmed", ZOP_READ, 1000, QDRE_STATUS_FAILED, 199},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mark();
    // Reset in each row, since the expected totals are for one request and not for the whole
    // table.
    g_pauses = 0;
    g_pausedMs = 0;
    model().SetBusyPollsAfterAccess(c.busy);
    Bytes buf = data;
    const QDR_ImgStatus s = c.op == ZOP_WRITE ? sc.Run(c.op, QDRC_NVRAM, 200, 64, buf.data(), nullptr)
                                              : sc.Run(c.op, QDRC_NVRAM, 200, 64, nullptr, buf.data());
    // The transfer itself went through in every row; the failure code stands only for a firmware
    // that never reported idle.
    EXPECT_EQ(s.dwLastErr, c.code);
    EXPECT_EQ(StatusPolls(), 200u);
    EXPECT_EQ(g_pauses.load(), c.pauses);
    EXPECT_EQ(g_pausedMs.load(), 500u * c.pauses);
  }
  ZED_SetNVRAMPollSleep(nullptr);
  model().SetBusyPollsAfterAccess(0);
}

TEST_F(LampNvram, StatusPollThatFailsEndsTheWait) {
  const Bytes data(8, 1);
  // The poll's replies never come: the read times out at the transport.
  device().AddFault(Fault{FaultKind::kNoReply, 0, 0, 0x12, 0x02});
  Bytes back(8, 0);
  BOOL ok = TRUE;
  QDR_ImgStatus s;
  {
    // Shortens the reply wait so that the silent poll fails soon. The pause further down is taken
    // inside the same block and asks for the limit in force there.
    const dctest::ShortReplyWait wait;
    s = sc.Run(ZOP_READ, QDRC_NVRAM, 8, 8, nullptr, back.data(), &ok);
    // The fault would otherwise silence later status requests too, among them the inquiry that
    // shows the link has recovered.
    device().ClearFaults();
    Sleep(ZED_BulkInTimeout());  // the silent link is tried again from one reply wait on
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(s.dwLastErr, QDRE_TRANSPORT);
  // The link is brought back in step before anything else is sent.
  EXPECT_EQ(sc.Run(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0, nullptr, nullptr).dwLastErr, 0u);
  // The device answers the poll with a code of its own, after one busy poll and its pause.
  Mark();
  g_pauses = 0;
  ZED_SetNVRAMPollSleep(CountPause);
  model().SetBusyPollsAfterAccess(1);
  // The last field lets one poll pass before the fault applies. The first poll is answered busy
  // and followed by a pause, the second gets 0x101, and the wait ends there with QDRE_HATCH_OPEN:
  // two polls, one pause.
  device().AddFault(Fault{FaultKind::kDeviceError, 0x101, 1, 0x12, 0x02, 1});
  s = sc.Run(ZOP_WRITE, QDRC_NVRAM, 8, 8, data.data(), nullptr, &ok);
  // Taken out before the checks, so the pauses of later requests are real again.
  ZED_SetNVRAMPollSleep(nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(s.dwLastErr, QDRE_HATCH_OPEN);
  EXPECT_EQ(StatusPolls(), 2u);
  EXPECT_EQ(g_pauses.load(), 1u);
  model().SetBusyPollsAfterAccess(0);
}

TEST_F(LampNvram, NVRAMKeptInAFile) {
  const char* tmp = std::getenv("FENRO_TEST_TMP");
  std::string dir = tmp != nullptr ? tmp : "/tmp";
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  // The process number keeps test runs going on at the same time from sharing one file.
  const std::string path = dir + "/nvram-" + std::to_string(getpid()) + ".bin";
  // Removes what an earlier run with the same process number may have left, so the memory does not
  // start from old content.
  unlink(path.c_str());
  ASSERT_TRUE(model().UseFile(path));
  const Bytes data = Pattern(3360, 9);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_NVRAM, 784, 3360, data.data(), nullptr).dwLastErr, 0u);

  // Another device started from the file has the same memory.
  fenro::sim::LampNvram other;
  // The first model still has the file attached, so what is read here must have been written out
  // by the transfer and not only when a model is closed.
  ASSERT_TRUE(other.UseFile(path));
  const Bytes mem = other.NVRAM();
  ASSERT_EQ(mem.size(), kZedNVRAMBytes);
  EXPECT_EQ(Bytes(mem.begin() + 784, mem.begin() + 784 + 3360), data);
  // The part outside the written range has to match as well, not just the 3360 bytes from address
  // 784.
  EXPECT_EQ(mem, model().NVRAM());

  // A link is never followed.
  const std::string link = path + ".link";
  unlink(link.c_str());
  // The link points to the valid file that was accepted above, so the refusal can only be due to
  // its being a link.
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(other.UseFile(link));
  unlink(link.c_str());
  unlink(path.c_str());
}

// All ten sets are written before the first is read back. If two qualifiers shared one place, the
// later write would have replaced the earlier set and the second loop would find it.
TEST_F(LampNvram, CalibrationParametersPerResolution) {
  const WORD qualifiers[] = {0x11, 0x12, 0x21, 0x22, 0x31, 0x32, 0x41, 0x42, 0x51, 0x52};
  for (WORD q : qualifiers) {
    SCOPED_TRACE(q);
    Mark();
    // The qualifier also seeds the pattern, which ties the content to its resolution and lets the
    // second loop rebuild it.
    const Bytes rec = Pattern(80, q);
    ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_CALIB_PARAM, q, 80, rec.data(), nullptr).dwLastErr, 0u);
    const auto cmd = device().Exchanges().back().command;
    EXPECT_EQ(cmd.op, 0x2A);
    EXPECT_EQ(cmd.code, 0x0F);
    EXPECT_EQ(cmd.qualifier, q);
    EXPECT_EQ(cmd.length, 80u);
    EXPECT_EQ(model().CalibParam(q), rec);
  }
  // Each set comes back as it was written, not another resolution's.
  for (WORD q : qualifiers) {
    SCOPED_TRACE(q);
    Bytes back(80, 0);
    ASSERT_EQ(sc.Run(ZOP_READ, QDRC_CALIB_PARAM, q, 80, nullptr, back.data()).dwLastErr, 0u);
    EXPECT_EQ(back, Pattern(80, q));
  }
}

TEST_F(LampNvram, CalibrationImagesUseTheirWireCodes) {
  const struct {
    BYTE code;
    // The code the device must see, which differs from the one the caller passes in. The odd
    // lengths show that the images have no fixed record size.
    BYTE wire;
    WORD q;
    DWORD length;
  } cases[] = {
      {QDRC_CALIB_IMG_LINE_GAIN, 0x1F, 0x11, 100},  {QDRC_CALIB_IMG_LINE_OFFSET, 0x20, 0x22, 7},
      {QDRC_CALIB_IMG_PIXEL_GAIN, 0x21, 0x31, 5100}, {QDRC_CALIB_IMG_PIXEL_OFFSET, 0x22, 0x42, 64},
      {QDRC_CALIB_IMG_PWM, 0x23, 0x51, 300},         {QDRC_CALIB_IMG_PWM_2ND, 0x24, 0x12, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    Mark();
    // Eight spare bytes behind the image catch a read that stores more than was asked for.
    Bytes got(c.length + 8, 0xEE);
    const QDR_ImgStatus s = sc.Run(ZOP_READ, c.code, c.q, c.length, nullptr, got.data());
    ASSERT_EQ(s.dwLastErr, 0u);
    EXPECT_EQ(s.hDevice, reinterpret_cast<uintptr_t>(handle));
    const auto ex = device().Exchanges();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].command.op, 0x28);
    EXPECT_EQ(ex[0].command.code, c.wire);
    EXPECT_EQ(ex[0].command.qualifier, c.q);
    EXPECT_EQ(ex[0].command.length, c.length);
    // The expected byte depends on wire code, qualifier and position, so data of another image or
    // resolution would not match. ASSERT stops at the first wrong byte instead of reporting
    // thousands.
    for (DWORD i = 0; i < c.length; ++i)
      ASSERT_EQ(got[i], fenro::sim::CalibImageByte(c.wire, c.q, i)) << "byte " << i;
    EXPECT_EQ(Bytes(got.begin() + c.length, got.end()), Bytes(8, 0xEE));
  }
}

TEST_F(LampNvram, ZeroLengthCalibrationImageIsDecidedByTheCommand) {
  // No data phase: the device's answer to the command is the result.
  Bytes none(1, 0xEE);
  ASSERT_EQ(sc.Run(ZOP_READ, QDRC_CALIB_IMG_PWM, 0x31, 0, nullptr, none.data()).dwLastErr, 0u);
  // The one bulk read is the reply to the command; a second would mean that a data phase was tried
  // for no bytes.
  EXPECT_EQ(BulkIns(), 1u);
  EXPECT_EQ(none[0], 0xEE);
  Mark();
  // Shows that the reply is really examined: with no data to fail on, the device's refusal is the
  // only source of the error.
  device().AddFault(Fault{FaultKind::kDeviceError, 0x10A, 1, {}, {}});
  EXPECT_EQ(sc.Run(ZOP_READ, QDRC_CALIB_IMG_PWM, 0x31, 0, nullptr, none.data()).dwLastErr, QDRE_CALIBRATION);
}

TEST_F(LampNvram, SideEdgeAndDeceleration) {
  const Bytes edge = Pattern(16, 77);
  QDR_ImgStatus s = sc.Run(ZOP_WRITE, QDRC_DIAGNOSIS_MODE, 1, 16, edge.data(), nullptr);
  ASSERT_EQ(s.dwLastErr, 0u);
  EXPECT_EQ(s.hDevice, reinterpret_cast<uintptr_t>(handle));
  EXPECT_EQ(device().Exchanges().back().command.code, 0x22);
  EXPECT_EQ(device().Exchanges().back().command.qualifier, 1);
  EXPECT_EQ(model().SideEdge(), edge);
  Bytes back(16, 0);
  ASSERT_EQ(sc.Run(ZOP_READ, QDRC_DIAGNOSIS_MODE, 1, 16, nullptr, back.data()).dwLastErr, 0u);
  EXPECT_EQ(back, edge);

  Mark();
  Bytes rate(16, 0);
  // The deceleration rate is accepted in both directions but never sent: each call succeeds and
  // the device sees nothing. The values are written as WORD because a braced list in a range loop
  // needs one element type.
  for (WORD q : {WORD{0x11}, WORD{0x52}}) {
    EXPECT_EQ(sc.Run(ZOP_WRITE, QDRC_DECELERATE, q, 16, rate.data(), nullptr).dwLastErr, 0u);
    EXPECT_EQ(sc.Run(ZOP_READ, QDRC_DECELERATE, q, 16, nullptr, rate.data()).dwLastErr, 0u);
  }
  EXPECT_TRUE(NoTraffic());
}

// The rows include lengths just one byte short, 15 for a record of 16 and 79 for one of 80, as
// well as an empty buffer for the timer. The buffer behind them is larger than any of these
// records, so only the stated length can cause the refusal.
TEST_F(LampNvram, BufferShorterThanItsRecordIsRefusedBeforeAnyTraffic) {
  Bytes buf(100, 0);
  ExpectRefusedBeforeAnyTraffic(buf, {
      {"lamp write", ZOP_WRITE, QDRC_LAMP_STATE, 1, 15},
      {"lamp read", ZOP_READ, QDRC_LAMP_STATE, 1, 4},
      {"timer read", ZOP_READ, QDRC_LAMP_STATE, 2, 0},
      {"calibration read", ZOP_READ, QDRC_CALIB_PARAM, 0x41, 79},
      {"side edge write", ZOP_WRITE, QDRC_DIAGNOSIS_MODE, 1, 8},
  });
}

TEST_F(LampNvram, FailedPhasesAreReported) {
  const struct {
    const char* what;
    BYTE op, code;
    WORD q;
    DWORD length;
    // The trailing 1 in three of the rows lets the first matching transfer pass, so that the fault
    // hits the data and not the command or the reply before it. The rows without it fail at the
    // reply.
    Fault fault;
    DWORD expect;
  } cases[] = {
      {"lamp write, hatch open", ZOP_WRITE, QDRC_LAMP_STATE, 1, 16, Fault{FaultKind::kDeviceError, 0x101, 1, {}, {}},
       QDRE_HATCH_OPEN},
      {"timer read, data lost", ZOP_READ, QDRC_LAMP_STATE, 2, 16, Fault{FaultKind::kReadError, 31, 1, {}, {}, 1},
       QDRE_TRANSPORT},
      {"calibration write, data cut", ZOP_WRITE, QDRC_CALIB_PARAM, 0x21, 80,
       Fault{FaultKind::kShortWrite, 4, 1, {}, {}, 1}, QDRE_TRANSPORT},
      {"NVRAM write, data cut", ZOP_WRITE, QDRC_NVRAM, 0, 32, Fault{FaultKind::kShortWrite, 4, 1, {}, {}, 1},
       QDRE_TRANSPORT},
      {"side edge read, short reply", ZOP_READ, QDRC_DIAGNOSIS_MODE, 1, 16,
       Fault{FaultKind::kShortReply, 10, 1, {}, {}}, QDRE_TRANSPORT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A link whose exchange broke may be out of step: each case gets a fresh one.
    ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER, 0, 0, nullptr, nullptr).dwLastErr, 0u);
    // Closed only after terminate has made the object forget it. The object does not own this
    // handle, so closing it is the test's job.
    CloseHandle(handle);
    handle = CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 4, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_INITIALIZEDRIVER, 0, 0, nullptr, nullptr).dwLastErr, 0u);
    // A copy is lent, so the fixture's own handle keeps its value whatever the request does with
    // the variable.
    HANDLE lent = handle;
    ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &lent, nullptr).dwLastErr, 0u);
    // Placed after the reconnect, so the poll count below covers only the request that fails.
    Mark();
    device().AddFault(c.fault);
    Bytes buf(c.length, 3);
    BOOL ok = TRUE;
    const QDR_ImgStatus s = c.op == ZOP_WRITE ? sc.Run(c.op, c.code, c.q, c.length, buf.data(), nullptr, &ok)
                                              : sc.Run(c.op, c.code, c.q, c.length, nullptr, buf.data(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.dwLastErr, c.expect);
    EXPECT_EQ(StatusPolls(), 0u);  // no NVRAM wait after a failed transfer
  }
}

}  // namespace
