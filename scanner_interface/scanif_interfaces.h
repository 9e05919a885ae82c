// The interface definition of the scanner object: its identifiers and interfaces, as abstract
// classes whose methods stand in their vtable slot order (the three IUnknown slots first).
// Types follow the definition: unsigned long is DWORD (32 bits), long and int 32 bits signed,
// unsigned short WORD, unsigned char BYTE, LPWSTR UTF-16. An LPWSTR* out-parameter receives
// text from CoTaskMemAlloc, which the caller frees. Header-only: the still-image driver, which
// does not link the library, uses it too.
#pragma once

#include "platform/com.h"
#include "platform/types.h"
#include "scanner_interface/scanif_records.h"

// ---- Identifiers --------------------------------------------------------------------------

// coclass SCANIF, "scanif scanner Class".
inline constexpr CLSID CLSID_SCANIF = platform::MakeGuid("8AA2A8A0-E89C-4774-B132-451D4D3915FC");
// Type library SCANIFLib 1.0, "scanif 1.0 Type Library".
inline constexpr GUID LIBID_SCANIFLib = platform::MakeGuid("19305C29-10B0-4ED2-B8F5-ACC5B9CF15BC");
// Both version numbers go into kTypeLib, which serves registration and removal alike. After a
// change, DllUnregisterServer looks for the new version and no longer finds keys registered under
// the old one.
inline constexpr WORD SCANIFLib_MajorVersion = 1;
inline constexpr WORD SCANIFLib_MinorVersion = 0;

// Component categories that the class implements.
inline constexpr CATID CATID_SCANIF_1 = platform::MakeGuid("F2A5E1D0-F075-4A3B-9D2F-908B3BFE2DD2");
// All three categories are listed in kCategories, which registration and unregistration share, so
// a further category needs an entry there as well.
inline constexpr CATID CATID_SCANIF_2 = platform::MakeGuid("A2D2C384-2021-4105-B2A5-13313FEC1789");
inline constexpr CATID CATID_SCANIF_3 = platform::MakeGuid("3A10D4E3-3AFF-469F-92EE-1C013F0EB992");

