// The simulated scanner: its state, its command table and the exchange engine that turns
// bulk-out bytes into replies and data phases. One ScannerDevice serves every connection
// of one device name; the server calls it from one thread, tests call its setters from
// theirs, and one mutex guards it all.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "simulator/lamp_nvram.h"
#include "simulator/image_stream.h"
#include "simulator/scanner_commands.h"
#include "simulator/service_ops.h"
#include "simulator/tables.h"
#include "simulator/wire.h"

namespace fenro::sim {

class ScannerDevice;

// Bulk-in transmissions made one at a time, when the host's reads come up to them (an image
// stream that is never built ahead). Next runs under the device's lock; nullopt ends it.
class UnitSource {
 public:
  virtual ~UnitSource() = default;
  virtual std::optional<Bytes> Next() = 0;
};

// What a command does, as its handler decides it.
struct Outcome {
  uint32_t deviceError = 0;       // reply bytes 0-3; non-zero: no data phase follows
  bool noReply = false;           // the device sends nothing at all for this command
  std::optional<std::array<uint8_t, 8>> tail;  // reply bytes 8-15; default: panel count, error
  Bytes data;                     // read data phase; cut or zero-padded to the announced length
  std::vector<Bytes> extraUnits;  // further bulk-in transmissions after the data phase
  std::shared_ptr<UnitSource> stream;  // and then these, made as the host reads
  bool noDataPhase = false;       // a read whose data comes as extraUnits instead (image streams)
  bool dropQueued = false;        // drop what the link still has queued before answering
  uint32_t busyPolls = 0;  // the next status inquiries report the firmware busy this many times
};

using CommandHandler = std::function<Outcome(ScannerDevice&, const Command&)>;
using WriteHandler = std::function<void(ScannerDevice&, const Command&, const Bytes&)>;

struct CommandEntry {
  CommandHandler onCommand;
  WriteHandler onWriteData;  // called with the whole write data phase once it arrived
  // A read whose data is made as the host reads it (the image read): its announced length is
  // the whole job, not one transfer, and builds nothing.
  bool streamed = false;
};

// Pipe-level faults. Each applies to the next `count` matching operations (0 = until cleared).
enum class FaultKind {
  kNoReply,        // next command: no reply, no data phase
  kShortReply,     // next command: reply cut to `value` bytes
  kDelayReply,     // next command: reply and data become readable after `value` real ms
  kDeviceError,    // next command: reply carries device code `value`, no data phase
  // next command: its reply (with its data phase) is held until the host gives up on the read
  // that waits for it (cancels it), so that it comes to the host's next read, in place of the
  // next command's reply; `value` non-zero: the held reply carries that device code instead
  kStaleReply,
  // next command: its reply comes; its data phase is held until the host gives up on it
  kStaleData,
  kStallIn,        // bulk reads never complete (until cancelled)
  kStallOut,       // bulk writes never complete (until cancelled)
  kShortWrite,     // bulk write delivers only its first `value` bytes
  kWriteError,     // bulk write completes with Windows error `value` (default 31)
  kReadError,      // bulk read completes with Windows error `value` (default 31)
  kOversizeRead,   // bulk read completion carries `value` bytes more than asked
  kHostileLength,  // bulk read completion frame claims a payload length of `value`
  kDescriptorError,  // descriptor request completes with error `value` (default 31)
  kEventError,       // interrupt wait completes with error `value` (default 31)
};

struct Fault {
  FaultKind kind;
  uint32_t value = 0;
  uint32_t count = 1;
  // Command faults only: match this operation/wire code (nullopt = any).
  std::optional<uint8_t> op;
  std::optional<uint8_t> code;
  uint32_t skip = 0;  // matching operations to let through before the fault applies
};

// One command as the device received it.
struct ExchangeRecord {
  std::array<uint8_t, kPacketSize> packet{};
  Command command;
  bool replied = false;
  uint32_t deviceError = 0;
  Bytes writeData;          // the write data phase, once complete
  bool writeComplete = false;
};

struct PipeCounters {
  uint64_t bulkOut = 0;     // bulk-out requests
  uint64_t bulkIn = 0;      // bulk-in requests
  uint64_t bulkInServed = 0;  // bulk-in requests completed with data
  uint64_t eventWaits = 0;
  uint64_t descriptors = 0;
  uint64_t cancels = 0;
  uint64_t runts = 0;       // bulk-outs in command state that were not 16 bytes
  uint64_t connections = 0;
};

// The device state every reply carries.
struct DeviceState {
  uint8_t sensor = 0x02;  // paper in the feeder
  uint8_t buttons = 0;
  uint8_t fwInfo = 0;
  uint8_t pageCount = 0;
  uint8_t panelCount = 0;
  uint8_t panelError = 0;
  uint32_t condition = 0;  // standing device code the status inquiry reports (0 = none)
};

class ScannerDevice {
 public:
  ScannerDevice();

