// Buttons read from the status byte, application events that cancel or pause, driver events
// and their requests; against scripted requests and against the simulated scanner.
#include <gtest/gtest.h>

#include "logging/log_attr.h"
#include "scanner_interface/tests/locked_session.h"

namespace {

using locktest::Contains;
using locktest::Reply;
using locktest::Sent;

// Matches a piece of text anywhere in a line, so the text before or after it in the line does not
// matter. A longer name also matches its prefix: "scanif::GetButtonState" is found in a line that
// names scanif::GetButtonStateEx. An empty list gives false.
bool AnyContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The whole request the button reads are expected to send. Comparing sent_ with a vector holding
// just this one proves both its fields and that nothing else went out.
const Sent kStatusInquiry{ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0, {}};

// The tests start with the lock already held by session_. They script the answer with ReplyAll or
// reply_, call the interface, then compare sent_ and the log lines written since Mark.
class Buttons : public locktest::LockedSession {};

TEST_F(Buttons, CountIsSixWithoutAsking) {
  WORD count = 0;
  EXPECT_EQ(scanner_->GetButtonCount(session_, &count, &error_), S_OK);
  EXPECT_EQ(count, 6);
  EXPECT_TRUE(sent_.empty());
}

// The button's bit must be the entire status byte for the state to be 1. With 0x05, bits 0 and 2
// are both set, so index 0 and index 2 both answer 0. Indexes 4, 5 and 255 end in E_FAIL with the
// state byte unwritten, even where the matching bit is set, yet the inquiry has been sent by then.
TEST_F(Buttons, StateCountsAButtonOnlyWhenItIsTheOnlyOnePressed) {
  struct Case {
    BYTE buttons;
    BYTE index;
    HRESULT hr;
    BYTE state;  // 0xEE: not written
  };
  const Case cases[] = {
      {0x00, 0, S_OK, 0},    {0x01, 0, S_OK, 1},    {0x04, 2, S_OK, 1},    {0x08, 3, S_OK, 1},
      {0x01, 1, S_OK, 0},    {0x05, 0, S_OK, 0},    {0x05, 2, S_OK, 0},    {0x0F, 3, S_OK, 0},
      {0x10, 4, E_FAIL, 0xEE}, {0x20, 5, E_FAIL, 0xEE}, {0x00, 255, E_FAIL, 0xEE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "buttons 0x" << std::hex << int(c.buttons) << " index " << std::dec
                                    << int(c.index));
    Reply r;
    // One scripted status byte serves whatever the method asks. Clearing sent_ and calling Mark
    // afterwards keep requests and log lines of the previous case out of this one's checks.
    r.byButtonStatus = c.buttons;
    ReplyAll(r);
    sent_.clear();
    Mark();
    // A leftover non-zero byte of the caller is no press to report.
    BYTE state = 0xEE;
    // A non-zero start value makes the later check for 0 show that the method wrote the error
    // word, also in the E_FAIL cases.
    error_ = 0x77;
    EXPECT_EQ(scanner_->GetButtonState(session_, c.index, &state, &error_), c.hr);
    EXPECT_EQ(error_, 0u);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(sent_, std::vector<Sent>{kStatusInquiry});
    const std::string pressed = "Button " + std::to_string(c.index) + " has been pressed";
    // The press line goes with state 1 alone. A refused index leaves 0xEE, which is not 1, so no
    // line is expected there either.
    EXPECT_EQ(AnyContains(NewLines(), pressed), c.state == 1);
  }
}

// Unlike GetButtonState, buttons held together are all reported here: 0x05 gives 1 at indexes 0
// and 2. The count may exceed the eight bits, and the entries past bit 7 are 0, as the case with
// count 10 shows.
TEST_F(Buttons, StateExReportsEveryBitOfTheLowEight) {
  struct Case {
    BYTE buttons;
    BYTE count;
    std::vector<BYTE> states;
  };
  const Case cases[] = {
      {0x05, 6, {1, 0, 1, 0, 0, 0}},
      {0xFF, 10, {1, 1, 1, 1, 1, 1, 1, 1, 0, 0}},
      {0x20, 6, {0, 0, 0, 0, 0, 1}},
      {0x3F, 3, {1, 1, 1}},
      {0x01, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "buttons 0x" << std::hex << int(c.buttons) << " count " << std::dec
                                    << int(c.count));
    Reply r;
    r.byButtonStatus = c.buttons;
    ReplyAll(r);
    sent_.clear();
    Mark();
    // Two spare bytes catch a write past the count. They also keep data() non-null when the count
    // is 0, which would otherwise risk the null-pointer refusal instead of testing an empty
    // request.
    std::vector<BYTE> states(c.count + 2, 0xEE);
    EXPECT_EQ(scanner_->GetButtonStateEx(session_, c.count, states.data(), &error_), S_OK);
    EXPECT_EQ(error_, 0u);
    std::vector<BYTE> expected = c.states;
    expected.push_back(0xEE);  // nothing past the count
    expected.push_back(0xEE);
    EXPECT_EQ(states, expected);
    // The inquiry is sent once whatever the count, including 0.
    EXPECT_EQ(sent_, std::vector<Sent>{kStatusInquiry});
    const std::vector<std::string> lines = NewLines();
    for (size_t i = 0; i < c.states.size(); ++i)
      EXPECT_EQ(AnyContains(lines, "Button " + std::to_string(i) + " has been pressed"), c.states[i] == 1) << i;
  }
}

// A failed inquiry is told by the HRESULT alone: the paper jam code does not reach error_. The two
// reads differ in what they leave behind, since GetButtonState still writes its byte while
// GetButtonStateEx leaves the array untouched.
TEST_F(Buttons, FailedInquiryGivesEFailWithCodeZero) {
  Reply r;
  r.dwLastErr = QDRE_PAPER_JAM;
  // Bit 1 alone, so that index 1 would count as pressed; the missing press line is then due to the
  // failure and not to the byte.
  r.byButtonStatus = 0x02;
  ReplyAll(r);
  Mark();
  BYTE state = 0xEE;
  EXPECT_EQ(scanner_->GetButtonState(session_, 1, &state, &error_), E_FAIL);
  EXPECT_EQ(error_, 0u);
  // The state is read from the record as the failed inquiry left it, but no press is logged.
  EXPECT_EQ(state, 1);
  EXPECT_FALSE(AnyContains(NewLines(), "has been pressed"));
  EXPECT_TRUE(Contains(NewLines(), "## QDR : @@ FALSE @@ "));

  std::vector<BYTE> states(6, 0xEE);
  EXPECT_EQ(scanner_->GetButtonStateEx(session_, 6, states.data(), &error_), E_FAIL);
  EXPECT_EQ(error_, 0u);
  EXPECT_EQ(states, std::vector<BYTE>(6, 0xEE));
}

// Both resets succeed without a request, so they change nothing on the device.
TEST_F(Buttons, ResetsAskNothing) {
  EXPECT_EQ(scanner_->ResetButton(session_, 3, &error_), S_OK);
  EXPECT_EQ(scanner_->ResetButtonsEx(session_, &error_), S_OK);
  EXPECT_TRUE(sent_.empty());
}

// Every method here: the lock is required before any request, and null out-pointers are
// refused with the error word left alone.
TEST_F(Buttons, FrameChecksComeFirst) {
  WORD count = 0;
  BYTE state = 0;
  BYTE states[6] = {};
  EVENT_CAPABILITIES caps{};
  // Each lambda leaves just the error pointer open, so one table can be run with a null pointer,
  // then without the lock. The other arguments are valid, except for the null callback in
  // SubscribeDriverEvents, which must not be refused ahead of the lock check.
  const std::vector<std::pair<const char*, std::function<HRESULT(DWORD*)>>> calls = {
      {"GetButtonCount", [&](DWORD* e) { return scanner_->GetButtonCount(session_, &count, e); }},
      {"GetButtonState", [&](DWORD* e) { return scanner_->GetButtonState(session_, 0, &state, e); }},
      {"GetButtonStateEx", [&](DWORD* e) { return scanner_->GetButtonStateEx(session_, 6, states, e); }},
      {"ResetButton", [&](DWORD* e) { return scanner_->ResetButton(session_, 0, e); }},
      {"ResetButtonsEx", [&](DWORD* e) { return scanner_->ResetButtonsEx(session_, e); }},
      {"GetEventCapabilities", [&](DWORD* e) { return scanner_->GetEventCapabilities(session_, &caps, e); }},
      {"SendAppEvent", [&](DWORD* e) { return scanner_->SendAppEvent(session_, K_EVENT_SW_CANCEL, e); }},
      {"SubscribeDriverEvents",
       [&](DWORD* e) { return scanner_->SubscribeDriverEvents(session_, nullptr, K_EVENT_SW_CANCEL, e); }},
      {"UnsubscribeDriverEvents",
       [&](DWORD* e) { return scanner_->UnsubscribeDriverEvents(session_, K_EVENT_SW_CANCEL, e); }},
  };
  for (auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(nullptr), E_POINTER);
  }
  // From here on the session no longer holds the lock; the null-pointer checks further down depend
  // on that too.
  Unlock();
  for (auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    DWORD e = 0x77;
    EXPECT_EQ(call(&e), E_FAIL);
    EXPECT_EQ(e, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  }
  EXPECT_TRUE(sent_.empty());
  // The table included a SendAppEvent with cancel. Refused for want of the lock, it must not have
  // set the flag.
  EXPECT_FALSE(scanner_->CancelPressed());

  DWORD e = 0x77;
  // The lock is still missing here, yet the answer is E_POINTER and not the lock error, which
  // shows that out-pointers are tested before the lock.
  EXPECT_EQ(scanner_->GetButtonCount(session_, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->GetButtonState(session_, 0, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->GetButtonStateEx(session_, 6, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->GetEventCapabilities(session_, nullptr, &e), E_POINTER);
  EXPECT_EQ(e, 0x77u);
}

class Events : public locktest::LockedSession {};

TEST_F(Events, CapabilitiesNameCancelPauseAndLampWarmupAndLeaveTheReservedWords) {
  EVENT_CAPABILITIES caps;
  // A known pattern in every byte makes it visible which words the method writes; the reserved
  // ones must come back as 0xA5A5A5A5.
  std::memset(&caps, 0xA5, sizeof caps);
  Mark();
  EXPECT_EQ(scanner_->GetEventCapabilities(session_, &caps, &error_), S_OK);
  // Cancel and pause together make 0x81 and lamp warm-up is 0x40. ORed they give 0xC1, the mask
  // used below to ask for all three requests.
  EXPECT_EQ(caps.dwAppEventsSupported, 0x81u);
  EXPECT_EQ(caps.dwDriverEventsSupported, 0x40u);
  for (DWORD w : caps.dwReserved) EXPECT_EQ(w, 0xA5A5A5A5u);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(AnyContains(NewLines(), "scanif::GetEventCapbilities"));
}

// The event is compared as a whole value and not bit by bit, so cancel ORed with pause is refused
// although each is accepted alone. Accepted events set a flag in the scanner and send nothing.
TEST_F(Events, AppEventsSetTheFlagsAndRefuseTheRest) {
  struct Case {
    DWORD event;
    HRESULT hr;
    DWORD error;
    DWORD cancel, pause;
    const char* line;
  };
  const Case cases[] = {
      {K_EVENT_SW_CANCEL, S_OK, 0, 1, 0, "## QDR : ==> SW Cancel Event received"},
      {K_EVENT_SW_PAUSE, S_OK, 0, 0, 1, "## QDR : ==> PAUSE Event received"},
      // The driver event answers with the device-control code of the last request.
      {K_EVENT_LAMP_WARMUP, E_FAIL, QDRE_PAPER_JAM, 0, 0, "## QDR : @@ FALSE @@ "},
      {K_EVENT_SW_CANCEL | K_EVENT_SW_PAUSE, E_FAIL, SERR_INVALID_PARAMETER, 0, 0, "## QDR : @@ FALSE @@ "},
      {K_EVENT_SCAN, E_FAIL, SERR_INVALID_PARAMETER, 0, 0, "## QDR : @@ FALSE @@ "},
      {0x100, E_FAIL, SERR_INVALID_PARAMETER, 0, 0, "## QDR : @@ FALSE @@ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    // Both accessors return references to the scanner's own flags. They are cleared per case, or
    // the cancel of the first case would still be seen in the second.
    scanner_->CancelPressed() = 0;
    scanner_->PauseFlag() = 0;
    // Plants a last error without making a request, so that the lamp warm-up case can show where
    // its error code comes from.
    scanner_->ImgStatus().dwLastErr = QDRE_PAPER_JAM;
    Mark();
    EXPECT_EQ(scanner_->SendAppEvent(session_, static_cast<FENRO_EVENT>(c.event), &error_), c.hr);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(scanner_->CancelPressed(), c.cancel);
    EXPECT_EQ(scanner_->PauseFlag(), c.pause);
    EXPECT_TRUE(Contains(NewLines(), c.line));
  }
  // Twice is as once.
  EXPECT_EQ(scanner_->SendAppEvent(session_, K_EVENT_SW_CANCEL, &error_), S_OK);
  EXPECT_EQ(scanner_->SendAppEvent(session_, K_EVENT_SW_CANCEL, &error_), S_OK);
  EXPECT_EQ(scanner_->CancelPressed(), 1u);
  EXPECT_TRUE(sent_.empty());

  DWORD e = 0x77;
  // An event of 0 is treated like a null argument: E_POINTER, with the error word left alone, and
  // not SERR_INVALID_PARAMETER as for other unknown values.
  EXPECT_EQ(scanner_->SendAppEvent(session_, static_cast<FENRO_EVENT>(0), &e), E_POINTER);
  EXPECT_EQ(e, 0x77u);
}

// The order of the requests is fixed as abort, status inquiry, pause, however the mask was put
// together. Here the mask is tested bit by bit, unlike in SendAppEvent, and unsubscribing sends
// the same requests as subscribing.
TEST_F(Events, DriverEventsSendTheirRequestsInOrder) {
  const Sent abort{ZOP_COMMAND, QDRC_ABORT_SCAN, 0, 0, {}};
  const Sent pause{ZOP_COMMAND, QDRC_PAUSE_SCAN, 0, 0, {}};
  struct Case {
    DWORD events;
    HRESULT hr;
    DWORD error;
    std::vector<Sent> sent;
  };
  const Case cases[] = {
      {K_EVENT_SW_CANCEL, S_OK, 0, {abort}},
      {K_EVENT_LAMP_WARMUP, S_OK, 0, {kStatusInquiry}},
      {K_EVENT_SW_PAUSE, S_OK, 0, {pause}},
      {K_EVENT_SW_PAUSE | K_EVENT_LAMP_WARMUP | K_EVENT_SW_CANCEL, S_OK, 0, {abort, kStatusInquiry, pause}},
      // Other bits are ignored; with none of the three there is nothing to do.
      {K_EVENT_SW_CANCEL | K_EVENT_SCAN, S_OK, 0, {abort}},
      {K_EVENT_SCAN | K_EVENT_CALIBRATION, E_FAIL, SERR_INVALID_PARAMETER, {}},
  };
  // Both directions run through the same table, which pins down that they agree in result, error
  // code and requests.
  for (bool subscribe : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (subscribe ? "subscribe " : "unsubscribe ") << c.events);
      ReplyAll(Reply{});
      sent_.clear();
      Mark();
      const FENRO_EVENT events = static_cast<FENRO_EVENT>(c.events);
      // The callback is never called, so any pointer will do.
      const HRESULT hr = subscribe ? scanner_->SubscribeDriverEvents(
                                         session_, reinterpret_cast<IEventCallback*>(0x10), events, &error_)
                                   : scanner_->UnsubscribeDriverEvents(session_, events, &error_);
      EXPECT_EQ(hr, c.hr);
      EXPECT_EQ(error_, c.error);
      EXPECT_EQ(sent_, c.sent);
      const std::vector<std::string> lines = NewLines();
      // Expected for unsubscribing as well. A line naming scanif::UnsubscribeDriverEvents would
      // not match, since the text sought includes the "scanif::" directly before "Subscribe".
      EXPECT_TRUE(AnyContains(lines, "scanif::SubscribeDriverEvents"));
      // Comparing with the mask bit checks both ways: the line is present when the event was asked
      // for and absent when it was not.
      EXPECT_EQ(Contains(lines, "## QDR : ==> AboutScan"), (c.events & K_EVENT_SW_CANCEL) != 0);
      EXPECT_EQ(Contains(lines, "## QDR : ==> PauseScan"), (c.events & K_EVENT_SW_PAUSE) != 0);
    }
  }
  DWORD e = 0x77;
  // An empty mask gives E_POINTER before the error word is touched, while a non-empty mask with
  // none of the three events gives SERR_INVALID_PARAMETER.
  EXPECT_EQ(scanner_->SubscribeDriverEvents(session_, nullptr, static_cast<FENRO_EVENT>(0), &e), E_POINTER);
  EXPECT_EQ(scanner_->UnsubscribeDriverEvents(session_, static_cast<FENRO_EVENT>(0), &e), E_POINTER);
  EXPECT_EQ(e, 0x77u);
}

// The first failure stops the sequence: if request 1 fails, two requests were made and the pause
// is not sent.
TEST_F(Events, AFailedRequestEndsWithItsDeviceControlCode) {
  struct Case {
    size_t failing;  // index of the request that fails
    size_t made;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{2, 3}}) {
    SCOPED_TRACE(c.failing);
    // The expected counts rely on i starting at 0 again for each case, after sent_ has been
    // cleared.
    reply_ = [&](const Sent&, size_t i) {
      Reply r;
      if (i == c.failing) r.dwLastErr = QDRE_TRANSPORT;
      return r;
    };
    sent_.clear();
    Mark();
    EXPECT_EQ(scanner_->SubscribeDriverEvents(session_, nullptr, static_cast<FENRO_EVENT>(0xC1), &error_), E_FAIL);
    // Not mapped to a ScannerErrorCode.
    EXPECT_EQ(error_, static_cast<DWORD>(QDRE_TRANSPORT));
    EXPECT_EQ(sent_.size(), c.made);
    EXPECT_TRUE(Contains(NewLines(), "## QDR : @@ FALSE @@ "));
  }
}

// QDRE_CANCELLED as the answer to an abort counts as success, so the error word is 0 and the pause
// still follows as the second request.
TEST_F(Events, AnAbortEndingOnTheCancelledRecordIsDone) {
  reply_ = [](const Sent& s, size_t) {
    Reply r;
    if (s.dtc == QDRC_ABORT_SCAN) r.dwLastErr = QDRE_CANCELLED;
    return r;
  };
  EXPECT_EQ(scanner_->SubscribeDriverEvents(session_, nullptr, static_cast<FENRO_EVENT>(0x81), &error_), S_OK);
  EXPECT_EQ(error_, 0u);
  EXPECT_EQ(sent_.size(), 2u);
}

// The button methods and the feeder's ready test are polled: their call lines belong to the
// polling category, which a log can leave out while the other methods are still traced.
class PollingOff : public locktest::LockedSession {
 protected:
  // Takes the polling bit out of the log mask and leaves the other bits of 0xF00000FF set.
  PollingOff() : LockedSession(0xF00000FF & ~LOGATTR_POLLING) {}
};

TEST_F(PollingOff, PolledMethodsLeaveNoCallLines) {
  WORD count = 0;
  BYTE state = 0, states[6] = {};
  Mark();
  EXPECT_EQ(scanner_->GetButtonCount(session_, &count, &error_), S_OK);
  EXPECT_EQ(scanner_->GetButtonState(session_, 0, &state, &error_), S_OK);
  EXPECT_EQ(scanner_->GetButtonStateEx(session_, 6, states, &error_), S_OK);
  EXPECT_EQ(scanner_->ResetButton(session_, 0, &error_), S_OK);
  EXPECT_EQ(scanner_->ResetButtonsEx(session_, &error_), S_OK);
  EXPECT_EQ(scanner_->ADFIsReady(session_, &state, &error_), S_OK);
  EXPECT_EQ(scanner_->SendAppEvent(session_, K_EVENT_SW_PAUSE, &error_), S_OK);
  const std::vector<std::string> lines = NewLines();
  // Because the search is by substring, GetButtonState and ResetButton cover their Ex variants as
  // well.
  for (const char* name : {"scanif::GetButtonCount", "scanif::GetButtonState", "scanif::ResetButton",
                           "scanif::ADFIsReady"})
    EXPECT_FALSE(AnyContains(lines, name)) << name;
  // Shows that the log was running, so the missing lines above are due to the category and not to
  // an empty log.
  EXPECT_TRUE(AnyContains(lines, "scanif::SendAppEvent"));
}

// The same interface, now with the simulated scanner answering, so the button byte makes its way
// through real exchanges instead of a scripted reply.
class ButtonsOnDevice : public locktest::DeviceSession {};

TEST_F(ButtonsOnDevice, PressedButtonsReachTheInterface) {
  SetState([](fenro::sim::DeviceState& s) { s.buttons = 0x04; });
  BYTE state = 0;
  ASSERT_EQ(scanner_->GetButtonState(session_, 2, &state, &error_), S_OK) << error_;
  EXPECT_EQ(state, 1);
  // 0x21 sets bits 0 and 5. The Ex read reports both, while the single read of index 0 then gives
  // 0 because the button is not pressed alone.
  SetState([](fenro::sim::DeviceState& s) { s.buttons = 0x21; });
  BYTE states[6] = {};
  ASSERT_EQ(scanner_->GetButtonStateEx(session_, 6, states, &error_), S_OK) << error_;
  EXPECT_EQ(std::vector<BYTE>(states, states + 6), (std::vector<BYTE>{1, 0, 0, 0, 0, 1}));
  ASSERT_EQ(scanner_->GetButtonState(session_, 0, &state, &error_), S_OK);
  EXPECT_EQ(state, 0);
}

TEST_F(ButtonsOnDevice, SubscribingToCancelAndPauseSendsAbortAndPause) {
  // Drops what was exchanged while the session was set up, so that the first code seen belongs to
  // the subscription.
  Device().ClearExchanges();
  EXPECT_EQ(scanner_->SubscribeDriverEvents(session_, nullptr,
                                            static_cast<FENRO_EVENT>(K_EVENT_SW_CANCEL | K_EVENT_SW_PAUSE), &error_),
            S_OK)
      << error_;
  const std::vector<uint8_t> codes = WireCodes();
  ASSERT_FALSE(codes.empty());
  // The first and last codes alone are compared, which checks abort before pause and leaves room
  // for other exchanges in between.
  EXPECT_EQ(codes.front(), 0x07);
  EXPECT_EQ(codes.back(), 0x33);
}

}  // namespace