// Interfaces. IControlPanelXML stands in no type library; IEventCallback is implemented by
// clients, never by the scanner object.
class IEventCallback;
// {26955994-8038-444B-82FD-794A41367DD7}
inline constexpr IID IID_IScanner = platform::MakeGuid("26955994-8038-444B-82FD-794A41367DD7");
// {B59EE25B-8A4A-4798-8BB4-AE7AD33FBD4F}
inline constexpr IID IID_IButton = platform::MakeGuid("B59EE25B-8A4A-4798-8BB4-AE7AD33FBD4F");
// {F0FE1A19-9C93-4418-BBBD-BF87482F5FE9}
inline constexpr IID IID_IADF = platform::MakeGuid("F0FE1A19-9C93-4418-BBBD-BF87482F5FE9");
// {D6F31B83-3EFC-4B12-A7BE-1DE76C606981}
inline constexpr IID IID_IADF2 = platform::MakeGuid("D6F31B83-3EFC-4B12-A7BE-1DE76C606981");
// {AB85970A-0581-43B2-AF3A-45E9DF562BF0}
inline constexpr IID IID_IADF3 = platform::MakeGuid("AB85970A-0581-43B2-AF3A-45E9DF562BF0");
// {C81F89FA-6C88-49A8-B701-E6B3B2BF864F}
inline constexpr IID IID_IADF4 = platform::MakeGuid("C81F89FA-6C88-49A8-B701-E6B3B2BF864F");
// {E383AAD9-AEBB-452D-9E70-62B747BD7D9D}
inline constexpr IID IID_IADFDiagnostic = platform::MakeGuid("E383AAD9-AEBB-452D-9E70-62B747BD7D9D");
// {BF8EC696-4876-4AEC-9275-531DD8ABDB08}
inline constexpr IID IID_INVRAM = platform::MakeGuid("BF8EC696-4876-4AEC-9275-531DD8ABDB08");
// {4D623AE3-4781-4EC0-B85B-0FD8223EA87E}
inline constexpr IID IID_INVRAMWrapper = platform::MakeGuid("4D623AE3-4781-4EC0-B85B-0FD8223EA87E");
// {A7564228-0FBC-4BDF-ADD1-895C3BAACCBA}
inline constexpr IID IID_IControlPanel = platform::MakeGuid("A7564228-0FBC-4BDF-ADD1-895C3BAACCBA");
// {A8273869-C850-4771-8683-7C4E4A865D21}
inline constexpr IID IID_IControlPanelXML = platform::MakeGuid("A8273869-C850-4771-8683-7C4E4A865D21");
// {45A6DE15-FA6C-48B6-AAF6-7B98158AC0F4}
inline constexpr IID IID_IRGBMatrix = platform::MakeGuid("45A6DE15-FA6C-48B6-AAF6-7B98158AC0F4");
// {EB0D7369-5CB0-437E-B61B-1B6A4D8538C0}
inline constexpr IID IID_ILog = platform::MakeGuid("EB0D7369-5CB0-437E-B61B-1B6A4D8538C0");
// {91C4C6D4-7773-4533-8400-C06DE080422B}
inline constexpr IID IID_ICalibrationSettings = platform::MakeGuid("91C4C6D4-7773-4533-8400-C06DE080422B");
// {B70D71A5-C304-4C38-A7B8-1C81679813AC}
inline constexpr IID IID_ILampTimer = platform::MakeGuid("B70D71A5-C304-4C38-A7B8-1C81679813AC");
// {0A5CFEE1-21F4-4811-A52B-C8E5A398B15B}
inline constexpr IID IID_IHWProperty = platform::MakeGuid("0A5CFEE1-21F4-4811-A52B-C8E5A398B15B");
// {966051B8-E98E-4BC2-9F52-822FD7F199C4}
inline constexpr IID IID_IStringTable = platform::MakeGuid("966051B8-E98E-4BC2-9F52-822FD7F199C4");
// {F7213FDD-1BAD-4346-AB1D-F254AAE7754F}
inline constexpr IID IID_IConvolution = platform::MakeGuid("F7213FDD-1BAD-4346-AB1D-F254AAE7754F");
// {3A877B0E-E5C5-42CA-BB7F-C97CBF5B0B49}
inline constexpr IID IID_ILampInstantWarmup = platform::MakeGuid("3A877B0E-E5C5-42CA-BB7F-C97CBF5B0B49");
// {214523F8-82B0-45E1-BB0B-1448D56AD445}
inline constexpr IID IID_IResCCD = platform::MakeGuid("214523F8-82B0-45E1-BB0B-1448D56AD445");
// {E13D2DFA-D08C-4BF0-A964-21FC0EDE1017}
inline constexpr IID IID_ICompression = platform::MakeGuid("E13D2DFA-D08C-4BF0-A964-21FC0EDE1017");
// {73C93BB4-2F62-4DB2-AFA3-C5A74584BEB4}
inline constexpr IID IID_IColorDropout = platform::MakeGuid("73C93BB4-2F62-4DB2-AFA3-C5A74584BEB4");
// {5A71BAA9-220B-4AAF-9CBB-D3B9CD5AF1D7}
inline constexpr IID IID_IEventNotify = platform::MakeGuid("5A71BAA9-220B-4AAF-9CBB-D3B9CD5AF1D7");
// {32C839B1-F56A-4EE9-BA13-0A52043DA07E}
inline constexpr IID IID_IEventCallback = platform::MakeGuid("32C839B1-F56A-4EE9-BA13-0A52043DA07E");

