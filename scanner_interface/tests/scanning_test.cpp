// Start, read, stop and the lamp, against a recorder standing in for device control: the
// requests each method makes, in order, and how it reports each failure.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "scanner_interface/tests/scan_session_support.h"

namespace {

using scantest::Answer;
using scantest::Params;
using scantest::Sent;

// Fixture for the tests below. The base supplies the scanner, its session, error_, the recorded
// requests in sent_ and answer_, the function that decides the reply to each request.
class Scanning : public scantest::ScanSession {
 protected:
  // Initializes the scanner and then sets the parameters, and the tests that index or count sent_
  // rely on both having succeeded. The default is mode 1 with 8 bits per channel at 300 by 300.
  void Prepare(SCANNER_PARAMETERS p = Params(1, 8, 300, 300)) {
    ASSERT_EQ(scanner_->InitializeScanner(session_, &error_), S_OK);
    ASSERT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), S_OK);
    // Drops what the preparation itself sent, so that an index such as sent_[3] counts from the
    // method under test.
    sent_.clear();
  }
  // Reduces the record to its codes in sending order, so a whole sequence can be compared in one
  // expectation. Qualifiers and data are checked separately.
  std::vector<BYTE> Codes() const {
    std::vector<BYTE> out;
    for (const Sent& s : sent_) out.push_back(s.dtc);
    return out;
  }
};

TEST_F(Scanning, StartSendsPickStatusBlockGammaAndStart) {
  Prepare();
  ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK);
  EXPECT_EQ(error_, 0u);
  // The status is asked twice after the pick, which puts the parameter block at index 3 and the
  // gamma table at index 4.
  const std::vector<BYTE> expected = {QDRC_PICK_MEDIA, QDRC_DEVICE_STATUS, QDRC_DEVICE_STATUS, QDRC_SCAN_PARAM,
                                      QDRC_GAMMA_TABLE, QDRC_START_SCAN};
  EXPECT_EQ(Codes(), expected);
  const Sent& block = sent_[3];
  EXPECT_EQ(block.op, ZOP_WRITE);
  EXPECT_EQ(block.dtq, QDRD_SCPARAM_WIA);
  ASSERT_EQ(block.data.size(), 184u);
  // The bytes sent must equal the object's own block as it stands after the start, so changes the
  // start makes to the block are covered too.
  EXPECT_EQ(std::memcmp(block.data.data(), &scanner_->ScParam(), 184), 0);
  const Sent& gamma = sent_[4];
  EXPECT_EQ(gamma.dtq, 0x11);
  // 768 bytes are three runs of 256 one-byte entries. Index 512 + 128 is therefore entry 128 of
  // the third run.
  ASSERT_EQ(gamma.data.size(), 768u);
  EXPECT_EQ(gamma.data[11], 25);
  EXPECT_EQ(gamma.data[512 + 128], 222);
  // The table went once: the next start sends none.
  EXPECT_EQ(scanner_->GammaTable(), nullptr);
  // Without this the table of the first start would still be found by the search below.
  sent_.clear();
  ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK);
  EXPECT_TRUE(SentOf(QDRC_GAMMA_TABLE).empty());
}

TEST_F(Scanning, EmptyFeederEndsAfterTheStatusWithoutTheBlock) {
  Prepare();
  // The status request itself succeeds here. It is the sensor byte of zero in the reply that makes
  // the start give up, not a device error code.
  answer_ = [](const Sent& s, size_t) {
    Answer a;
    if (s.dtc == QDRC_DEVICE_STATUS) a.bySensorStatus = 0x00;
    return a;
  };
  EXPECT_EQ(scanner_->StartScan(session_, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_ADF_EMPTY));
  const std::vector<BYTE> expected = {QDRC_PICK_MEDIA, QDRC_DEVICE_STATUS};
  EXPECT_EQ(Codes(), expected);
  // The table was never sent, so it must still be held for a later start.
  EXPECT_NE(scanner_->GammaTable(), nullptr);
}

