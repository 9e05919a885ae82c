// Every interface method sits in the vtable slot that the interface definition gives it (the
// three IUnknown slots first), so a client built against another header calls the right one.
#include <gtest/gtest.h>

#include <cstring>

#include "scanner_interface/scanif_interfaces.h"

namespace {

// The slot of a virtual member function, from its pointer-to-member representation (the
// vtable offset plus one).
template <class M>
long Slot(M method) {
  // Slot reads two machine words out of the pointer to member, so any ABI that stores it in
  // another size stops the build here instead of giving wrong slot numbers.
  static_assert(sizeof(M) == 2 * sizeof(void*));
  // In this layout ptr holds a plain function's address, or one plus the byte offset into the
  // vtable for a virtual function. Adj is the correction added to the object pointer before the
  // call, and it stays zero when the method belongs to the first and only base.
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  // A pointer to member cannot be cast to an integer, so its bytes are copied into Rep instead.
  std::memcpy(&rep, &method, sizeof rep);
  // An even ptr means a plain function address. The result -1 equals no expected slot, so a method
  // that stops being virtual shows up as a failed row rather than as a made-up number.
  if ((rep.ptr & 1) == 0 || rep.adj != 0) return -1;  // not a virtual of a single-base interface
  // With eight-byte pointers, the fourth vtable entry lies at offset 24 and is stored as 25, so
  // (25 - 1) / 8 gives slot 3.
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

// One row of the table: the method's name for the failure message, the slot measured by Slot, and
// the slot clients rely on.
struct SlotCase {
  const char* method;
  // Signed, so that the -1 for a method that is not virtual can be stored.
  long slot;
  // Counted from zero at the start of the whole vtable, inherited entries included, and not from
  // the interface's own first method.
  long expected;
};

// The expected slots are written out as literals, so reordering, inserting or removing a method in
// the header makes rows fail. Interfaces placed directly after the IUnknown entries start at 3.
// The feeder interfaces go on counting through their bases: IADF ends at 5, IADF2 covers 6 to 9,
// IADF3 10 to 14 and IADF4 15 to 23, so one method added to IADF would shift every later interface
// of that chain.
TEST(InterfaceSlots, EveryMethodStandsInItsSlot) {
  // The list is kept by hand. A method added to an interface is checked only once it has a row
  // here, and its place in the header must agree with the number given.
  const SlotCase kCases[] = {
    {"IScanner::OpenScannerSession", Slot(&IScanner::OpenScannerSession), 3},
    {"IScanner::CloseScannerSession", Slot(&IScanner::CloseScannerSession), 4},
    {"IScanner::LockScanner", Slot(&IScanner::LockScanner), 5},
    {"IScanner::UnlockScanner", Slot(&IScanner::UnlockScanner), 6},
    {"IScanner::GetLampStatus", Slot(&IScanner::GetLampStatus), 7},
    {"IScanner::LampOn", Slot(&IScanner::LampOn), 8},
    {"IScanner::LampOff", Slot(&IScanner::LampOff), 9},
    {"IScanner::GetScannerCapabilities", Slot(&IScanner::GetScannerCapabilities), 10},
    {"IScanner::GetBufferInfo", Slot(&IScanner::GetBufferInfo), 11},
    {"IScanner::InitializeScanner", Slot(&IScanner::InitializeScanner), 12},
    {"IScanner::ResetScanner", Slot(&IScanner::ResetScanner), 13},
    {"IScanner::SetScannerParameters", Slot(&IScanner::SetScannerParameters), 14},
    {"IScanner::SetGammaTable", Slot(&IScanner::SetGammaTable), 15},
    {"IScanner::StartScan", Slot(&IScanner::StartScan), 16},
    {"IScanner::StopScan", Slot(&IScanner::StopScan), 17},
    {"IScanner::ReadScan", Slot(&IScanner::ReadScan), 18},
    {"IScanner::ReadScanEx", Slot(&IScanner::ReadScanEx), 19},
    {"IButton::GetButtonCount", Slot(&IButton::GetButtonCount), 3},
    {"IButton::GetButtonState", Slot(&IButton::GetButtonState), 4},
    {"IButton::GetButtonStateEx", Slot(&IButton::GetButtonStateEx), 5},
    {"IButton::ResetButton", Slot(&IButton::ResetButton), 6},
    {"IButton::ResetButtonsEx", Slot(&IButton::ResetButtonsEx), 7},
    {"IADF::GetADFCapabilities", Slot(&IADF::GetADFCapabilities), 3},
    {"IADF::ADFPaperFeed", Slot(&IADF::ADFPaperFeed), 4},
    {"IADF::ADFIsReady", Slot(&IADF::ADFIsReady), 5},
    {"IADF2::GetADF2Capabilities", Slot(&IADF2::GetADF2Capabilities), 6},
    {"IADF2::SetADFOptions", Slot(&IADF2::SetADFOptions), 7},
    {"IADF2::ADFEjectMedia", Slot(&IADF2::ADFEjectMedia), 8},
    {"IADF2::ADF2PaperFeed", Slot(&IADF2::ADF2PaperFeed), 9},
    {"IADF3::GetADF3Capabilities", Slot(&IADF3::GetADF3Capabilities), 10},
    {"IADF3::GetHWDuplexToggleState", Slot(&IADF3::GetHWDuplexToggleState), 11},
    {"IADF3::SetHWDuplexToggleState", Slot(&IADF3::SetHWDuplexToggleState), 12},
    {"IADF3::ADFStartJob", Slot(&IADF3::ADFStartJob), 13},
    {"IADF3::ADFEndJob", Slot(&IADF3::ADFEndJob), 14},
    {"IADF4::GetADF4Capabilities", Slot(&IADF4::GetADF4Capabilities), 15},
    {"IADF4::GetADFInputTrayCapabilities", Slot(&IADF4::GetADFInputTrayCapabilities), 16},
    {"IADF4::SetADFInputTray", Slot(&IADF4::SetADFInputTray), 17},
    {"IADF4::IsInputTrayLoaded", Slot(&IADF4::IsInputTrayLoaded), 18},
    {"IADF4::GetCurrentSide", Slot(&IADF4::GetCurrentSide), 19},
    {"IADF4::GetADFLampStatus", Slot(&IADF4::GetADFLampStatus), 20},
    {"IADF4::ADFLampOn", Slot(&IADF4::ADFLampOn), 21},
    {"IADF4::ADFLampOff", Slot(&IADF4::ADFLampOff), 22},
    {"IADF4::GetADFExtendedErrorInfo", Slot(&IADF4::GetADFExtendedErrorInfo), 23},
    {"IADFDiagnostic::DiagnosticCommand", Slot(&IADFDiagnostic::DiagnosticCommand), 3},
    {"IADFDiagnostic::DiagnosticStatus", Slot(&IADFDiagnostic::DiagnosticStatus), 4},
    {"INVRAM::GetNVRAMCapabilities", Slot(&INVRAM::GetNVRAMCapabilities), 3},
    {"INVRAM::WriteNVRAM", Slot(&INVRAM::WriteNVRAM), 4},
    {"INVRAM::ReadNVRAM", Slot(&INVRAM::ReadNVRAM), 5},
    {"INVRAMWrapper::GetNVRAMWrapperCapabilities", Slot(&INVRAMWrapper::GetNVRAMWrapperCapabilities), 3},
    {"INVRAMWrapper::GetNVRAMValue", Slot(&INVRAMWrapper::GetNVRAMValue), 4},
    {"INVRAMWrapper::SetNVRAMValue", Slot(&INVRAMWrapper::SetNVRAMValue), 5},
    {"INVRAMWrapper::GetNVRAMString", Slot(&INVRAMWrapper::GetNVRAMString), 6},
    {"INVRAMWrapper::SetNVRAMString", Slot(&INVRAMWrapper::SetNVRAMString), 7},
    {"INVRAMWrapper::RAWWriteNVRAM", Slot(&INVRAMWrapper::RAWWriteNVRAM), 8},
    {"INVRAMWrapper::RAWReadNVRAM", Slot(&INVRAMWrapper::RAWReadNVRAM), 9},
    {"IControlPanel::GetControlPanelCapabilities", Slot(&IControlPanel::GetControlPanelCapabilities), 3},
    {"IControlPanel::GetControlPanelValue", Slot(&IControlPanel::GetControlPanelValue), 4},
    {"IControlPanel::SetControlPanelValue", Slot(&IControlPanel::SetControlPanelValue), 5},
    {"IControlPanel::SetCodePage", Slot(&IControlPanel::SetCodePage), 6},
    {"IControlPanel::GetControlPanelString", Slot(&IControlPanel::GetControlPanelString), 7},
    {"IControlPanel::SetControlPanelString", Slot(&IControlPanel::SetControlPanelString), 8},
    {"IControlPanel::SetControlPanelDestinationString", Slot(&IControlPanel::SetControlPanelDestinationString), 9},
    {"IControlPanelXML::SetDropoutLUT", Slot(&IControlPanelXML::SetDropoutLUT), 3},
    {"IControlPanelXML::PutXML", Slot(&IControlPanelXML::PutXML), 4},
    {"IControlPanelXML::GetXML", Slot(&IControlPanelXML::GetXML), 5},
    {"IRGBMatrix::GetRGBMatrixCapabilities", Slot(&IRGBMatrix::GetRGBMatrixCapabilities), 3},
    {"IRGBMatrix::GetRGBMatrix", Slot(&IRGBMatrix::GetRGBMatrix), 4},
    {"IRGBMatrix::SetRGBMatrix", Slot(&IRGBMatrix::SetRGBMatrix), 5},
    {"ILog::LogString", Slot(&ILog::LogString), 3},
    {"ILog::IsEnabled", Slot(&ILog::IsEnabled), 4},
    {"ICalibrationSettings::SetCalibrationType", Slot(&ICalibrationSettings::SetCalibrationType), 3},
    {"ICalibrationSettings::SetCalibrationArea", Slot(&ICalibrationSettings::SetCalibrationArea), 4},
    {"ICalibrationSettings::GetCurrentCalibrationGain", Slot(&ICalibrationSettings::GetCurrentCalibrationGain), 5},
    {"ILampTimer::SetLampTimer", Slot(&ILampTimer::SetLampTimer), 3},
    {"IHWProperty::GetHWPropString", Slot(&IHWProperty::GetHWPropString), 3},
    {"IHWProperty::GetHWPropValue", Slot(&IHWProperty::GetHWPropValue), 4},
    {"IStringTable::GetStringTableCapabilities", Slot(&IStringTable::GetStringTableCapabilities), 3},
    {"IStringTable::LoadDefaultStringTable", Slot(&IStringTable::LoadDefaultStringTable), 4},
    {"IStringTable::SetStringTable", Slot(&IStringTable::SetStringTable), 5},
    {"IConvolution::GetConvolutionCapabilities", Slot(&IConvolution::GetConvolutionCapabilities), 3},
    {"IConvolution::SetConvolutionMatrices", Slot(&IConvolution::SetConvolutionMatrices), 4},
    {"ILampInstantWarmup::GetLampInstantWarmupState", Slot(&ILampInstantWarmup::GetLampInstantWarmupState), 3},
    {"ILampInstantWarmup::SetLampInstantWarmupState", Slot(&ILampInstantWarmup::SetLampInstantWarmupState), 4},
    {"IResCCD::GetResCCDCapabilities", Slot(&IResCCD::GetResCCDCapabilities), 3},
    {"ICompression::GetCompressionCapabilities", Slot(&ICompression::GetCompressionCapabilities), 3},
    {"ICompression::SetCompressionType", Slot(&ICompression::SetCompressionType), 4},
    {"ICompression::SetCompressionLongevity", Slot(&ICompression::SetCompressionLongevity), 5},
    {"ICompression::SetCompressionOption", Slot(&ICompression::SetCompressionOption), 6},
    {"IColorDropout::GetColorDropoutCapabilities", Slot(&IColorDropout::GetColorDropoutCapabilities), 3},
    {"IColorDropout::ColorDropout", Slot(&IColorDropout::ColorDropout), 4},
    {"IEventNotify::GetEventCapabilities", Slot(&IEventNotify::GetEventCapabilities), 3},
    {"IEventNotify::SendAppEvent", Slot(&IEventNotify::SendAppEvent), 4},
    {"IEventNotify::SubscribeDriverEvents", Slot(&IEventNotify::SubscribeDriverEvents), 5},
    {"IEventNotify::UnsubscribeDriverEvents", Slot(&IEventNotify::UnsubscribeDriverEvents), 6},
    {"IEventCallback::EventCallback", Slot(&IEventCallback::EventCallback), 3},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows the whole shifted range. Several
  // neighbouring rows that are each one too high point to a method inserted before the first of
  // them.
  for (const auto& c : kCases) EXPECT_EQ(c.slot, c.expected) << c.method;
  // These two pin both ends of the inherited block. With QueryInterface at 0 and Release at 2, an
  // interface's own methods can begin at 3.
  EXPECT_EQ(Slot(&IUnknown::QueryInterface), 0);
  EXPECT_EQ(Slot(&IUnknown::Release), 2);
}

// The table compares only named methods, so this test looks at the traits that would disturb the
// layout as a whole, on a sample of the interfaces.
TEST(InterfaceSlots, InterfacesCarryNoDestructorSlots) {
  // A virtual destructor would add entries and move every slot after it.
  EXPECT_FALSE(std::has_virtual_destructor_v<IScanner>);
  // A virtual destructor in a base makes the derived one virtual too, so testing the end of the
  // feeder chain also covers IADF, IADF2 and IADF3.
  EXPECT_FALSE(std::has_virtual_destructor_v<IADF4>);
  EXPECT_FALSE(std::has_virtual_destructor_v<IEventNotify>);
  // Abstract means that at least one method is still pure virtual, so the interface cannot be
  // instantiated by itself and an implementing class has to supply the body.
  EXPECT_TRUE(std::is_abstract_v<IControlPanelXML>);
  // A data member or a second polymorphic base would make the object larger than one pointer. A
  // second base would also bring in a second vtable, and then one slot number would no longer
  // identify a method.
  EXPECT_EQ(sizeof(IADF4), sizeof(void*));  // one vtable pointer, no data
}

// The slot numbers of the later feeder interfaces depend on this chain: IADF2 can start at 6 only
// because it inherits the entries up to 5. It also lets a pointer to a later interface serve
// wherever an earlier one is expected.
TEST(InterfaceSlots, FeederInterfacesExtendEachOther) {
  // The extra parentheses keep the macro from splitting its argument at the comma between the
  // template arguments.
  EXPECT_TRUE((std::is_base_of_v<IADF, IADF2>));
  EXPECT_TRUE((std::is_base_of_v<IADF2, IADF3>));
  EXPECT_TRUE((std::is_base_of_v<IADF3, IADF4>));
  // The diagnostic interface stands outside the chain and its slots start again at 3, so slot 3
  // means DiagnosticCommand there but GetADFCapabilities on a feeder interface.
  EXPECT_FALSE((std::is_base_of_v<IADF, IADFDiagnostic>));
}

}  // namespace