// These 17 methods take slots 3 to 19 after IUnknown. Compiled clients call by slot, so inserting,
// removing or reordering a method breaks them; additions belong in a new interface, as the IADF
// chain shows.
class IScanner : public IUnknown {
 public:
  // The handle written to phSession is what the other methods of this interface take as hSession.
  virtual HRESULT OpenScannerSession(LPWSTR pszDevName, DWORD dwDevIOType, DWORD* phSession, DWORD* pdwErrorCode) = 0;
  virtual HRESULT CloseScannerSession(DWORD hSession, DWORD* pdwErrorCode) = 0;
  // Lock state matters to other calls: GetScannerCapabilities, for one, returns early when its
  // lock check does not pass, leaving a zeroed record.
  virtual HRESULT LockScanner(DWORD hSession, WORD wLockType, DWORD dwTimeout, DWORD* pdwErrorCode) = 0;
  virtual HRESULT UnlockScanner(DWORD hSession, DWORD* pdwErrorCode) = 0;
  virtual HRESULT GetLampStatus(DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode) = 0;
  virtual HRESULT LampOn(DWORD hSession, DWORD* pdwErrorCode) = 0;
  virtual HRESULT LampOff(DWORD hSession, DWORD* pdwErrorCode) = 0;
  // A null record pointer gives E_POINTER. Otherwise the record is zeroed first and filled only
  // once the session and lock checks pass, so the caller must look at the result before using it.
  virtual HRESULT GetScannerCapabilities(DWORD hSession, SCANNER_CAPABILITIES* pScannerCapabilities, DWORD* pdwErrorCode) = 0;
  // The size is worked out from the record passed in, not from the parameters stored by
  // SetScannerParameters. A window that cannot be scanned gives a zeroed BUFFER_INFO and an error.
  virtual HRESULT GetBufferInfo(DWORD hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo, DWORD* pdwdErrorCode) = 0;
  // Repeating the call is harmless to settings: an existing gamma table and an already initialised
  // parameter block are kept, and only the two command flags are set again.
  virtual HRESULT InitializeScanner(DWORD hSession, DWORD* pdwErrorCode) = 0;
  virtual HRESULT ResetScanner(DWORD hSession, DWORD* pdwErrorCode) = 0;
  // Checks the record and translates it into the block held by the object. A record that fails
  // validation leaves the previous block in force.
  virtual HRESULT SetScannerParameters(DWORD hSession, SCANNER_PARAMETERS* pScanParam, DWORD* pdwErrorCode) = 0;
  // uSz is the byte count of one channel, not of the three together, and only 131072 is accepted.
  // On a refusal the table held before stays in use.
  virtual HRESULT SetGammaTable(DWORD hSession, DWORD uSz, BYTE* pbyRed, BYTE* pbyGreen, BYTE* pbyBlue, DWORD* pdwErrorCode) = 0;
  // Takes no scan settings of its own; it works from the block that SetScannerParameters prepared,
  // so that call comes first.
  virtual HRESULT StartScan(DWORD hSession, DWORD* pdwErrorCode) = 0;
  virtual HRESULT StopScan(DWORD hSession, DWORD* pdwErrorCode) = 0;
  // There is no count of bytes delivered here; a caller that needs one uses ReadScanEx, which adds
  // pdwBytesRead.
  virtual HRESULT ReadScan(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwErrorCode) = 0;
  virtual HRESULT ReadScanEx(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead, DWORD* pdwErrorCode) = 0;
};

class IButton : public IUnknown {
 public:
  virtual HRESULT GetButtonCount(DWORD hSession, WORD* pwButtonCount, DWORD* pdwErrorCode) = 0;
  // The index is a BYTE, so it reaches buttons 0 to 255, although GetButtonCount reports its
  // number as a WORD.
  virtual HRESULT GetButtonState(DWORD hSession, BYTE byIndex, BYTE* pbyState, DWORD* pdwErrorCode) = 0;
  // Takes a count where GetButtonState takes an index, so the two second arguments must not be
  // confused even though both are BYTE.
  virtual HRESULT GetButtonStateEx(DWORD hSession, BYTE byCount, BYTE* pState, DWORD* pdwErrorCode) = 0;
  virtual HRESULT ResetButton(DWORD hSession, BYTE byIndex, DWORD* pdwErrorCode) = 0;
  virtual HRESULT ResetButtonsEx(DWORD hSession, DWORD* pdwErrorCode) = 0;
};

// Root of a single-inheritance chain that runs through IADF2 and IADF3 to IADF4. Its methods hold
// slots 3 to 5, and each later interface appends to them, so a method added here would shift the
// slots of all three descendants.
class IADF : public IUnknown {
 public:
  virtual HRESULT GetADFCapabilities(DWORD hSession, ADF_CAPABILITIES* pADFCapabilities, DWORD* pdwErrorCode) = 0;
  virtual HRESULT ADFPaperFeed(DWORD hSession, DWORD* pdwErrorCode) = 0;
  virtual HRESULT ADFIsReady(DWORD hSession, BYTE* pbIsReady, DWORD* pdwErrorCode) = 0;
};