TEST_F(Scanning, EachFailedStepOfStartReportsItsMappedCode) {
  // One failing request and what the start must make of it. The device's code goes in as qdr and
  // the interface's code comes out as serr.
  struct Case {
    BYTE failing;
    int occurrence;  // which request of that code fails
    DWORD qdr;
    DWORD serr;
    // Requests recorded in total, the failing one included, since nothing may follow it. The block
    // is fourth, after the pick and two statuses, so its failure gives 4.
    size_t requests;
  };
  // The same request can fail for different reasons: a pick reports an empty feeder for 0x1018 and
  // a jam for 0x1013. Different device codes may also share one result, as 0x1010 and 0x1007 do.
  const Case cases[] = {
      {QDRC_PICK_MEDIA, 0, 0x1018, SERR_ADF_EMPTY, 1},
      {QDRC_PICK_MEDIA, 0, 0x1013, SERR_ADF_JAMMED, 1},
      {QDRC_DEVICE_STATUS, 0, 0x1012, SERR_ADF_HATCH_OPEN, 2},
      {QDRC_SCAN_PARAM, 0, 0x1010, SERR_SCANNER_COMMUNICATION_FAILED, 4},
      {QDRC_GAMMA_TABLE, 0, 0x1007, SERR_SCANNER_COMMUNICATION_FAILED, 5},
      {QDRC_START_SCAN, 0, 0x1014, SERR_ADF_PICK_FAILED, 6},
      {QDRC_START_SCAN, 0, 0x1016, SERR_ADF_DUPLEX_PAGE_TOO_LONG, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << int(c.failing) << " qdr 0x" << std::hex << c.qdr);
    // Each round prepares anew, so a gamma table is there to send even when an earlier round got
    // past it. Without one, a failed start request would be the fifth request and not the sixth.
    Prepare();
    int seen = 0;
    // seen advances just for requests with the failing code, because the comparison before it
    // short-circuits. With occurrence 0 the first such request fails and later ones succeed.
    answer_ = [&](const Sent& s, size_t) {
      Answer a;
      if (s.dtc == c.failing && seen++ == c.occurrence) a.dwLastErr = c.qdr;
      return a;
    };
    EXPECT_EQ(scanner_->StartScan(session_, &error_), E_FAIL);
    EXPECT_EQ(error_, c.serr);
    EXPECT_EQ(sent_.size(), c.requests);
    // The function refers to seen and c of this round, so it must be gone before the next round
    // prepares and sends again.
    answer_ = nullptr;
  }
}

TEST_F(Scanning, AGammaTableWhoseSendFailedIsKeptForTheNextStart) {
  Prepare();
  // Fails the table's request alone; the pick, both statuses and the block before it go through.
  answer_ = [](const Sent& s, size_t) {
    Answer a;
    if (s.dtc == QDRC_GAMMA_TABLE) a.dwLastErr = 0x1007;
    return a;
  };
  EXPECT_EQ(scanner_->StartScan(session_, &error_), E_FAIL);
  // The size still reads 768, so the table was not given up with the failed request.
  EXPECT_EQ(scanner_->GammaSize(), 768u);
  answer_ = nullptr;
  sent_.clear();
  ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK);
  EXPECT_EQ(SentOf(QDRC_GAMMA_TABLE).size(), 1u);
  EXPECT_EQ(scanner_->GammaTable(), nullptr);
}

