/*
 * Answers the scan-parameter write and read commands from a block held in a ScannerModel, and sets
 * which vendor and product the device claims to be. A write is judged on its qualifier and length
 * first, then its data is decoded and stored under the model's lock. A read encodes the stored
 * block again, so both directions share one field layout.
 */
#include "simulator/scanner_commands.h"

#include "device_control/device_ids.h"
#include "simulator/device.h"

namespace fenro::sim {

namespace {

constexpr uint32_t kWrongCode = 0x201;  // the device does not take the command so
constexpr uint16_t kForeignVendor = 0x1234;
constexpr uint16_t kForeignProduct = 0x5678;

// Both directions apply this test, so a block can be read back only in the form in which it can be
// written.
bool IsScanParameterCommand(const Command& c) {
  return c.qualifier == 1 && c.length == kScanParameterBytes;
}

}  // namespace

std::optional<ScanParameterBlock> ScanParameterBlock::Decode(const Bytes& b) {
  if (b.size() != kScanParameterBytes) return std::nullopt;
  ScanParameterBlock p;
  // Field i starts at byte 4 * i: field 2 at byte 8, and field 45, the last, at byte 180, which
  // ends the 184 bytes exactly.
  for (int i = 0; i < kSpFieldCount; ++i) p.field[i] = GetU32(&b[4 * i]);
  return p;
}

Bytes ScanParameterBlock::Encode() const {
  Bytes b(kScanParameterBytes, 0);
  for (int i = 0; i < kSpFieldCount; ++i) PutU32(&b[4 * i], field[i]);
  return b;
}

void SetIdentity(ScannerDevice& device, Identity identity) {
  // Starts from the current descriptor, so only the two identifiers change.
  Descriptor d = device.GetDescriptor();
  switch (identity) {
    case Identity::kFirstProduct:
      d.vendorId = fenro_ids::kVendorId;
      d.productId = fenro_ids::kProductId1;
      break;
    case Identity::kSecondProduct:
      d.vendorId = fenro_ids::kVendorId;
      d.productId = fenro_ids::kProductId2;
      break;
    case Identity::kForeign:
      d.vendorId = kForeignVendor;
      d.productId = kForeignProduct;
      break;
  }
  device.SetDescriptor(d);
}

std::optional<ScanParameterBlock> ScannerModel::ScanParameters() {
  std::lock_guard<std::mutex> g(mu_);
  return scanParams_;
}

void ScannerModel::SetScanParameters(const ScanParameterBlock& b) {
  std::lock_guard<std::mutex> g(mu_);
  scanParams_ = b;
}

uint32_t ScannerModel::ScanParameterWrites() {
  std::lock_guard<std::mutex> g(mu_);
  return writes_;
}

void InstallScannerCommands(ScannerDevice& device, ScannerModel* model) {
  // Scan-parameter block: the device keeps the last block written and hands it back.
  device.SetCommand(
      kOpWrite, kCodeScanParameters,
      {[](ScannerDevice&, const Command& c) {
         Outcome o;
         if (!IsScanParameterCommand(c)) o.deviceError = kWrongCode;
         return o;
       },
       [model](ScannerDevice&, const Command&, const Bytes& data) {
         auto block = ScanParameterBlock::Decode(data);
         // Data that does not decode leaves the previous block and the write count as they were.
         if (!block) return;
         std::lock_guard<std::mutex> g(model->mu_);
         model->scanParams_ = *block;
         ++model->writes_;
       }});
  device.SetCommand(kOpRead, kCodeScanParameters,
                    {[model](ScannerDevice&, const Command& c) {
                       Outcome o;
                       if (!IsScanParameterCommand(c)) {
                         o.deviceError = kWrongCode;
                         return o;
                       }
                       std::lock_guard<std::mutex> g(model->mu_);
                       // Before any write the reply is a full-length block of zeros.
                       o.data = model->scanParams_ ? model->scanParams_->Encode()
                                                   : Bytes(kScanParameterBytes, 0);
                       return o;
                     },
                     nullptr});
}

}  // namespace fenro::sim
