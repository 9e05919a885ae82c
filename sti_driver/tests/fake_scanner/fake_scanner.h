// A scripted scanner class for the driver's tests: an in-process server whose objects answer
// as the test sets up and record every call with the thread it ran on. The test reaches the
// script through FenroFakeScannerState() of the loaded library.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/com.h"
#include "scanner_interface/scanif_interfaces.h"
#include "sti_driver/sti_interfaces.h"

inline constexpr CLSID CLSID_FakeScanner = platform::MakeGuid("6B1D2E40-3C55-4F0A-9E21-7A8B9C0D1E2F");

struct FakeCall {
  std::string name;
  DWORD thread = 0;
  std::vector<DWORD> args;
};

struct FakeScannerState {
  std::mutex mutex;

  // Script. Interfaces besides IScanner that objects offer, by name ("IButton", "IADF",
  // "IADF2", "IADF3", "ICompression", "IControlPanel", "ILampTimer", "IGRUAdapter",
  // "IHWProperty", "IStringTable", "ILampInstantWarmup").
  std::set<std::string> offered;
  bool offerModelFactory = false;
  bool failCreate = false;
  HRESULT openResult = S_OK;
  DWORD nextSession = 0x100;
  HRESULT lockResult = S_OK;
  WORD buttonCount = 6;
  HRESULT buttonCountResult = S_OK;
  std::vector<BYTE> buttonStates;  // copied into the caller's array, up to the count it passes
  HRESULT stateResult = S_OK;
  BYTE lampOn = 0;
  HRESULT lampStatusResult = S_OK;
  SCANNER_CAPABILITIES caps{};
  HRESULT capsResult = S_OK;
  ADF_CAPABILITIES adf{};
  ADF2_CAPABILITIES adf2{};
  ADF3_CAPABILITIES adf3{};
  COMPRESSION_CAPABILITIES compression{};
  CONTROL_PANEL_CAPABILITIES panel{};
  GRU_CAPABILITIES gru{};
  STRINGTABLE_CAPABILITIES strings{};
  std::map<std::u16string, std::pair<DWORD, DWORD>> propValues;  // tag: value, error code
  std::map<std::u16string, std::pair<std::u16string, DWORD>> propStrings;
  HRESULT warmupResult = S_OK;

  // Record.
  std::vector<FakeCall> calls;
  int liveObjects = 0;
  std::u16string factoryModel;
  std::vector<BYTE> lastStateCount;  // byCount of each GetButtonStateEx

  void Reset() {
    std::lock_guard<std::mutex> g(mutex);
    offered = {"IButton"};
    offerModelFactory = false;
    failCreate = false;
    openResult = S_OK;
    nextSession = 0x100;
    lockResult = S_OK;
    buttonCount = 6;
    buttonCountResult = S_OK;
    buttonStates.clear();
    stateResult = S_OK;
    lampOn = 0;
    lampStatusResult = S_OK;
    caps = {};
    capsResult = S_OK;
    adf = {};
    adf2 = {};
    adf3 = {};
    compression = {};
    panel = {};
    gru = {};
    strings = {};
    propValues.clear();
    propStrings.clear();
    warmupResult = S_OK;
    calls.clear();
    factoryModel.clear();
    lastStateCount.clear();
  }
  // Names of the recorded calls in order.
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<std::string> out;
    for (const FakeCall& c : calls) out.push_back(c.name);
    return out;
  }
  std::vector<FakeCall> Calls() {
    std::lock_guard<std::mutex> g(mutex);
    return calls;
  }
  int Count(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex);
    int n = 0;
    for (const FakeCall& c : calls) n += c.name == name ? 1 : 0;
    return n;
  }
};

using FakeScannerStateFn = FakeScannerState* (*)();
