// The pipes a scanner is served through, taken from its configuration descriptor: the
// first interface with a bulk-in, a bulk-out and an interrupt-in endpoint whose packet
// sizes USB allows.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform::usbscan {

struct Endpoints {
  uint8_t interfaceNumber = 0;
  uint8_t altSetting = 0;
  uint8_t bulkIn = 0, bulkOut = 0, interruptIn = 0;  // endpoint addresses
  uint16_t bulkInSize = 0, bulkOutSize = 0, interruptSize = 0;  // packet sizes
};

// nullopt with the reason in *why when no interface serves.
std::optional<Endpoints> FindEndpoints(const libusb_config_descriptor* config, std::string* why);

}  // namespace platform::usbscan