class IADF2 : public IADF {
 public:
  // The capability methods carry different names and record types at each level. Under one shared
  // name, the derived declaration would hide the base one from C++ callers.
  virtual HRESULT GetADF2Capabilities(DWORD hSession, ADF2_CAPABILITIES* pADF2Capabilities, DWORD* pdwErrorCode) = 0;
  virtual HRESULT SetADFOptions(DWORD hSession, DWORD dwADFOptionsSelected, DWORD* pdwErrorCode) = 0;
  virtual HRESULT ADFEjectMedia(DWORD hSession, DWORD* pdwErrorCode) = 0;
  // Adds a length output to what ADFPaperFeed offers. It is a separate slot, so clients of the
  // older interface keep calling the method without it.
  virtual HRESULT ADF2PaperFeed(DWORD hSession, DWORD* pdwLength, DWORD* pdwErrorCode) = 0;
};

// Inherits slots 3 to 9 and adds 10 to 14, so a pointer to this interface also serves code written
// for IADF or IADF2.
class IADF3 : public IADF2 {
 public:
  virtual HRESULT GetADF3Capabilities(DWORD hSession, ADF3_CAPABILITIES* pADF3Capabilities, DWORD* pdwErrorCode) = 0;
  virtual HRESULT GetHWDuplexToggleState(DWORD hSession, BYTE* pbyState, DWORD* pdwErrorCode) = 0;
  // The state is passed as a BYTE by value, while GetHWDuplexToggleState returns it through a BYTE
  // pointer; the two are the write and read sides of one setting.
  virtual HRESULT SetHWDuplexToggleState(DWORD hSession, BYTE byState, DWORD* pdwErrorCode) = 0;
  virtual HRESULT ADFStartJob(DWORD hSession, DWORD* pdwErrorCode) = 0;
  virtual HRESULT ADFEndJob(DWORD hSession, DWORD* pdwErrorCode) = 0;
};

// The end of the chain: slots 15 to 23 are its own, which makes 24 in the whole table.
class IADF4 : public IADF3 {
 public:
  virtual HRESULT GetADF4Capabilities(DWORD hSession, ADF4_CAPABILITIES* pADF4Capabilities, DWORD* pdwErrorCode) = 0;
  // The tray is named in the call itself, so its capabilities can be asked for without first
  // choosing it through SetADFInputTray.
  virtual HRESULT GetADFInputTrayCapabilities(DWORD hSession, WORD wInputTray, ADF_INTRAY_CAPABILITIES* pIntrayCaps, DWORD* pdwErrorCode) = 0;
  virtual HRESULT SetADFInputTray(DWORD hSession, WORD wInputTray, DWORD* pdwErrorCode) = 0;
  virtual HRESULT IsInputTrayLoaded(DWORD hSession, WORD wInputTray, BYTE* pbyLoaded, DWORD* pdwErrorCode) = 0;
  virtual HRESULT GetCurrentSide(DWORD hSession, DWORD* pdwSide, DWORD* pdwErrorCode) = 0;
  virtual HRESULT GetADFLampStatus(DWORD hSession, BYTE* pbyLampOn, DWORD* pdwErrorCode) = 0;
  virtual HRESULT ADFLampOn(DWORD hSession, DWORD* pdwErrorCode) = 0;
  virtual HRESULT ADFLampOff(DWORD hSession, DWORD* pdwErrorCode) = 0;
  // The error code pointer is the only output, so any extended information can reach the caller
  // only through it or the HRESULT.
  virtual HRESULT GetADFExtendedErrorInfo(DWORD hSession, DWORD* pdwErrorCode) = 0;
};

