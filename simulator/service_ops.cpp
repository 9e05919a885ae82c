/*
 * Answers the service commands of the simulated scanner and replays timed button presses. Each
 * table entry pairs a handler that accepts or refuses a command, and fills the reply for reads,
 * with an optional one that stores the data of a write. The handlers keep their state in a
 * ServiceModel, whose accessors return copies under the same lock, so another thread can inspect
 * or prepare it while the device runs. ButtonPresses works apart from the table, on a thread of
 * its own that queues interrupt packets on the device.
 */
#include "simulator/service_ops.h"

#include "simulator/device.h"

namespace fenro::sim {

namespace {

constexpr uint32_t kWrongCode = 0x201;  // the device does not take the command so

// The common answer to a wrong qualifier or length. Handlers return it before they change any
// state, so a refused command leaves the model as it was.
Outcome Refused() {
  Outcome o;
  o.deviceError = kWrongCode;
  return o;
}

bool IsFirmwareArea(uint16_t q) { return q == 1 || q == 2 || q == 0x11 || q == 0x12; }

// Announced length a motor write must have; nullopt: any length up to the limit; -1: the
// qualifier names nothing.
std::optional<int64_t> MotorWriteLength(uint16_t q) {
  switch (q) {
    case 1: case 3: return std::nullopt;
    case 2: case 4: return kMotorDescripBytes;
    // The data handler reads a u16 from these writes without checking the size, so it relies on
    // the length being fixed here.
    case 5: case 8: case 9: return kMotorSpeedBytes;
    // These two stop a motor and carry no data, so the command handler does their work.
    case 6: case 0x0A: return 0;
    default: return -1;
  }
}

// Announced length an LCM write must have, as for the motor.
std::optional<int64_t> LCMWriteLength(uint16_t q) {
  switch (q) {
    case 1: case 2: return std::nullopt;
    case 3: case 5: return 2;
    // Restores the default profiles; it has no data and is only counted.
    case 4: return 0;
    case 7: return 1;
    default: return -1;
  }
}

// Turns a length rule into a yes or no. No rule means any length from 0 to kMaxServiceBytes. A
// rule of 2 accepts only 2, and -1 accepts nothing, not even 0, so an unknown qualifier is refused
// whatever its length.
bool LengthFits(const std::optional<int64_t>& rule, uint32_t length) {
  if (!rule) return length <= kMaxServiceBytes;
  return *rule >= 0 && length == static_cast<uint64_t>(*rule);
}

Bytes U16Bytes(uint16_t v) {
  Bytes b(2);
  PutU16(b.data(), v);
  return b;
}

}  // namespace

// A predictable pattern, so that a reader can check every byte of a readout by calling this
// function. The sum wraps at 256: for code 16, byte 0 is 16, byte 1 is 23 and byte 40 is 296 - 256
// = 40. The pattern repeats after 256 bytes.
uint8_t ReadoutByte(uint8_t code, size_t i) { return static_cast<uint8_t>(i * 7 + code); }

// ---- inspection and set-up ------------------------------------------------------------

std::optional<Bytes> ServiceModel::Firmware(uint16_t q) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = firmware_.find(q);
  // nullopt means the area was never written; an area written with length 0 gives an empty value
  // instead. The other optional accessors backed by a map follow the same rule.
  if (it == firmware_.end()) return std::nullopt;
  return it->second;
}
Bytes ServiceModel::TestOptions() {
  std::lock_guard<std::mutex> g(mu_);
  return testOptions_;
}
Bytes ServiceModel::DebugOptions() {
  std::lock_guard<std::mutex> g(mu_);
  return debugOptions_;
}
std::optional<Bytes> ServiceModel::MotorCurve(uint16_t q) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = curves_.find(q);
  if (it == curves_.end()) return std::nullopt;
  return it->second;
}
std::optional<Bytes> ServiceModel::MotorDescrip(uint16_t q) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = descrips_.find(q);
  if (it == descrips_.end()) return std::nullopt;
  return it->second;
}
MotorState ServiceModel::Motor(int which) {
  std::lock_guard<std::mutex> g(mu_);
  // Motors are numbered from 1 for the caller and from 0 in the array: 2 selects the second, and
  // any other number the first.
  return motors_[which == 2 ? 1 : 0];
}
uint32_t ServiceModel::CommandCount(uint8_t code) {
  std::lock_guard<std::mutex> g(mu_);
  // Looked up with find so that asking about a code does not add an entry for it.
  auto it = commands_.find(code);
  return it == commands_.end() ? 0 : it->second;
}
std::vector<std::pair<uint16_t, Bytes>> ServiceModel::PanelValues() {
  std::lock_guard<std::mutex> g(mu_);
  // Entries stand in the order of the writes, and a qualifier written twice appears twice.
  return panel_;
}
std::optional<Bytes> ServiceModel::LCM(uint16_t q) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = lcm_.find(q);
  if (it == lcm_.end()) return std::nullopt;
  return it->second;
}
uint32_t ServiceModel::LCMDefaultProfiles() {
  std::lock_guard<std::mutex> g(mu_);
  return lcmDefaults_;
}
void ServiceModel::SetLCMProfileIndex(uint8_t index) {
  std::lock_guard<std::mutex> g(mu_);
  // This is the value that a display read with qualifier 6 returns; host writes with that
  // qualifier are refused.
  lcmProfileIndex_ = index;
}
std::optional<Bytes> ServiceModel::FWPanelCode() {
  std::lock_guard<std::mutex> g(mu_);
  return fwPanel_;
}
std::optional<Bytes> ServiceModel::PickPressure() {
  std::lock_guard<std::mutex> g(mu_);
  return pickPressure_;
}
std::optional<Bytes> ServiceModel::DebugFromHost(uint16_t q) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = debugFromHost_.find(q);
  if (it == debugFromHost_.end()) return std::nullopt;
  return it->second;
}
void ServiceModel::SetUSBSpeed(uint8_t v) {
  std::lock_guard<std::mutex> g(mu_);
  usbSpeed_ = v;
}
void ServiceModel::SetUltraSonic(const std::vector<std::pair<int16_t, int16_t>>& samples) {
  std::lock_guard<std::mutex> g(mu_);
  ultrasonic_ = samples;
  // With 70000 samples the first 65535 are kept. The read handler casts the count to u16 and
  // relies on this limit.
  if (ultrasonic_.size() > 0xFFFF) ultrasonic_.resize(0xFFFF);  // the count is a u16
}
void ServiceModel::SetDebugToHost(uint16_t q, const Bytes& data, std::optional<uint32_t> announce) {
  std::lock_guard<std::mutex> g(mu_);
  // Replaces what was set for the qualifier. With an announced size, the device reports that
  // number instead of the real one, which lets a test make the two disagree.
  debugToHost_[q] = DebugOut{data, announce};
}

