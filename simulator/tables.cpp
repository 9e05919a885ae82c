/*
 * Checks the host's table commands against a fixed size per code and qualifier, keeps written
 * tables as raw wire bytes and answers reads from them. InstallTableCommands registers the
 * handlers: the check runs when the command comes, the store step once its data has arrived. One
 * mutex guards the tables, the shading data and the write count. The handlers hold a plain pointer
 * to the store, so it must outlive their use by the device.
 */
#include "simulator/tables.h"

#include "simulator/device.h"

namespace fenro::sim {

namespace {

constexpr uint32_t kWrongCode = 0x201;  // the device does not take the command so

// The code sits above the 16 qualifier bits, so two pairs can't share a key: code 0x0C with
// qualifier 0x11 gives 0x0C0011.
uint32_t Key(uint8_t code, uint16_t qualifier) { return static_cast<uint32_t>(code) << 16 | qualifier; }

// The low four bits pick the carriage, the remaining bits the resolution. 0x21 gives 43136, while
// 0x23 and 0x121 give 0.
uint32_t ShadingBytes(uint16_t q) {
  const unsigned carriage = q & 0x0F;
  if (carriage != 1 && carriage != 2) return 0;
  switch (q >> 4) {
    case 1: return 86272;   // 1200 dpi
    case 2: return 43136;   // 600 dpi
    case 3: return 21504;   // 300 dpi
    case 4: return 21504;   // 200 dpi
    case 5: return 10752;   // 150 dpi
    default: return 0;
  }
}

// Tables the host may read back.
bool Readable(uint8_t code) {
  return code == kCodeGamma || code == kCodeRGBMatrix || code == kCodeConvolution || code == kCodeShading;
}
bool Writable(uint8_t code) { return code != kCodeShading; }

}  // namespace

// Since 0 means no such table, callers must test for it before comparing lengths, or a zero-length
// command would match.
uint32_t TableBytes(uint8_t code, uint16_t q) {
  switch (code) {
    case kCodeGamma: return q == 1 ? 196608 : q == 0x11 ? 768 : 0;
    case kCodeRGBMatrix: return q == 1 ? 52 : 0;
    case kCodeConvolution: return q == 1 ? 40 : 0;
    case kCodeColorDrop: return q == 0 ? 4096 : 0;
    case kCodeQTable: return q == 0 ? 128 : 0;
    case kCodeShading: return ShadingBytes(q);
    case kCodeGrayTable: return q == 1 || q == 2 ? 72 : 0;
    case kCodeDither: return q == 1 ? 1024 : q == 2 ? 256 : 0;
    default: return 0;
  }
}

std::optional<Bytes> TableStore::Table(uint8_t code, uint16_t qualifier) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = tables_.find(Key(code, qualifier));
  if (it == tables_.end()) return std::nullopt;
  return it->second;
}

// Table takes the lock and returns a copy, so mu_ must not be held here.
std::optional<Bytes> TableStore::ColorDropEntries() {
  auto packed = Table(kCodeColorDrop, 0);
  if (!packed) return std::nullopt;
  Bytes entries(packed->size() * 8, 0);
  // Bits run from the lowest up: entry 10 is bit 2 of byte 1.
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = ((*packed)[i >> 3] >> (i & 7)) & 1;
  return entries;
}

std::optional<std::array<uint8_t, 128>> TableStore::QuantTables() {
  auto wire = Table(kCodeQTable, 0);
  if (!wire) return std::nullopt;
  std::array<uint8_t, 128> natural{};
  // Swapping row and column undoes the transposition: natural entry 1 comes from wire byte 8, and
  // entry 65 from byte 72.
  for (int t = 0; t < 2; ++t)
    for (int row = 0; row < 8; ++row)
      for (int col = 0; col < 8; ++col) natural[64 * t + 8 * row + col] = (*wire)[64 * t + 8 * col + row];
  return natural;
}

Bytes TableStore::Shading(uint16_t qualifier) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = shading_.find(qualifier);
    if (it != shading_.end()) return it->second;
  }
  Bytes b(ShadingBytes(qualifier));
  // The sum wraps at 256: for qualifier 0x11, byte 0 is 17 and byte 40 is 297 - 256 = 41. An
  // unknown qualifier yields no bytes.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + qualifier);
  return b;
}

void TableStore::SetShading(uint16_t qualifier, const Bytes& data) {
  std::lock_guard<std::mutex> g(mu_);
  shading_[qualifier] = data;
}

uint32_t TableStore::Writes() {
  std::lock_guard<std::mutex> g(mu_);
  return writes_;
}

void InstallTableCommands(ScannerDevice& device, TableStore* store) {
  for (uint8_t code : {kCodeGamma, kCodeRGBMatrix, kCodeConvolution, kCodeColorDrop, kCodeQTable, kCodeShading,
                       kCodeGrayTable, kCodeDither}) {
    if (Writable(code)) {
      device.SetCommand(kOpWrite, code,
                        {[](ScannerDevice&, const Command& c) {
                           Outcome o;
                           // A table the device does not have, or a length that is not its size.
                           const uint32_t size = TableBytes(c.code, c.qualifier);
                           // Gamma with qualifier 1 and length 768 is refused, although 768 fits
                           // qualifier 0x11. The error reply ends the exchange, so the store step
                           // below never sees such data.
                           if (size == 0 || c.length != size) o.deviceError = kWrongCode;
                           return o;
                         },
                         [store](ScannerDevice&, const Command& c, const Bytes& data) {
                           std::lock_guard<std::mutex> g(store->mu_);
                           store->tables_[Key(c.code, c.qualifier)] = data;
                           ++store->writes_;
                         }});
    }
    if (Readable(code)) {
      device.SetCommand(kOpRead, code,
                        {[store](ScannerDevice&, const Command& c) {
                           Outcome o;
                           const uint32_t size = TableBytes(c.code, c.qualifier);
                           if (size == 0 || c.length != size) {
                             o.deviceError = kWrongCode;
                             return o;
                           }
                           if (c.code == kCodeShading) {
                             // Shading and Table lock for themselves; holding the mutex in this
                             // handler would deadlock.
                             o.data = store->Shading(c.qualifier);
                           } else {
                             // A table never written reads as zeros.
                             o.data = store->Table(c.code, c.qualifier).value_or(Bytes(size, 0));
                           }
                           return o;
                         },
                         nullptr});
    }
  }
}

}  // namespace fenro::sim