TEST_F(Scanning, ApplicationTableGoesOutAsEachChannelsHighBytes) {
  Prepare();
  // Each channel holds 65536 two-byte entries, low byte first, which makes 131072 bytes.
  std::vector<BYTE> ch[3];
  for (int k = 0; k < 3; ++k) {
    ch[k].resize(131072);
    for (size_t i = 0; i < 65536; ++i) {
      // Slope and offset differ per channel, so swapped channels would show. For k = 1 and i = 257
      // the value is 257 * 14 + 1000 = 4598, or 0x11F6: low byte 0xF6, high byte 0x11.
      const WORD v = static_cast<WORD>((i * (k + 1) * 7 + k * 1000) & 0xFFFF);
      ch[k][2 * i] = static_cast<BYTE>(v & 0xFF);
      ch[k][2 * i + 1] = static_cast<BYTE>(v >> 8);
    }
  }
  ASSERT_EQ(scanner_->SetGammaTable(session_, 131072, ch[0].data(), ch[1].data(), ch[2].data(), &error_), S_OK);
  ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK);
  const std::vector<Sent> gamma = SentOf(QDRC_GAMMA_TABLE);
  ASSERT_EQ(gamma.size(), 1u);
  EXPECT_EQ(gamma[0].dtq, QDRD_16x8_GAMMA_RGB);
  // One byte is left of each entry, so three channels of 65536 entries make 196608 bytes, one
  // channel after the other.
  ASSERT_EQ(gamma[0].data.size(), 196608u);
  // A step of 257 visits 256 entries per channel and ends exactly on the last one, 255 * 257 =
  // 65535. Channel 1, entry 257 lies at offset 65793 and must be 0x11.
  for (int k = 0; k < 3; ++k)
    for (size_t i = 0; i < 65536; i += 257)
      ASSERT_EQ(gamma[0].data[k * 65536 + i], ch[k][2 * i + 1]) << "channel " << k << " entry " << i;
}

TEST_F(Scanning, SixteenBitScansPrepareTheWideTable) {
  // Colour and grey are expected to give the same qualifier and length; what names the row in a
  // failure message.
  struct Case {
    const char* what;
    SCANNER_PARAMETERS p;
    WORD dtq;
    DWORD length;
  };
  const Case cases[] = {
      {"48-bit colour", Params(1, 16, 300, 300), 0x17, 65536},
      {"16-bit grey", Params(2, 16, 300, 300), 0x17, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Prepare(c.p);
    const BYTE* curve = scanner_->GammaTable();
    ASSERT_NE(curve, nullptr);
    // Copied before the start, because a start that sends the table lets go of it and the pointer
    // may not be used afterwards. The first 256 bytes are the red curve.
    const std::vector<BYTE> red(curve, curve + 256);
    ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK);
    const std::vector<Sent> gamma = SentOf(QDRC_GAMMA_TABLE);
    ASSERT_EQ(gamma.size(), 1u);
    EXPECT_EQ(gamma[0].dtq, c.dtq);
    EXPECT_EQ(gamma[0].length, c.length);
    // From the red curve: entry e holds curve[e >> 8] << 8.
    ASSERT_EQ(gamma[0].data.size(), c.length);
    // 65536 bytes hold 32768 entries, so e >> 8 runs from 0 to 127. Entry 970, for example, must
    // be red[3] << 8.
    for (size_t e = 0; e < c.length / 2; e += 97) {
      // Puts the two bytes together low byte first; the shift binds tighter than the bitwise or.
      const WORD v = static_cast<WORD>(gamma[0].data[2 * e] | gamma[0].data[2 * e + 1] << 8);
      ASSERT_EQ(v, red[e >> 8] << 8) << e;
    }
  }
}

