// The scanner's service side: firmware boot and program code areas, test and debug
// options, motor curves and the two motors, refresh and mode commands, the panel display
// module (LCM) and panel values, diagnostic readouts, the ultrasonic sample pairs, the
// firmware's debug data, and button presses at given times. Every record is taken and
// handed back as wire bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "simulator/wire.h"

namespace fenro::sim {

class ScannerDevice;

// Wire codes.
constexpr uint8_t kCodeFirmware = 0x08;        // inquiry: status; q 1, 2, 0x11, 0x12: code areas
constexpr uint8_t kCodeTestOptions = 0x0A;     // q 1, 24 bytes
constexpr uint8_t kCodeDebugOptions = 0x0B;    // q 1, 20 bytes
constexpr uint8_t kCodeMotor = 0x11;
constexpr uint8_t kCodePanelValue = 0x25;
constexpr uint8_t kCodeUSBSpeed = 0x29;
constexpr uint8_t kCodeExposeTime = 0x2C;
constexpr uint8_t kCodeUltraSonic = 0x2D;
constexpr uint8_t kCodeLCM = 0x2E;
constexpr uint8_t kCodeFWPanelCode = 0x31;
constexpr uint8_t kCodePickPressure = 0x32;
constexpr uint8_t kCodeDSPReference = 0x35;
constexpr uint8_t kCodeDebugPC2FW = 0x36;
constexpr uint8_t kCodeDebugFW2PC = 0x37;
// Commands without data the device counts.
constexpr uint8_t kServiceCommands[] = {0x15, 0x1A, 0x1B, 0x1C, 0x1D, 0x2F, 0x30, 0x38, 0x39, 0x3A};

constexpr uint32_t kTestOptionsBytes = 24;
constexpr uint32_t kDebugOptionsBytes = 20;
constexpr uint32_t kMotorDescripBytes = 4;
constexpr uint32_t kMotorSpeedBytes = 2;
constexpr uint32_t kPickPressureBytes = 20;
constexpr uint32_t kExposeTimeBytes = 64;
constexpr uint32_t kDSPReferenceBytes = 1040;
// Largest transfer of a caller-sized service record (firmware image, curve, panel text...).
constexpr uint32_t kMaxServiceBytes = 16u << 20;

// Byte i of the fixed readouts the device hands out (expose time, DSP reference).
uint8_t ReadoutByte(uint8_t code, size_t i);

struct MotorState {
  bool running = false;
  uint16_t speed = 0;
};

class ServiceModel {
 public:
  // A firmware code area (q 1 boot, 2 program, 0x11 boot Ex, 0x12 program Ex) as written.
  std::optional<Bytes> Firmware(uint16_t q);
  Bytes TestOptions();
  Bytes DebugOptions();
  // Motor curve 1 (q 1) or 2 (q 3), descriptions (q 2, 4), the two motors (1, 2).
  std::optional<Bytes> MotorCurve(uint16_t q);
  std::optional<Bytes> MotorDescrip(uint16_t q);
  MotorState Motor(int which);
  // How often each command without data came (wire code).
  uint32_t CommandCount(uint8_t code);
  // Panel values and texts in the order they came: qualifier and bytes.
  std::vector<std::pair<uint16_t, Bytes>> PanelValues();
  // The display module: profiles, character patterns, bit mask, profile count, language,
  // default-profile commands received.
  std::optional<Bytes> LCM(uint16_t q);
  uint32_t LCMDefaultProfiles();
  void SetLCMProfileIndex(uint8_t index);
  std::optional<Bytes> FWPanelCode();
  std::optional<Bytes> PickPressure();
  std::optional<Bytes> DebugFromHost(uint16_t q);

  void SetUSBSpeed(uint8_t v);
  // The sample pairs the ultrasonic readout reports (first series, second series).
  void SetUltraSonic(const std::vector<std::pair<int16_t, int16_t>>& samples);
  // The debug data the firmware hands out for a qualifier; `announce` replaces the size
  // word it sends before it (a device that claims more than it has).
  void SetDebugToHost(uint16_t q, const Bytes& data, std::optional<uint32_t> announce = std::nullopt);

 private:
  friend void InstallServiceCommands(ScannerDevice& device, ServiceModel* model);

  std::mutex mu_;
  std::map<uint16_t, Bytes> firmware_;
  Bytes testOptions_ = Bytes(kTestOptionsBytes, 0);
  Bytes debugOptions_ = Bytes(kDebugOptionsBytes, 0);
  std::map<uint16_t, Bytes> curves_;
  std::map<uint16_t, Bytes> descrips_;
  MotorState motors_[2];
  std::map<uint8_t, uint32_t> commands_;
  std::vector<std::pair<uint16_t, Bytes>> panel_;
  std::map<uint16_t, Bytes> lcm_;
  uint32_t lcmDefaults_ = 0;
  uint8_t lcmProfileIndex_ = 0;
  std::optional<Bytes> fwPanel_;
  std::optional<Bytes> pickPressure_;
  std::map<uint16_t, Bytes> debugFromHost_;
  uint8_t usbSpeed_ = 2;
  std::vector<std::pair<int16_t, int16_t>> ultrasonic_;
  struct DebugOut {
    Bytes data;
    std::optional<uint32_t> announce;
  };
  std::map<uint16_t, DebugOut> debugToHost_;
};

// Adds the service commands to the device's command table.
void InstallServiceCommands(ScannerDevice& device, ServiceModel* model);

// Button presses at given times: each packet is queued on the interrupt pipe when its time
// (real milliseconds from the start) has come. Stops and joins at destruction.
class ButtonPresses {
 public:
  struct Press {
    std::chrono::milliseconds at;
    Bytes packet;
  };
  ButtonPresses(ScannerDevice& device, std::vector<Press> presses);
  ~ButtonPresses();
  ButtonPresses(const ButtonPresses&) = delete;
  ButtonPresses& operator=(const ButtonPresses&) = delete;
  // Packets queued so far.
  size_t Delivered();
  // Waits (real time, at most `limit`) until every packet was queued.
  bool WaitAllDelivered(std::chrono::milliseconds limit);

 private:
  void Run();

  ScannerDevice& device_;
  std::vector<Press> presses_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  size_t delivered_ = 0;
  std::thread thread_;
};

}  // namespace fenro::sim