// ---- the command table ----------------------------------------------------------------

void InstallServiceCommands(ScannerDevice& device, ServiceModel* model) {
  // The handlers copy this pointer, not the model, so the model must outlive the device's use of
  // these commands.
  ServiceModel* m = model;

  // Firmware status: the reply is the answer.
  device.SetCommand(kOpInquiry, kCodeFirmware, {[](ScannerDevice&, const Command&) { return Outcome{}; }, nullptr});
  // Firmware code areas: kept per qualifier, read back cut or padded to the length asked.
  device.SetCommand(kOpWrite, kCodeFirmware,
                    {[m](ScannerDevice&, const Command& c) {
                       // Both directions take the same four qualifiers and the same limit, checked
                       // before anything is stored.
                       if (!IsFirmwareArea(c.qualifier) || c.length > kMaxServiceBytes) return Refused();
                       if (c.length == 0) {
                         std::lock_guard<std::mutex> g(m->mu_);
                         // A write of length 0 is recorded here: the subscript creates the entry
                         // if needed, so the area then counts as written and empty.
                         m->firmware_[c.qualifier].clear();
                       }
                       return Outcome{};
                     },
                     [m](ScannerDevice&, const Command& c, const Bytes& data) {
                       std::lock_guard<std::mutex> g(m->mu_);
                       m->firmware_[c.qualifier] = data;
                     }});
  device.SetCommand(kOpRead, kCodeFirmware, {[m](ScannerDevice&, const Command& c) {
                                               if (!IsFirmwareArea(c.qualifier) || c.length > kMaxServiceBytes)
                                                 return Refused();
                                               Outcome o;
                                               std::lock_guard<std::mutex> g(m->mu_);
                                               auto it = m->firmware_.find(c.qualifier);
                                               // An area that was never written is still a valid
                                               // read; the data is just left empty.
                                               if (it != m->firmware_.end()) o.data = it->second;
                                               return o;
                                             },
                                             nullptr});

  // Test and debug options: fixed records of qualifier 1.
  for (uint8_t code : {kCodeTestOptions, kCodeDebugOptions}) {
    // Captured by value below, so each pair of handlers keeps the size of its own code after the
    // loop has moved on.
    const uint32_t size = code == kCodeTestOptions ? kTestOptionsBytes : kDebugOptionsBytes;
    device.SetCommand(kOpWrite, code,
                      {[size](ScannerDevice&, const Command& c) {
                         // The length must match exactly, so the data handler can replace the
                         // whole record without merging.
                         return c.qualifier == 1 && c.length == size ? Outcome{} : Refused();
                       },
                       [m](ScannerDevice&, const Command& c, const Bytes& data) {
                         // One handler body serves both codes; the code in the command picks the
                         // record.
                         std::lock_guard<std::mutex> g(m->mu_);
                         (c.code == kCodeTestOptions ? m->testOptions_ : m->debugOptions_) = data;
                       }});
    device.SetCommand(kOpRead, code, {[m, size](ScannerDevice&, const Command& c) {
                                        if (c.qualifier != 1 || c.length != size) return Refused();
                                        Outcome o;
                                        std::lock_guard<std::mutex> g(m->mu_);
                                        o.data = c.code == kCodeTestOptions ? m->testOptions_ : m->debugOptions_;
                                        return o;
                                      },
                                      nullptr});
  }

  // Motors: curves and descriptions kept; start, speed change and stop move the motor.
  device.SetCommand(kOpWrite, kCodeMotor,
                    {[m](ScannerDevice&, const Command& c) {
                       // Unknown qualifiers stop here, so the lines below deal only with 1 to 6,
                       // 8, 9 and 0x0A.
                       if (!LengthFits(MotorWriteLength(c.qualifier), c.length)) return Refused();
                       std::lock_guard<std::mutex> g(m->mu_);
                       // A stop clears only the running flag; the last speed stays and still shows
                       // in the status.
                       if (c.qualifier == 6) m->motors_[0].running = false;
                       if (c.qualifier == 0x0A) m->motors_[1].running = false;
                       // An empty curve is recorded here, so that MotorCurve returns an empty
                       // value and not nullopt.
                       if ((c.qualifier == 1 || c.qualifier == 3) && c.length == 0) m->curves_[c.qualifier].clear();
                       return Outcome{};
                     },
                     [m](ScannerDevice&, const Command& c, const Bytes& data) {
                       std::lock_guard<std::mutex> g(m->mu_);
                       switch (c.qualifier) {
                         case 1: case 3: m->curves_[c.qualifier] = data; break;
                         case 2: case 4: m->descrips_[c.qualifier] = data; break;
                         // A start sets the flag and the speed together.
                         case 5: m->motors_[0] = MotorState{true, GetU16(data.data())}; break;
                         // A speed change leaves the running flag alone, so it does not start a
                         // motor that is stopped.
                         case 8: m->motors_[0].speed = GetU16(data.data()); break;
                         case 9: m->motors_[1] = MotorState{true, GetU16(data.data())}; break;
                         default: break;
                       }
                     }});
  device.SetCommand(kOpRead, kCodeMotor, {[m](ScannerDevice&, const Command& c) {
                                            Outcome o;
                                            std::lock_guard<std::mutex> g(m->mu_);
                                            // The description has a fixed size and is checked on
                                            // its own, before the general limit that covers the
                                            // other qualifiers. Only 1, 2, 7 and 0x0B can be read;
                                            // curve 3 and description 4 are seen through
                                            // MotorCurve and MotorDescrip.
                                            if (c.qualifier == 2) {
                                              if (c.length != kMotorDescripBytes) return Refused();
                                              auto it = m->descrips_.find(2);
                                              if (it != m->descrips_.end()) o.data = it->second;
                                              return o;
                                            }
                                            if (c.length > kMaxServiceBytes) return Refused();
                                            if (c.qualifier == 1) {
                                              auto it = m->curves_.find(1);
                                              if (it != m->curves_.end()) o.data = it->second;
                                            } else if (c.qualifier == 7 || c.qualifier == 0x0B) {
                                              // Status: running, then the speed (u16).
                                              const MotorState& s = m->motors_[c.qualifier == 7 ? 0 : 1];
                                              // Three bytes, low byte of the speed first: a motor
                                              // running at 300 (0x012C) gives 01 2C 01. The zeros
                                              // reserve the space that PutU16 fills.
                                              o.data = {static_cast<uint8_t>(s.running ? 1 : 0), 0, 0};
                                              PutU16(&o.data[1], s.speed);
                                            } else {
                                              return Refused();
                                            }
                                            return o;
                                          },
                                          nullptr});

  // Commands without data: counted.
  for (uint8_t code : kServiceCommands) {
    device.SetCommand(kOpCommand, code, {[m](ScannerDevice&, const Command& c) {
                                           std::lock_guard<std::mutex> g(m->mu_);
                                           // The first use of a code creates its counter at 0.
                                           // Qualifier and length are not looked at, so every
                                           // command with the code counts.
                                           ++m->commands_[c.code];
                                           return Outcome{};
                                         },
                                         nullptr});
  }

  // Panel values and texts: any qualifier, kept in order.
  device.SetCommand(kOpWrite, kCodePanelValue,
                    {[m](ScannerDevice&, const Command& c) {
                       if (c.length > kMaxServiceBytes) return Refused();
                       if (c.length == 0) {
                         std::lock_guard<std::mutex> g(m->mu_);
                         // An empty value is a real entry and takes its place in the order like
                         // the others.
                         m->panel_.emplace_back(c.qualifier, Bytes{});
                       }
                       return Outcome{};
                     },
                     [m](ScannerDevice&, const Command& c, const Bytes& data) {
                       std::lock_guard<std::mutex> g(m->mu_);
                       m->panel_.emplace_back(c.qualifier, data);
                     }});

  // Readouts.
  device.SetCommand(kOpRead, kCodeUSBSpeed, {[m](ScannerDevice&, const Command& c) {
                                               // A single byte, as set by SetUSBSpeed; any other
                                               // length is refused.
                                               if (c.qualifier != 0 || c.length != 1) return Refused();
                                               Outcome o;
                                               std::lock_guard<std::mutex> g(m->mu_);
                                               o.data = {m->usbSpeed_};
                                               return o;
                                             },
                                             nullptr});
  for (uint8_t code : {kCodeExposeTime, kCodeDSPReference}) {
    const uint32_t size = code == kCodeExposeTime ? kExposeTimeBytes : kDSPReferenceBytes;
    device.SetCommand(kOpRead, code, {[size](ScannerDevice&, const Command& c) {
                                        if (c.qualifier != 0 || c.length != size) return Refused();
                                        Outcome o;
                                        o.data.resize(size);
                                        // The bytes are generated from the code in the command, so
                                        // the two readouts differ in their pattern as well as
                                        // their size.
                                        for (size_t i = 0; i < size; ++i) o.data[i] = ReadoutByte(c.code, i);
                                        return o;
                                      },
                                      nullptr});
  }

  // Ultrasonic samples: the u16 count in the data phase, then the first and the second
  // series (s16 little-endian) as two further transmissions; none of them for no samples.
  device.SetCommand(kOpRead, kCodeUltraSonic, {[m](ScannerDevice&, const Command& c) {
                                                 // The host asks only for the two-byte count; the
                                                 // series follow outside the requested length.
                                                 if (c.qualifier != 0 || c.length != 2) return Refused();
                                                 Outcome o;
                                                 std::lock_guard<std::mutex> g(m->mu_);
                                                 const size_t n = m->ultrasonic_.size();
                                                 // The cast loses nothing, because SetUltraSonic
                                                 // keeps at most 65535 samples.
                                                 o.data = U16Bytes(static_cast<uint16_t>(n));
                                                 if (n > 0) {
                                                   // The pairs are split into two arrays of two bytes
                                                   // per sample. For (1, -1) and (2, -2) the first is
                                                   // 01 00 02 00 and the second FF FF FE FF.
                                                   Bytes first(2 * n), second(2 * n);
                                                   for (size_t i = 0; i < n; ++i) {
                                                     PutU16(&first[2 * i], static_cast<uint16_t>(m->ultrasonic_[i].first));
                                                     PutU16(&second[2 * i], static_cast<uint16_t>(m->ultrasonic_[i].second));
                                                   }
                                                   // The order matters: nothing in the units tells the
                                                   // host which series it is reading.
                                                   o.extraUnits.push_back(std::move(first));
                                                   o.extraUnits.push_back(std::move(second));
                                                 }
                                                 return o;
                                               },
                                               nullptr});

  // Display module.
  device.SetCommand(kOpWrite, kCodeLCM,
                    {[m](ScannerDevice&, const Command& c) {
                       if (!LengthFits(LCMWriteLength(c.qualifier), c.length)) return Refused();
                       std::lock_guard<std::mutex> g(m->mu_);
                       // Qualifier 4 must be tested before the length. Its length is always 0
                       // here, so the other branch would store an empty record for it instead of
                       // counting it.
                       if (c.qualifier == 4) ++m->lcmDefaults_;
                       else if (c.length == 0) m->lcm_[c.qualifier].clear();
                       return Outcome{};
                     },
                     [m](ScannerDevice&, const Command& c, const Bytes& data) {
                       std::lock_guard<std::mutex> g(m->mu_);
                       m->lcm_[c.qualifier] = data;
                     }});
  device.SetCommand(kOpRead, kCodeLCM, {[m](ScannerDevice&, const Command& c) {
                                          // The profile index (6) and the value written with
                                          // qualifier 7 are the only display data that can be
                                          // read, one byte each.
                                          if ((c.qualifier != 6 && c.qualifier != 7) || c.length != 1) return Refused();
                                          Outcome o;
                                          std::lock_guard<std::mutex> g(m->mu_);
                                          if (c.qualifier == 6) {
                                            o.data = {m->lcmProfileIndex_};
                                          } else {
                                            auto it = m->lcm_.find(7);
                                            // Until the host has written qualifier 7, the answer
                                            // is 0. The test for an empty record guards the access
                                            // to its first byte.
                                            o.data = {it != m->lcm_.end() && !it->second.empty() ? it->second[0]
                                                                                                 : uint8_t{0}};
                                          }
                                          return o;
                                        },
                                        nullptr});

  // Panel firmware, pick pressure, debug data from the host: kept as they came.
  device.SetCommand(kOpWrite, kCodeFWPanelCode,
                    {[m](ScannerDevice&, const Command& c) {
                       if (c.qualifier != 0 || c.length > kMaxServiceBytes) return Refused();
                       if (c.length == 0) {
                         std::lock_guard<std::mutex> g(m->mu_);
                         // An empty Bytes, not a reset: FWPanelCode then tells an empty write from
                         // no write at all.
                         m->fwPanel_ = Bytes{};
                       }
                       return Outcome{};
                     },
                     [m](ScannerDevice&, const Command&, const Bytes& data) {
                       std::lock_guard<std::mutex> g(m->mu_);
                       m->fwPanel_ = data;
                     }});
  device.SetCommand(kOpWrite, kCodePickPressure,
                    {[](ScannerDevice&, const Command& c) {
                       // One fixed-size record, so there is no empty case to handle here.
                       return c.qualifier == 0 && c.length == kPickPressureBytes ? Outcome{} : Refused();
                     },
                     [m](ScannerDevice&, const Command&, const Bytes& data) {
                       std::lock_guard<std::mutex> g(m->mu_);
                       m->pickPressure_ = data;
                     }});
  device.SetCommand(kOpWrite, kCodeDebugPC2FW,
                    {[m](ScannerDevice&, const Command& c) {
                       // Any qualifier is accepted, and each keeps only its last data.
                       if (c.length > kMaxServiceBytes) return Refused();
                       if (c.length == 0) {
                         std::lock_guard<std::mutex> g(m->mu_);
                         m->debugFromHost_[c.qualifier].clear();
                       }
                       return Outcome{};
                     },
                     [m](ScannerDevice&, const Command& c, const Bytes& data) {
                       std::lock_guard<std::mutex> g(m->mu_);
                       m->debugFromHost_[c.qualifier] = data;
                     }});

  // Debug data to the host: the u32 size in the data phase, then the bytes as one further
  // transmission (none for no data).
  device.SetCommand(kOpRead, kCodeDebugFW2PC, {[m](ScannerDevice&, const Command& c) {
                                                 // The length asked is that of the u32 size, not of
                                                 // the data. The qualifier is not checked: one with
                                                 // nothing set answers size 0.
                                                 if (c.length != 4) return Refused();
                                                 Outcome o;
                                                 std::lock_guard<std::mutex> g(m->mu_);
                                                 Bytes data;
                                                 std::optional<uint32_t> announce;
                                                 auto it = m->debugToHost_.find(c.qualifier);
                                                 if (it != m->debugToHost_.end()) {
                                                   // Copied, so the data stays in the model and a
                                                   // repeated read gives the same answer.
                                                   data = it->second.data;
                                                   announce = it->second.announce;
                                                 }
                                                 o.data.resize(4);
                                                 // The size must be taken before the data is moved
                                                 // away on the next line. With 10 bytes set and 100
                                                 // announced, the host is told 100 and sent 10;
                                                 // without an announcement it is told 10. An
                                                 // announced size is reported even when there is no
                                                 // data to send.
                                                 PutU32(o.data.data(), announce.value_or(static_cast<uint32_t>(data.size())));
                                                 if (!data.empty()) o.extraUnits.push_back(std::move(data));
                                                 return o;
                                               },
                                               nullptr});
}