TEST_F(Scanning, JpegLevelIsSentWithCompression) {
  struct Case {
    LONG set;      // the block's level before the start
    BYTE sent;     // the level byte that goes out
    LONG inBlock;  // the level of the block that goes out
  };
  // A level as the block holds it (its low byte goes out); none chosen: the default level.
  for (const Case c : {Case{0x107, 7, 0x107}, Case{0, 3, 3}}) {
    SCOPED_TRACE(c.set);
    Prepare();
    // Compression and level are written straight into the block after the preparation, so the
    // start finds exactly these values.
    scanner_->Block().Compression = 3;
    scanner_->Block().SupportedCompressionType = c.set;
    ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK);
    const std::vector<Sent> level = SentOf(QDRC_Q_TABLE);
    ASSERT_EQ(level.size(), 1u);
    ASSERT_EQ(level[0].data.size(), 1u);
    // Of 0x107 the low byte 7 goes out while the block keeps the whole value. A level of 0 becomes
    // 3 in both places.
    EXPECT_EQ(level[0].data[0], c.sent);
    // The extra request must come before the start request, which stays the last one.
    EXPECT_EQ(sent_.back().dtc, QDRC_START_SCAN);
    const std::vector<Sent> block = SentOf(QDRC_SCAN_PARAM);
    QDR_ScParam_WIA sentBlock;
    ASSERT_EQ(block.size(), 1u);
    ASSERT_EQ(block[0].data.size(), sizeof sentBlock);
    // The recorded data is a plain byte vector, so it is copied into a real structure before a
    // field is read.
    std::memcpy(&sentBlock, block[0].data.data(), sizeof sentBlock);
    EXPECT_EQ(sentBlock.SupportedCompressionType, c.inBlock);
  }

  // JPEG for line art is refused before a sheet is picked.
  Prepare(Params(4, 1, 300, 300));
  scanner_->Block().Compression = 3;
  EXPECT_EQ(scanner_->StartScan(session_, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_PARAMETER));
  EXPECT_TRUE(sent_.empty());
}

TEST_F(Scanning, ColourDropoutBitFollowsTheFlagAtStart) {
  Prepare();
  // Set after the preparation, so the start itself has to carry the flag into the block. The first
  // byte then gains bit 0x40: 0x07 becomes 0x47, and clearing the flag takes it out again.
  scanner_->SetColorDropout(1);
  ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK);
  EXPECT_EQ(SentOf(QDRC_SCAN_PARAM)[0].data[0], 0x47);
  scanner_->SetColorDropout(0);
  sent_.clear();
  ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK);
  EXPECT_EQ(SentOf(QDRC_SCAN_PARAM)[0].data[0], 0x07);
}

TEST_F(Scanning, ReadsAskWithTheQualifierOfTheDepth) {
  struct Case {
    SCANNER_PARAMETERS p;
    WORD dtq;
  };
  // The bits per channel decide, not the mode: 1 and 8 bits share one qualifier, and 16 bits use
  // the other in grey and in colour.
  const Case cases[] = {{Params(4, 1, 300, 300), QDRD_8BITS_IMAGE_N_STATUS},
                        {Params(2, 8, 300, 300), QDRD_8BITS_IMAGE_N_STATUS},
                        {Params(1, 8, 300, 300), QDRD_8BITS_IMAGE_N_STATUS},
                        {Params(2, 16, 300, 300), QDRD_16BITS_IMAGE_N_STATUS},
                        {Params(1, 16, 300, 300), QDRD_16BITS_IMAGE_N_STATUS}};
  for (const Case& c : cases) {
    // Mode and depth in one number: mode 1 with 16 bits traces as 116.
    SCOPED_TRACE(c.p.dwScanMode * 100 + c.p.byBitsPerChannel);
    Prepare(c.p);
    std::vector<BYTE> buf(1000, 0);
    DWORD got = 0;
    // Both read methods are called once, and each must make a single request for the full 1000
    // bytes with the same qualifier.
    ASSERT_EQ(scanner_->ReadScan(session_, buf.data(), 1000, &error_), S_OK);
    ASSERT_EQ(scanner_->ReadScanEx(session_, buf.data(), 1000, &got, &error_), S_OK);
    ASSERT_EQ(sent_.size(), 2u);
    for (const Sent& s : sent_) {
      EXPECT_EQ(s.op, ZOP_READ);
      EXPECT_EQ(s.dtc, QDRC_BLOCK_IMAGE);
      EXPECT_EQ(s.dtq, c.dtq);
      EXPECT_EQ(s.length, 1000u);
    }
  }
}

TEST_F(Scanning, ADepthWithoutAReaderIsRefusedWithoutARequest) {
  Prepare();
  for (LONG bits : {0, 2, 12, 25, 32, 49}) {
    SCOPED_TRACE(bits);
    // The depth is set in the block directly, not through the parameters. Values next to usable
    // ones are included, such as 49 beside 48.
    scanner_->Block().PixelBits = bits;
    std::vector<BYTE> buf(64, 0);
    // Starts away from zero, so the check below shows that a refused call still writes the count.
    DWORD got = 77;
    EXPECT_EQ(scanner_->ReadScan(session_, buf.data(), 64, &error_), E_FAIL);
    EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_PARAMETER));
    EXPECT_EQ(scanner_->ReadScanEx(session_, buf.data(), 64, &got, &error_), E_FAIL);
    EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_PARAMETER));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(sent_.empty());
  }
}