// Commands and their outcome are separate calls tied by dwDiagType: DiagnosticCommand has no
// result argument, and DiagnosticStatus returns one in pdwResult, apart from the error code.
class IADFDiagnostic : public IUnknown {
 public:
  virtual HRESULT DiagnosticCommand(DWORD hSession, DWORD dwDiagType, DWORD dwParam1, DWORD dwParam2, DWORD* pdwErrorCode) = 0;
  virtual HRESULT DiagnosticStatus(DWORD hSession, DWORD dwDiagType, DWORD* pdwResult, DWORD* pdwErrorCode) = 0;
};

class INVRAM : public IUnknown {
 public:
  virtual HRESULT GetNVRAMCapabilities(DWORD hSession, NVRAM_CAPABILITIES* pNVRAMCapabilities, DWORD* pdwErrorCode) = 0;
  // The offset is a signed INT while the length is an unsigned DWORD, so mixed arithmetic on the
  // two needs care. pcbActual reports the transferred count separately from the requested one.
  virtual HRESULT WriteNVRAM(DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual, DWORD* pdwErrorCode) = 0;
  virtual HRESULT ReadNVRAM(DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual, DWORD* pdwErrorCode) = 0;
};

// Addresses values by a variable number instead of a byte offset. Its two RAW methods have the
// same arguments as WriteNVRAM and ReadNVRAM of INVRAM, but sit in a different table and slot.
class INVRAMWrapper : public IUnknown {
 public:
  virtual HRESULT GetNVRAMWrapperCapabilities(DWORD hSession, NVRAMWrapper_CAPABILITIES* pCapabilities, DWORD* pdwErrorCode) = 0;
  virtual HRESULT GetNVRAMValue(DWORD hSession, DWORD dwVariable, DWORD* pdwValue, DWORD* pdwErrorCode) = 0;
  virtual HRESULT SetNVRAMValue(DWORD hSession, DWORD dwVariable, DWORD dwValue, DWORD* pdwErrorCode) = 0;
  virtual HRESULT GetNVRAMString(DWORD hSession, DWORD dwVariable, LPWSTR* ppszString, DWORD* pdwErrorCode) = 0;
  // No length is passed, so the string's terminating null has to mark its end.
  virtual HRESULT SetNVRAMString(DWORD hSession, DWORD dwVariable, LPWSTR pszString, DWORD* pdwErrorCode) = 0;
  virtual HRESULT RAWWriteNVRAM(DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual, DWORD* pdwErrorCode) = 0;
  virtual HRESULT RAWReadNVRAM(DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual, DWORD* pdwErrorCode) = 0;
};

// Values and strings are both selected by dwVariable, but through different methods, so the caller
// must know which kind a variable has.
class IControlPanel : public IUnknown {
 public:
  virtual HRESULT GetControlPanelCapabilities(DWORD hSession, CONTROL_PANEL_CAPABILITIES* pCapabilities, DWORD* pdwErrorCode) = 0;
  virtual HRESULT GetControlPanelValue(DWORD hSession, DWORD dwVariable, DWORD* pdwValue, DWORD* pdwErrorCode) = 0;
  virtual HRESULT SetControlPanelValue(DWORD hSession, DWORD dwVariable, DWORD dwValue, DWORD* pdwErrorCode) = 0;
  virtual HRESULT SetCodePage(DWORD hSession, DWORD dwValue, DWORD* pdwErrorCode) = 0;
  // Unlike GetNVRAMString, this also returns a size in pdwBytes, and the matching setter takes one
  // in dwBytes; as the names say, these count bytes, and a UTF-16 unit takes two.
  virtual HRESULT GetControlPanelString(DWORD hSession, DWORD dwVariable, LPWSTR* ppszString, DWORD* pdwBytes, DWORD* pdwErrorCode) = 0;
  virtual HRESULT SetControlPanelString(DWORD hSession, DWORD dwVariable, LPWSTR pszString, DWORD dwBytes, DWORD* pdwErrorCode) = 0;
  // The destination is chosen by an index rather than a variable number, and there is no byte
  // count as in SetControlPanelString.
  virtual HRESULT SetControlPanelDestinationString(DWORD hSession, DWORD dwIndex, LPWSTR pszString, DWORD* pdwErrorCode) = 0;
};