// ---- button presses -------------------------------------------------------------------

ButtonPresses::ButtonPresses(ScannerDevice& device, std::vector<Press> presses)
    : device_(device), presses_(std::move(presses)), thread_([this] { Run(); }) {}

// Ends the replay early if needed: presses whose time has not come are dropped, and the destructor
// returns only after the thread has finished.
ButtonPresses::~ButtonPresses() {
  {
    // Setting the flag under the lock keeps the thread from missing it between its check and its
    // wait.
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  // Run and WaitAllDelivered wait on the same condition, so all waiters must be woken; each checks
  // its own predicate again.
  cv_.notify_all();
  thread_.join();
}

size_t ButtonPresses::Delivered() {
  std::lock_guard<std::mutex> g(mu_);
  return delivered_;
}

bool ButtonPresses::WaitAllDelivered(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mu_);
  // True as soon as the count reaches the list size, at once for an empty list; false if the limit
  // passes first.
  return cv_.wait_for(g, limit, [this] { return delivered_ == presses_.size(); });
}

void ButtonPresses::Run() {
  // Every time in the list counts from here, not from the previous press: 100 ms and 250 ms are
  // delivered 150 ms apart, and a slow delivery does not push the later ones back.
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> g(mu_);
  for (const Press& p : presses_) {
    // Returns true only when a stop was requested; false means that the time has come. A time
    // already past does not wait, so presses go out in list order even if their times are not
    // sorted.
    if (cv_.wait_until(g, start + p.at, [this] { return stop_; })) return;
    // The lock is released while the device is called, so Delivered and the destructor are not
    // held up by it and mu_ is never held during that call.
    g.unlock();
    device_.QueueInterrupt(p.packet);
    g.lock();
    // Counted after the packet is queued, so a caller that sees the count knows the device already
    // has it.
    ++delivered_;
    // Wakes WaitAllDelivered, which checks the count after each press.
    cv_.notify_all();
  }
}

}  // namespace fenro::sim