  // -- Set-up and inspection (any thread) -----------------------------------------------
  void SetDescriptor(const Descriptor& d);
  Descriptor GetDescriptor();
  void SetChannel(const ChannelInfo& c);
  DeviceState State();
  void SetState(const DeviceState& s);
  // Adds or replaces the entry for (op, wire code). Later features extend the table so.
  void SetCommand(uint8_t op, uint8_t code, CommandEntry entry);
  void RemoveCommand(uint8_t op, uint8_t code);
  void AddFault(const Fault& f);
  void ClearFaults();
  // Queues an interrupt packet (at most 64 bytes); waiting connections get it in turn.
  bool QueueInterrupt(const Bytes& packet);
  size_t PendingInterrupts();
  // Capability words 0-6 of the capability read.
  void SetCapabilityWords(const std::array<uint32_t, 7>& w);
  std::vector<ExchangeRecord> Exchanges();
  void ClearExchanges();
  PipeCounters Counters();
  // State of the scanner's own command answers (scanner_commands.h).
  ScannerModel& Model() { return model_; }
  // The paper path and image stream (image_stream.h).
  ImageStream& Stream() { return stream_; }
  // The live device state, for command handlers only (they run under the device's lock).
  DeviceState& LockedState() { return state_; }
  // The image tables it keeps (tables.h); its lamp, NVRAM and calibration (lamp_nvram.h).
  TableStore& Tables() { return tables_; }
  LampNvram& LampAndNvram() { return lampNvram_; }
  // Firmware, options, motors, panel module, readouts and dumps (service_ops.h).
  ServiceModel& Service() { return service_; }

  // -- Engine (server thread; each takes the lock itself) -------------------------------
  // A per-connection exchange state; the engine never shares replies between connections.
  using Clock = std::chrono::steady_clock;
  struct Unit {
    Bytes bytes;
    Clock::time_point readyAt;
    std::shared_ptr<UnitSource> source;  // set: stands for the units it will make
    bool held = false;  // sent only once the host gave up on a read (a stale reply)
  };
  struct Pending {
    uint32_t id;
    uint32_t max;
  };
  struct Link {
    uint64_t serial = 0;
    bool expectingData = false;
    size_t exchangeIndex = 0;  // record of the command whose write data is expected
    Command dataCommand;
    Bytes dataSoFar;
    std::deque<Unit> bulkIn;
    std::deque<Pending> reads;
    std::vector<uint32_t> stalled;
    std::vector<Bytes> outbox;  // frames to send
  };
  Link* Attach();
  void Detach(Link* link);
  // Each handles one request frame; completion frames go to the link's outbox (or, for
  // interrupt packets, to whichever link waits). Returns false for a malformed frame.
  bool OnFrame(Link* link, const FrameHeader& h, const Bytes& payload);
  // Delivers what became ready; returns the time of the next delayed unit, if any.
  std::optional<Clock::time_point> Pump();
  // Moves every link's outbox frames into `out` keyed by link.
  std::vector<std::pair<Link*, Bytes>> TakeOutput();
  // Wakes the server when a setter changes something a waiting link may want.
  void SetWakeup(std::function<void()> wake);

 private:
  void Wake();
  Outcome RunCommand(const Command& c);
  void OnPacket(Link* l, const uint8_t* p, size_t n);
  void OnBulkOut(Link* l, uint32_t id, const Bytes& data);
  void OnBulkIn(Link* l, uint32_t id, uint32_t max);
  void OnEventWait(Link* l, uint32_t id, uint32_t max);
  void OnCancel(Link* l, uint32_t id);
  std::optional<Fault> TakeFault(std::initializer_list<FaultKind> kinds,
                                 const Command* c = nullptr);
  void PumpLocked();
  std::optional<Clock::time_point> NextDueLocked();
  void Complete(Link* l, uint32_t id, uint32_t status, uint32_t count, const uint8_t* d,
                size_t n);
  Outcome StatusInquiry(const Command& c);

  std::mutex mu_;
  Descriptor descriptor_;
  ChannelInfo channel_;
  DeviceState state_;
  std::array<uint32_t, 7> capWords_{};
  std::map<uint16_t, CommandEntry> table_;  // key: op << 8 | code
  std::vector<Fault> faults_;
  std::deque<Bytes> interrupts_;
  struct Waiter {
    Link* link;
    uint32_t id;
    uint32_t max;
  };
  std::deque<Waiter> eventWaiters_;
  std::vector<ExchangeRecord> exchanges_;
  PipeCounters counters_;
  std::vector<std::unique_ptr<Link>> links_;
  uint64_t nextSerial_ = 1;
  std::function<void()> wake_;
  ScannerModel model_;
  ImageStream stream_;
  TableStore tables_;
  LampNvram lampNvram_;
  ServiceModel service_;
  uint32_t busyPolls_ = 0;  // status inquiries still to report busy
};

}  // namespace fenro::sim