// The arguments marked unused are not read by the object.
class IControlPanelXML : public IUnknown {
 public:
  // The unread pointer still has to stay in the signature, because removing it would move
  // pdwErrorCode to another argument position for compiled callers.
  virtual HRESULT SetDropoutLUT(DWORD hSession, void* pUnused, DWORD* pdwErrorCode) = 0;
  virtual HRESULT PutXML(DWORD hSession, LPWSTR pszXML, DWORD* pdwErrorCode) = 0;
  // As neither pointer is read, no XML text comes back through them; the caller learns only the
  // outcome.
  virtual HRESULT GetXML(DWORD hSession, void* pUnused1, void* pUnused2, DWORD* pdwErrorCode) = 0;
};

// Reading and writing use the same RGB_MATRIX record, so a matrix obtained with GetRGBMatrix can
// be changed and handed back.
class IRGBMatrix : public IUnknown {
 public:
  virtual HRESULT GetRGBMatrixCapabilities(DWORD hSession, RGB_MATRIX_CAPABILITIES* pRGBMatrixCaps, DWORD* pdwErrorCode) = 0;
  virtual HRESULT GetRGBMatrix(DWORD hSession, RGB_MATRIX* pMatrix, DWORD* pdwErrorCode) = 0;
  virtual HRESULT SetRGBMatrix(DWORD hSession, RGB_MATRIX* pMatrix, DWORD* pdwErrorCode) = 0;
};

// Has neither a session handle nor an error code argument, so it can be called without an open
// session and reports failure through the HRESULT alone.
class ILog : public IUnknown {
 public:
  virtual HRESULT LogString(DWORD dwFunctionAttribute, LPWSTR pszString) = 0;
  // Takes the same attribute as LogString, so a caller can ask first and skip building a message
  // that would not be wanted.
  virtual HRESULT IsEnabled(DWORD dwFunctionAttribute, BYTE* pbyEnabled) = 0;
};

class ICalibrationSettings : public IUnknown {
 public:
  virtual HRESULT SetCalibrationType(DWORD hSession, DWORD dwType, DWORD* pdwErrorCode) = 0;
  virtual HRESULT SetCalibrationArea(DWORD hSession, CALIBRATION_AREA* pArea, DWORD* pdwErrorCode) = 0;
  // The outputs run red, green, blue for 600 and then again for 1200. All six share one pointer
  // type, so the compiler will not notice two swapped arguments.
  virtual HRESULT GetCurrentCalibrationGain(DWORD hSession, DWORD* pdw600RedGain, DWORD* pdw600GreenGain, DWORD* pdw600BlueGain, DWORD* pdw1200RedGain, DWORD* pdw1200GreenGain, DWORD* pdw1200BlueGain, DWORD* pdwErrorCode) = 0;
};

class ILampTimer : public IUnknown {
 public:
  virtual HRESULT SetLampTimer(DWORD hSession, WORD wMinutes, DWORD* pdwErrorCode) = 0;
};

// Properties are picked by a text tag, not by number as in INVRAMWrapper. Text and numeric
// properties have separate getters.
class IHWProperty : public IUnknown {
 public:
  virtual HRESULT GetHWPropString(DWORD hSession, LPWSTR pszTagString, LPWSTR* ppszString, DWORD* pdwErrorCode) = 0;
  virtual HRESULT GetHWPropValue(DWORD hSession, LPWSTR pszTagString, DWORD* pdwValue, DWORD* pdwErrorCode) = 0;
};

class IStringTable : public IUnknown {
 public:
  virtual HRESULT GetStringTableCapabilities(DWORD hSession, STRINGTABLE_CAPABILITIES* pStringTableCapabilities, DWORD* pdwErrorCode) = 0;
  virtual HRESULT LoadDefaultStringTable(DWORD hSession, DWORD* pdwErrorCode) = 0;
  // The table arrives as raw bytes with an explicit length, so zero bytes inside it do not end it.
  // LoadDefaultStringTable is the counterpart that needs no data.
  virtual HRESULT SetStringTable(DWORD hSession, DWORD cbRequested, BYTE* pbStringData, DWORD* pdwErrorCode) = 0;
};

