// The USB identity of the supported scanner. Placeholder values, shared by device control
// (which adopts a device only when it presents them) and the scanner simulator (which
// presents them). Header-only, no includes, so that either side can take it alone.
#pragma once

namespace fenro_ids {

// Vendor identifier of the supported scanner.
constexpr unsigned short kVendorId = 0xF3ED;
// First product identifier: the one an adopted handle must present.
constexpr unsigned short kProductId1 = 0x0A01;
// Second product identifier: accepted only by the device search.
constexpr unsigned short kProductId2 = 0x0A02;

}  // namespace fenro_ids
