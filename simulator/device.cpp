/*
 * Plays the device end of a scanner's bulk and interrupt pipes for one or more attached links,
 * with injectable faults. OnFrame takes a decoded request, and a command packet in a bulk write
 * runs a handler from the command table, whose Outcome becomes transmissions queued on that link.
 * PumpLocked pairs those transmissions with waiting reads, and interrupt packets with event waits,
 * and leaves completion frames in the link's outbox for TakeOutput to collect. Pump does the same
 * pairing without a new request and returns when it is next worth calling. One mutex guards the
 * state, and command handlers run while it is held.
 */
#include "simulator/device.h"

#include <algorithm>

#include "device_control/device_ids.h"

namespace fenro::sim {

namespace {

constexpr uint32_t kGenFailure = 31;        // what a failed pipe operation completes with
constexpr uint32_t kAborted = 995;          // a cancelled request
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kWrongCode = 0x201;      // device code for a command it does not know
constexpr size_t kMaxInterrupt = 64;

// Packs op and code into one table key, op in the high byte: op 0x12 with code 0x03 gives 0x1203,
// so no two pairs share a key.
uint16_t Key(uint8_t op, uint8_t code) { return static_cast<uint16_t>(op << 8 | code); }

// These kinds are drawn once per parsed command packet, and are the only ones for which TakeFault
// honours the op and code filters.
bool IsCommandFault(FaultKind k) {
  return k == FaultKind::kNoReply || k == FaultKind::kShortReply || k == FaultKind::kDelayReply ||
         k == FaultKind::kDeviceError || k == FaultKind::kStaleReply || k == FaultKind::kStaleData;
}

}  // namespace

ScannerDevice::ScannerDevice() {
  descriptor_.vendorId = fenro_ids::kVendorId;
  descriptor_.productId = fenro_ids::kProductId1;
  // The commands the chip layer sends on its own behalf. Everything else is added by the
  // features that need it.
  SetCommand(kOpInquiry, 0x02, {[](ScannerDevice& d, const Command& c) {
                                  // Handlers run from OnFrame with mu_ already held, so they must
                                  // use the members directly. Calling a public method that locks,
                                  // such as State or SetCommand, would lock a non-recursive mutex
                                  // twice.
                                  return d.StatusInquiry(c);
                                },
                                nullptr});
  SetCommand(kOpRead, 0x01, {[](ScannerDevice& d, const Command&) {
                               Outcome o;
                               o.data.resize(28);
                               // Word i lands at byte 4 * i, so word 2 fills bytes 8 to 11.
                               // OnPacket then fits the 28 bytes to the length the host announced:
                               // a read of 12 gets the first three words, a read of 40 gets 12
                               // zero bytes at the end.
                               for (size_t i = 0; i < 7; ++i) PutU32(&o.data[4 * i], d.capWords_[i]);
                               return o;
                             },
                             nullptr});
  // Abort and pause: the device answers neither.
  for (uint8_t code : {uint8_t{0x07}, uint8_t{0x33}}) {
    SetCommand(kOpCommand, code, {[](ScannerDevice&, const Command&) {
                                    Outcome o;
                                    o.noReply = true;
                                    return o;
                                  },
                                  nullptr});
  }
  // SetCommand overwrites, so an installer that registers an op and code already set above
  // replaces that entry.
  InstallScannerCommands(*this, &model_);
  InstallImageStream(*this, &stream_);
  InstallTableCommands(*this, &tables_);
  InstallLampNvramCommands(*this, &lampNvram_);
  InstallServiceCommands(*this, &service_);
}

// The condition travels as the reply's error value; OnPacket fills in the remaining status fields.
// A non-zero condition therefore also makes this an error reply.
Outcome ScannerDevice::StatusInquiry(const Command&) {
  Outcome o;
  o.deviceError = state_.condition;
  return o;
}

// ---- set-up -------------------------------------------------------------------------

void ScannerDevice::SetDescriptor(const Descriptor& d) {
  std::lock_guard<std::mutex> g(mu_);
  descriptor_ = d;
}
Descriptor ScannerDevice::GetDescriptor() {
  std::lock_guard<std::mutex> g(mu_);
  return descriptor_;
}
void ScannerDevice::SetChannel(const ChannelInfo& c) {
  std::lock_guard<std::mutex> g(mu_);
  channel_ = c;
}
DeviceState ScannerDevice::State() {
  std::lock_guard<std::mutex> g(mu_);
  return state_;
}
// No wake is needed, because the state is only read when a later command is answered. Replies
// already queued keep the values they were encoded with.
void ScannerDevice::SetState(const DeviceState& s) {
  std::lock_guard<std::mutex> g(mu_);
  state_ = s;
}
void ScannerDevice::SetCommand(uint8_t op, uint8_t code, CommandEntry entry) {
  std::lock_guard<std::mutex> g(mu_);
  table_[Key(op, code)] = std::move(entry);
}
void ScannerDevice::RemoveCommand(uint8_t op, uint8_t code) {
  std::lock_guard<std::mutex> g(mu_);
  table_.erase(Key(op, code));
}
// The inner scope releases mu_ before Wake, which takes it again. ClearFaults and QueueInterrupt
// follow the same pattern.
void ScannerDevice::AddFault(const Fault& f) {
  {
    std::lock_guard<std::mutex> g(mu_);
    faults_.push_back(f);
  }
  Wake();
}
void ScannerDevice::ClearFaults() {
  {
    std::lock_guard<std::mutex> g(mu_);
    faults_.clear();
  }
  Wake();
}
// Accepts 1 to 64 bytes. True means the packet is queued, not that a host has received it; it
// stays until an event wait takes it.
bool ScannerDevice::QueueInterrupt(const Bytes& packet) {
  if (packet.empty() || packet.size() > kMaxInterrupt) return false;
  {
    std::lock_guard<std::mutex> g(mu_);
    interrupts_.push_back(packet);
  }
  Wake();
  return true;
}
size_t ScannerDevice::PendingInterrupts() {
  std::lock_guard<std::mutex> g(mu_);
  return interrupts_.size();
}
void ScannerDevice::SetCapabilityWords(const std::array<uint32_t, 7>& w) {
  std::lock_guard<std::mutex> g(mu_);
  capWords_ = w;
}
std::vector<ExchangeRecord> ScannerDevice::Exchanges() {
  std::lock_guard<std::mutex> g(mu_);
  return exchanges_;
}
void ScannerDevice::ClearExchanges() {
  std::lock_guard<std::mutex> g(mu_);
  exchanges_.clear();
}
PipeCounters ScannerDevice::Counters() {
  std::lock_guard<std::mutex> g(mu_);
  return counters_;
}
// Copies the callback under the lock but calls it after release, so the callback may itself call
// Pump or TakeOutput without deadlocking. With no callback set this does nothing.
void ScannerDevice::Wake() {
  std::function<void()> w;
  {
    std::lock_guard<std::mutex> g(mu_);
    w = wake_;
  }
  if (w) w();
}

void ScannerDevice::SetWakeup(std::function<void()> wake) {
  std::lock_guard<std::mutex> g(mu_);
  wake_ = std::move(wake);
}

// ---- engine -------------------------------------------------------------------------

ScannerDevice::Link* ScannerDevice::Attach() {
  std::lock_guard<std::mutex> g(mu_);
  links_.push_back(std::make_unique<Link>());
  links_.back()->serial = nextSerial_++;
  ++counters_.connections;
  return links_.back().get();
}

void ScannerDevice::Detach(Link* link) {
  std::lock_guard<std::mutex> g(mu_);
  // Event waits are kept per device, not per link, so this link's waits must go too. Otherwise a
  // later interrupt would be completed into a destroyed link.
  eventWaiters_.erase(std::remove_if(eventWaiters_.begin(), eventWaiters_.end(),
                                     [&](const Waiter& w) { return w.link == link; }),
                      eventWaiters_.end());
  links_.erase(std::remove_if(links_.begin(), links_.end(),
                              [&](const std::unique_ptr<Link>& l) { return l.get() == link; }),
               links_.end());
}

// Returns the first fault in insertion order that fits, using up one of its shots. Only requests
// that pass the filters count against skip: with skip 2 and count 1, two matching requests go
// through, the third gets the fault, and the entry is removed. A count of 0 never runs out and
// lasts until ClearFaults. Callers must hold mu_.
std::optional<Fault> ScannerDevice::TakeFault(std::initializer_list<FaultKind> kinds,
                                              const Command* c) {
  for (size_t i = 0; i < faults_.size(); ++i) {
    Fault& f = faults_[i];
    if (std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end()) continue;
    if (IsCommandFault(f.kind) && c != nullptr) {
      if (f.op && *f.op != c->op) continue;
      if (f.code && *f.code != c->code) continue;
    }
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    // Copied first, because the erase below invalidates the reference f.
    Fault taken = f;
    if (f.count > 0 && --f.count == 0) faults_.erase(faults_.begin() + static_cast<long>(i));
    return taken;
  }
  return std::nullopt;
}

// Only appends to the outbox; nothing reaches the host until TakeOutput is called. The caller
// holds mu_, and status 0 means success.
void ScannerDevice::Complete(Link* l, uint32_t id, uint32_t status, uint32_t count,
                             const uint8_t* d, size_t n) {
  l->outbox.push_back(EncodeCompletion(id, status, count, d, n));
}

// An unknown command is answered with an error rather than silence, and since an error ends the
// exchange, no data phase follows it.
Outcome ScannerDevice::RunCommand(const Command& c) {
  auto it = table_.find(Key(c.op, c.code));
  if (it == table_.end() || !it->second.onCommand) {
    Outcome o;
    o.deviceError = kWrongCode;
    return o;
  }
  return it->second.onCommand(*this, c);
}

void ScannerDevice::OnPacket(Link* l, const uint8_t* p, size_t n) {
  auto cmd = ParseCommand(p, n);
  if (!cmd) {
    ++counters_.runts;
    return;
  }
  ExchangeRecord rec;
  std::copy(p, p + kPacketSize, rec.packet.begin());
  rec.command = *cmd;

  auto fault = TakeFault({FaultKind::kNoReply, FaultKind::kShortReply, FaultKind::kDelayReply,
                          FaultKind::kDeviceError, FaultKind::kStaleReply, FaultKind::kStaleData},
                         &*cmd);
  // A read longer than the link ever carries is not taken, so that no announced length
  // makes the device build its data; a streamed read builds nothing ahead.
  Outcome o;
  const auto entry = table_.find(Key(cmd->op, cmd->code));
  const bool streamed = entry != table_.end() && entry->second.streamed;
  if (cmd->op == kOpRead && cmd->length > kMaxFramePayload && !streamed)
    o.deviceError = kWrongCode;
  else
    o = RunCommand(*cmd);
  // The handler has already run by now, so an injected error changes what the host is told but
  // does not undo what the command did.
  if (fault && fault->kind == FaultKind::kDeviceError) o.deviceError = fault->value;
  const bool staleReply = fault && fault->kind == FaultKind::kStaleReply;
  // A stale reply holds back the reply and whatever follows it. Stale data alone lets the reply
  // through and holds only the units after it.
  const bool staleData = staleReply || (fault && fault->kind == FaultKind::kStaleData);
  if (staleReply && fault->value != 0) o.deviceError = fault->value;
  if (fault && fault->kind == FaultKind::kNoReply) o.noReply = true;
  rec.deviceError = o.deviceError;
  rec.replied = !o.noReply;
  exchanges_.push_back(rec);
  // Must come before this command's own reply is queued, or that would be dropped as well.
  if (o.dropQueued) l->bulkIn.clear();
  if (o.noReply) {
    // A command without a reply may still make the device send something later; one whose
    // reply was lost sends nothing.
    if (fault && fault->kind == FaultKind::kNoReply) return;
    for (auto& u : o.extraUnits) l->bulkIn.push_back(Unit{std::move(u), Clock::now(), nullptr});
    if (o.stream) l->bulkIn.push_back(Unit{{}, Clock::now(), std::move(o.stream)});
    return;
  }

  Reply r;
  r.lastErr = o.deviceError;
  r.sensor = state_.sensor;
  r.buttons = state_.buttons;
  r.fwInfo = state_.fwInfo;
  r.pageCount = state_.pageCount;
  // Counts down on status inquiries only, and hides only an idle fwInfo of 0. After a command
  // returns busyPolls 2, the next two inquiries report 1 and the third reports the real value. The
  // count is set after this check, so a command does not use up its own first poll.
  if (cmd->op == kOpInquiry && cmd->code == 0x02 && busyPolls_ > 0) {
    --busyPolls_;
    if (r.fwInfo == 0) r.fwInfo = 1;
  }
  if (o.busyPolls > 0) busyPolls_ = o.busyPolls;
  if (o.tail) {
    r.tail = *o.tail;
  } else {
    r.tail[0] = state_.panelCount;
    r.tail[1] = state_.panelError;
  }
  auto bytes = EncodeReply(r);
  Unit reply{Bytes(bytes.begin(), bytes.end()), Clock::now(), nullptr, staleReply};
  // Cuts only the reply; a data phase still follows. A value of 4 leaves the first 4 bytes, while
  // 0 leaves an empty transmission that still completes one read, with count 0.
  if (fault && fault->kind == FaultKind::kShortReply)
    reply.bytes.resize(std::min<size_t>(fault->value, kReplySize));
  if (fault && fault->kind == FaultKind::kDelayReply)
    reply.readyAt += std::chrono::milliseconds(fault->value);
  const auto readyAt = reply.readyAt;
  l->bulkIn.push_back(std::move(reply));
  if (o.deviceError != 0) return;  // an error reply ends the exchange

  if (cmd->op == kOpRead && cmd->length > 0 && !o.noDataPhase) {
    o.data.resize(cmd->length);  // exactly the announced length
    l->bulkIn.push_back(Unit{std::move(o.data), readyAt, nullptr, staleData});
  }
  for (auto& u : o.extraUnits) l->bulkIn.push_back(Unit{std::move(u), readyAt, nullptr, staleData});
  if (o.stream) l->bulkIn.push_back(Unit{{}, readyAt, std::move(o.stream), staleData});
  // From here the link's bulk writes are data, not commands, until the announced length has
  // arrived. Because error replies returned earlier, a refused write leaves the link in command
  // state.
  if (cmd->op == kOpWrite && cmd->length > 0) {
    l->expectingData = true;
    l->dataCommand = *cmd;
    l->dataSoFar.clear();
    l->exchangeIndex = exchanges_.size() - 1;
  }
}

void ScannerDevice::OnBulkOut(Link* l, uint32_t id, const Bytes& data) {
  ++counters_.bulkOut;
  // The order of these checks matters: a fault is only consumed or skipped when its check is
  // reached, so a stalled write leaves write-error and short-write faults untouched.
  if (TakeFault({FaultKind::kStallOut})) {
    l->stalled.push_back(id);
    return;
  }
  if (auto f = TakeFault({FaultKind::kWriteError})) {
    Complete(l, id, f->value ? f->value : kGenFailure, 0, nullptr, 0);
    return;
  }
  // A short write delivers the bytes it reports, as a transfer cut off on the bus does:
  // they count toward a data phase; in command state they are a runt.
  size_t size = data.size();
  if (auto f = TakeFault({FaultKind::kShortWrite})) size = std::min<size_t>(f->value, size);
  uint32_t accepted = static_cast<uint32_t>(size);
  if (l->expectingData) {
    // Bytes beyond the announced length are not taken and are not parsed as a command. With 10
    // announced and 6 received, a write of 8 completes with count 4.
    const size_t want = l->dataCommand.length - l->dataSoFar.size();
    accepted = static_cast<uint32_t>(std::min(want, size));
    l->dataSoFar.insert(l->dataSoFar.end(), data.begin(), data.begin() + accepted);
    if (l->dataSoFar.size() == l->dataCommand.length) {
      l->expectingData = false;
      if (l->exchangeIndex < exchanges_.size()) {
        exchanges_[l->exchangeIndex].writeData = l->dataSoFar;
        exchanges_[l->exchangeIndex].writeComplete = true;
      }
      auto it = table_.find(Key(l->dataCommand.op, l->dataCommand.code));
      if (it != table_.end() && it->second.onWriteData)
        it->second.onWriteData(*this, l->dataCommand, l->dataSoFar);
      l->dataSoFar.clear();
    }
  } else {
    OnPacket(l, data.data(), size);
  }
  Complete(l, id, 0, accepted, nullptr, 0);
}

void ScannerDevice::OnBulkIn(Link* l, uint32_t id, uint32_t max) {
  ++counters_.bulkIn;
  if (TakeFault({FaultKind::kStallIn})) {
    l->stalled.push_back(id);  // only a cancel ends it
    return;
  }
  if (auto f = TakeFault({FaultKind::kReadError})) {
    Complete(l, id, f->value ? f->value : kGenFailure, 0, nullptr, 0);
    return;
  }
  if (auto f = TakeFault({FaultKind::kOversizeRead})) {
    // Returns at least one byte more than was asked for: max 512 with value 0 gives 513 bytes.
    // Queued transmissions are left alone.
    Bytes junk(static_cast<size_t>(max) + std::max<uint32_t>(f->value, 1), 0xEE);
    Complete(l, id, 0, static_cast<uint32_t>(junk.size()), junk.data(), junk.size());
    return;
  }
  if (auto f = TakeFault({FaultKind::kHostileLength})) {
    // Built by hand instead of through EncodeCompletion, so the announced sizes need not match the
    // few bytes really sent. Value 0 selects the defaults 0xFFFFFFF0 and, 8 lower, 0xFFFFFFE8.
    Bytes frame(kFrameHeader + 8, 0);
    PutU32(&frame[0], kFrameComplete);
    PutU32(&frame[4], id);
    PutU32(&frame[8], f->value ? f->value : 0xFFFFFFF0u);
    PutU32(&frame[16], f->value ? f->value - 8 : 0xFFFFFFE8u);
    l->outbox.push_back(std::move(frame));
    return;
  }
  // An empty read finishes at once, without waiting for or consuming a transmission.
  if (max == 0) {
    Complete(l, id, 0, 0, nullptr, 0);
    return;
  }
  l->reads.push_back(Pending{id, max});
}

void ScannerDevice::OnEventWait(Link* l, uint32_t id, uint32_t max) {
  ++counters_.eventWaits;
  if (auto f = TakeFault({FaultKind::kEventError})) {
    Complete(l, id, f->value ? f->value : kGenFailure, 0, nullptr, 0);
    return;
  }
  eventWaiters_.push_back(Waiter{l, id, max});
}

// An id may be a waiting read, a stalled transfer or an event wait of this link. If it is none of
// these nothing is sent, so a request that has already completed is not answered twice.
void ScannerDevice::OnCancel(Link* l, uint32_t id) {
  ++counters_.cancels;
  bool found = false;
  auto r = std::find_if(l->reads.begin(), l->reads.end(),
                        [&](const Pending& p) { return p.id == id; });
  if (r != l->reads.end()) {
    l->reads.erase(r);
    found = true;
  }
  auto s = std::find(l->stalled.begin(), l->stalled.end(), id);
  if (s != l->stalled.end()) {
    l->stalled.erase(s);
    found = true;
  }
  const bool transferCancelled = found;
  auto w = std::find_if(eventWaiters_.begin(), eventWaiters_.end(),
                        [&](const Waiter& x) { return x.link == l && x.id == id; });
  if (w != eventWaiters_.end()) {
    eventWaiters_.erase(w);
    found = true;
  }
  // A request already completed needs nothing more; a cancelled one is answered aborted.
  if (found) Complete(l, id, kAborted, 0, nullptr, 0);
  // A stale reply comes once the host gave up on the read that waited for it.
  if (transferCancelled)
    for (Unit& u : l->bulkIn) u.held = false;
}

// Returns false for an unknown kind or a payload of the wrong size, before anything is counted or
// changed. An accepted frame is followed by a pump, since it may have added a read, queued a reply
// or released held units.
bool ScannerDevice::OnFrame(Link* l, const FrameHeader& h, const Bytes& payload) {
  std::lock_guard<std::mutex> g(mu_);
  switch (h.kind) {
    case kFrameBulkOut:
      OnBulkOut(l, h.id, payload);
      break;
    case kFrameBulkIn:
      if (payload.size() != 4) return false;
      OnBulkIn(l, h.id, GetU32(payload.data()));
      break;
    case kFrameEventWait:
      if (payload.size() != 4) return false;
      OnEventWait(l, h.id, GetU32(payload.data()));
      break;
    case kFrameDescriptor: {
      if (!payload.empty()) return false;
      ++counters_.descriptors;
      if (auto f = TakeFault({FaultKind::kDescriptorError})) {
        Complete(l, h.id, f->value ? f->value : kGenFailure, 0, nullptr, 0);
      } else {
        auto d = EncodeDescriptor(descriptor_);
        Complete(l, h.id, 0, 8, d.data(), d.size());
      }
      break;
    }
    case kFrameChannel: {
      if (!payload.empty()) return false;
      auto c = EncodeChannel(channel_);
      Complete(l, h.id, 0, 12, c.data(), c.size());
      break;
    }
    case kFrameCancel:
      if (!payload.empty()) return false;
      OnCancel(l, h.id);
      break;
    default:
      return false;
  }
  PumpLocked();
  return true;
}

void ScannerDevice::PumpLocked() {
  const auto now = Clock::now();
  for (auto& lp : links_) {
    Link* l = lp.get();
    // Transmissions leave strictly in order: a head that is held or not yet due blocks those
    // behind it, even if they are ready.
    while (!l->reads.empty() && !l->bulkIn.empty() && !l->bulkIn.front().held && l->bulkIn.front().readyAt <= now) {
      if (Unit& head = l->bulkIn.front(); head.source) {
        // A stream makes its next transmission only now that a read waits for it.
        std::optional<Bytes> next = head.source->Next();
        if (!next) {
          l->bulkIn.pop_front();
          continue;
        }
        // The piece goes in front of its stream, which stays queued and is asked again once the
        // piece is used up. A stream with nothing left is removed, and the same read moves on to
        // the next unit.
        l->bulkIn.push_front(Unit{std::move(*next), head.readyAt, nullptr});
      }
      Pending p = l->reads.front();
      l->reads.pop_front();
      Unit& u = l->bulkIn.front();
      // A read takes up to its size from one transmission and never spans two.
      const size_t n = std::min<size_t>(p.max, u.bytes.size());
      Complete(l, p.id, 0, static_cast<uint32_t>(n), u.bytes.data(), n);
      ++counters_.bulkInServed;
      if (n == u.bytes.size()) {
        l->bulkIn.pop_front();
      } else {
        // The remainder stays at the head for the next read: a 100-byte transmission read with max
        // 64 yields 64 bytes, then 36.
        u.bytes.erase(u.bytes.begin(), u.bytes.begin() + static_cast<long>(n));
      }
    }
  }
  // Interrupts go to the oldest wait on any link. A packet too big for that wait is used up
  // anyway: 8 bytes against a max of 4 completes with kInsufficientBuffer, and the next wait gets
  // the next packet.
  while (!interrupts_.empty() && !eventWaiters_.empty()) {
    Waiter w = eventWaiters_.front();
    eventWaiters_.pop_front();
    const Bytes& pkt = interrupts_.front();
    if (pkt.size() > w.max) {
      Complete(w.link, w.id, kInsufficientBuffer, 0, nullptr, 0);
    } else {
      Complete(w.link, w.id, 0, static_cast<uint32_t>(pkt.size()), pkt.data(), pkt.size());
    }
    interrupts_.pop_front();
  }
}

// Gives the earliest moment at which time alone lets a read be served. Links without a read,
// without data or with a held head are left out, because only a new event can move them on.
std::optional<ScannerDevice::Clock::time_point> ScannerDevice::NextDueLocked() {
  std::optional<Clock::time_point> due;
  for (auto& lp : links_) {
    if (lp->reads.empty() || lp->bulkIn.empty() || lp->bulkIn.front().held) continue;
    const auto t = lp->bulkIn.front().readyAt;
    if (!due || t < *due) due = t;
  }
  return due;
}

std::optional<ScannerDevice::Clock::time_point> ScannerDevice::Pump() {
  std::lock_guard<std::mutex> g(mu_);
  PumpLocked();
  return NextDueLocked();
}

// Moves the frames out, so each is handed over once and in order within its link. The Link
// pointers are borrowed and must not be used after Detach.
std::vector<std::pair<ScannerDevice::Link*, Bytes>> ScannerDevice::TakeOutput() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::pair<Link*, Bytes>> out;
  for (auto& lp : links_) {
    for (auto& f : lp->outbox) out.emplace_back(lp.get(), std::move(f));
    lp->outbox.clear();
  }
  return out;
}

}  // namespace fenro::sim