class IConvolution : public IUnknown {
 public:
  virtual HRESULT GetConvolutionCapabilities(DWORD hSession, CONVOLUTION_CAPABILITIES* pConvolutionCapabilities, DWORD* pdwErrorCode) = 0;
  // All three matrices share one wRows and wColumns, while each has its own scale. The scales are
  // BYTE despite their prefix, so they stop at 255.
  virtual HRESULT SetConvolutionMatrices(DWORD hSession, WORD wRows, WORD wColumns, BYTE* pbyRedMatrix, BYTE wRedScale, BYTE* pbyGreenMatrix, BYTE wGreenScale, BYTE* pbyBlueMatrix, BYTE wBlueScale, DWORD* pdwErrorCode) = 0;
};

class ILampInstantWarmup : public IUnknown {
 public:
  virtual HRESULT GetLampInstantWarmupState(DWORD hSession, BYTE* pbyState, DWORD* pdwErrorCode) = 0;
  virtual HRESULT SetLampInstantWarmupState(DWORD hSession, BYTE byState, DWORD* pdwErrorCode) = 0;
};

class IResCCD : public IUnknown {
 public:
  // The scan method is an input: the answer applies to that method, and a caller using several has
  // to ask for each.
  virtual HRESULT GetResCCDCapabilities(DWORD hSession, WORD wScanMethod, RESCCD_CAPABILITIES* pResCCDcaps, DWORD* pdwErrorCode) = 0;
};

class ICompression : public IUnknown {
 public:
  virtual HRESULT GetCompressionCapabilities(DWORD hSession, COMPRESSION_CAPABILITIES* pCompressionCapabilities, DWORD* pdwErrorCode) = 0;
  virtual HRESULT SetCompressionType(DWORD hSession, DWORD dwType, DWORD* pdwErrorCode) = 0;
  virtual HRESULT SetCompressionLongevity(DWORD hSession, DWORD dwLongevity, DWORD* pdwErrorCode) = 0;
  // Carries an option number and its value as a pair, so further options can be supported without
  // adding a slot.
  virtual HRESULT SetCompressionOption(DWORD hSession, DWORD dwCompOption, DWORD dwValue, DWORD* pdwErrorCode) = 0;
};

class IColorDropout : public IUnknown {
 public:
  virtual HRESULT GetColorDropoutCapabilities(DWORD hSession, COLORDROPOUT_CAPABILITIES* pDropCaps, DWORD* pdwErrorCode) = 0;
  // wDropoutLevel is a pointer although its name lacks the usual prefix; it must not be passed as
  // a plain level.
  virtual HRESULT ColorDropout(DWORD hSession, WORD wNumColors, WORD* wDropoutLevel, FENRO_RGB* colors, DWORD* pdwErrorCode) = 0;
};

class IEventNotify : public IUnknown {
 public:
  virtual HRESULT GetEventCapabilities(DWORD dwSession, EVENT_CAPABILITIES* pEventCaps, DWORD* pdwErrorCode) = 0;
  virtual HRESULT SendAppEvent(DWORD dwSession, FENRO_EVENT event, DWORD* pdwErrorCode) = 0;
  // Under COM rules, an object that keeps the callback beyond this call must hold its own
  // reference to it, and release that when the subscription ends.
  virtual HRESULT SubscribeDriverEvents(DWORD dwSession, IEventCallback* pIEvent, FENRO_EVENT events, DWORD* pdwErrorCode) = 0;
  // No callback pointer is passed, so a subscription is identified by session and event alone.
  virtual HRESULT UnsubscribeDriverEvents(DWORD dwSession, FENRO_EVENT events, DWORD* pdwErrorCode) = 0;
};

// Here the roles are reversed: the client supplies the object and the scanner side calls it. Its
// slot order therefore binds clients' implementations as well as callers.
class IEventCallback : public IUnknown {
 public:
  virtual HRESULT EventCallback(DWORD hSession, FENRO_EVENT event, LONG lEventData, DWORD* pdwErrorCode) = 0;
};

// ---- Interfaces that the still-image driver asks for but this object does not offer -------

// {2BF83C23-96BE-4E6B-9CBD-F3F6A216377E}
inline constexpr IID IID_IGRUAdapter = platform::MakeGuid("2BF83C23-96BE-4E6B-9CBD-F3F6A216377E");