TEST_F(Scanning, CardModeReadsTakeTheCardBranch) {
  Prepare();
  // Bit 0x80 selects the card branch; the or keeps the other feeder bits as prepared.
  scanner_->Block().ADF |= 0x80;
  std::vector<BYTE> buf(32, 0);
  DWORD got = 5;
  // The card branch asks for the whole page at once; an empty one ends at once.
  EXPECT_EQ(scanner_->ReadScanEx(session_, buf.data(), 32, &got, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
  EXPECT_EQ(got, 0u);
  // The length asked for is bytes per line times lines, not the 32 bytes of the caller's buffer.
  ASSERT_EQ(SentOf(QDRC_BLOCK_IMAGE).size(), 1u);
  EXPECT_EQ(SentOf(QDRC_BLOCK_IMAGE)[0].length,
            static_cast<DWORD>(scanner_->ScParam().WidthBytes) * static_cast<DWORD>(scanner_->ScParam().Lines));
  sent_.clear();
  // With compression the card bit does not count: the block reader serves the call.
  scanner_->Block().Compression = 3;
  // The same empty reply that ended the page in the card branch is a success here.
  EXPECT_EQ(scanner_->ReadScanEx(session_, buf.data(), 32, &got, &error_), S_OK);
  EXPECT_EQ(SentOf(QDRC_BLOCK_IMAGE).size(), 1u);
}

TEST_F(Scanning, ReadScanFailureMapsItsOwnStatus) {
  Prepare();
  answer_ = [](const Sent&, size_t) {
    Answer a;
    a.dwLastErr = 0x1005;
    return a;
  };
  std::vector<BYTE> buf(16, 0);
  EXPECT_EQ(scanner_->ReadScan(session_, buf.data(), 16, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
  // The object's own status record is not the read's.
  EXPECT_EQ(scanner_->ImgStatus().dwLastErr, 0u);
  // The buffer was zero before the call, so a failed read has written to it. A caller cannot
  // expect its old contents to survive.
  EXPECT_EQ(buf[0], 0xFF);
}

TEST_F(Scanning, CancelHoldsUntilStopAborts) {
  Prepare();
  scanner_->SetCancel(1);
  scanner_->SetPause(1);
  EXPECT_EQ(scanner_->StartScan(session_, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_CANCEL_PRESSED));
  // Filled with a value of its own, so that any write during the cancelled read would show.
  std::vector<BYTE> buf(8, 0x11);
  DWORD got = 99;
  // Unlike the start, a cancelled read returns S_OK. The cancel shows in error_ and in a count of
  // zero, so a caller has to look at those as well.
  EXPECT_EQ(scanner_->ReadScanEx(session_, buf.data(), 8, &got, &error_), S_OK);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_CANCEL_PRESSED));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(buf[0], 0x11);
  EXPECT_TRUE(sent_.empty());

  ASSERT_EQ(scanner_->StopScan(session_, &error_), S_OK);
  // With pause and cancel both set, one stop makes three requests in this order and then clears
  // both flags.
  const std::vector<BYTE> expected = {QDRC_PAUSE_SCAN, QDRC_STOP_SCAN, QDRC_ABORT_SCAN};
  EXPECT_EQ(Codes(), expected);
  EXPECT_EQ(scanner_->Cancel(), 0u);
  EXPECT_EQ(scanner_->Pause(), 0u);
  sent_.clear();
  ASSERT_EQ(scanner_->StopScan(session_, &error_), S_OK);
  // With the flags cleared by the first stop, a second one sends the stop request alone.
  EXPECT_EQ(Codes(), std::vector<BYTE>{QDRC_STOP_SCAN});
}

TEST_F(Scanning, StopReportsTheLastRequestsCode) {
  Prepare();
  // A failed stop followed by a good abort: the abort's result stands.
  scanner_->SetCancel(1);
  answer_ = [](const Sent& s, size_t) {
    Answer a;
    if (s.dtc == QDRC_STOP_SCAN) a.dwLastErr = 0x1010;
    return a;
  };
  // The abort comes after the stop, so its success hides the 0x1010 of the stop request.
  EXPECT_EQ(scanner_->StopScan(session_, &error_), S_OK);
  answer_ = [](const Sent& s, size_t) {
    Answer a;
    if (s.dtc == QDRC_STOP_SCAN) a.dwLastErr = 0x1013;
    return a;
  };
  // The first call cleared the cancel flag, so no abort follows this time. The stop request is the
  // last one and its 0x1013 is reported as a jam.
  EXPECT_EQ(scanner_->StopScan(session_, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_ADF_JAMMED));
}

TEST_F(Scanning, LampStateReadAndSwitched) {
  struct Case {
    std::vector<DWORD> reply;
    BYTE on;
  };
  // The first and the third value decide: either one being set means on. The second and fourth are
  // ignored, as the last row shows.
  const Case cases[] = {{{0, 0, 0, 0}, 0}, {{1, 0, 0, 0}, 1}, {{0, 0, 1, 0}, 1}, {{0, 1, 0, 1}, 0}};
  for (const Case& c : cases) {
    answer_ = [&](const Sent&, size_t) {
      Answer a;
      a.data.resize(16);
      std::memcpy(a.data.data(), c.reply.data(), 16);
      return a;
    };
    // Neither 0 nor 1, so an answer the method failed to write cannot pass for a real one.
    BYTE on = 0xEE;
    ASSERT_EQ(scanner_->GetLampStatus(session_, &on, &error_), S_OK);
    EXPECT_EQ(on, c.on);
  }
  answer_ = [](const Sent&, size_t) {
    Answer a;
    a.dwLastErr = 0x1010;
    return a;
  };
  BYTE on = 0xEE;
  EXPECT_EQ(scanner_->GetLampStatus(session_, &on, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_SCANNER_COMMUNICATION_FAILED));
  // A failed request still writes the result, as off, over the 0xEE.
  EXPECT_EQ(on, 0);
  EXPECT_EQ(scanner_->LampOn(session_, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_SCANNER_COMMUNICATION_FAILED));
  EXPECT_EQ(scanner_->GetLampStatus(session_, nullptr, &error_), E_POINTER);

  answer_ = nullptr;
  sent_.clear();
  ASSERT_EQ(scanner_->LampOn(session_, &error_), S_OK);
  ASSERT_EQ(scanner_->LampOff(session_, &error_), S_OK);
  ASSERT_EQ(sent_.size(), 2u);
  const DWORD ones[4] = {1, 1, 1, 1}, zeros[4] = {0, 0, 0, 0};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sent_[i].op, ZOP_WRITE);
    EXPECT_EQ(sent_[i].dtc, QDRC_LAMP_STATE);
    // Switching off uses the same qualifier as switching on. The two requests differ in their data
    // alone, four ones against four zeros.
    EXPECT_EQ(sent_[i].dtq, QDRD_LAMP_TURN_ON);
    ASSERT_EQ(sent_[i].data.size(), 16u);
  }
  EXPECT_EQ(std::memcmp(sent_[0].data.data(), ones, 16), 0);
  EXPECT_EQ(std::memcmp(sent_[1].data.data(), zeros, 16), 0);
}

TEST_F(Scanning, ResetOnlyChecksTheSession) {
  EXPECT_EQ(scanner_->ResetScanner(session_, &error_), S_OK);
  // One past the open session's handle is a handle that names no session.
  EXPECT_EQ(scanner_->ResetScanner(session_ + 1, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_SESSION));
  EXPECT_EQ(scanner_->ResetScanner(session_, nullptr), E_POINTER);
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
