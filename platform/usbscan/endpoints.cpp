/*
 * Picks the interface setting a scanner is served through, working only on an already parsed
 * configuration descriptor, with no I/O and no state kept between calls. A first pass over the
 * whole configuration turns it down if two settings share an interface and setting number. A
 * second pass tries the settings in descriptor order and returns the first that passes every
 * check. If none does, the caller gets the complaint about the first setting tried.
 */
#include "platform/usbscan/endpoints.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace platform::usbscan {

namespace {

// The packet size without the high-bandwidth bits.
uint16_t PacketSize(const libusb_endpoint_descriptor& e) {
  // Bits 11 and up are dropped: 0x1400 gives 0x400, so 1024 bytes a packet.
  return static_cast<uint16_t>(e.wMaxPacketSize & 0x7FF);
}

bool BulkSizeOk(uint16_t n) { return n == 8 || n == 16 || n == 32 || n == 64 || n == 512 || n == 1024; }
bool InterruptSizeOk(uint16_t n) { return n >= 1 && n <= 1024; }

// What one alternate setting lacks, or empty when it serves.
std::string Check(const libusb_interface_descriptor& alt, Endpoints* out) {
  // The first endpoint of each kind wins and later ones are ignored, though they still count in
  // the duplicate check below.
  const libusb_endpoint_descriptor *in = nullptr, *outEp = nullptr, *intr = nullptr;
  for (int i = 0; i < alt.bNumEndpoints; ++i) {
    const libusb_endpoint_descriptor& e = alt.endpoint[i];
    // The low two bits hold the transfer type; the address's top bit is the direction, so 0x81 is
    // an in endpoint and 0x02 an out one.
    const int type = e.bmAttributes & 0x03;
    const bool isIn = (e.bEndpointAddress & 0x80) != 0;
    if (type == LIBUSB_TRANSFER_TYPE_BULK && isIn && in == nullptr) in = &e;
    if (type == LIBUSB_TRANSFER_TYPE_BULK && !isIn && outEp == nullptr) outEp = &e;
    if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && isIn && intr == nullptr) intr = &e;
  }
  // The kernel keeps the first of two endpoints with one address: a transfer meant for the
  // second would go to the first, of another type.
  for (int i = 0; i < alt.bNumEndpoints; ++i)
    for (int j = 0; j < i; ++j)
      if (alt.endpoint[i].bEndpointAddress == alt.endpoint[j].bEndpointAddress) {
        char b[48];
        std::snprintf(b, sizeof b, "endpoint 0x%02x is declared twice", alt.endpoint[i].bEndpointAddress);
        return b;
      }
  if (in == nullptr) return "no bulk-in endpoint";
  if (outEp == nullptr) return "no bulk-out endpoint";
  if (intr == nullptr) return "no interrupt-in endpoint";
  if (!BulkSizeOk(PacketSize(*in)))
    return "bulk-in packet size " + std::to_string(PacketSize(*in)) + " is not one USB allows";
  if (!BulkSizeOk(PacketSize(*outEp)))
    return "bulk-out packet size " + std::to_string(PacketSize(*outEp)) + " is not one USB allows";
  if (!InterruptSizeOk(PacketSize(*intr)))
    return "interrupt packet size " + std::to_string(PacketSize(*intr)) + " is not one USB allows";
  // Written only once every check has passed, so a refused setting leaves *out as it was.
  out->interfaceNumber = alt.bInterfaceNumber;
  out->altSetting = alt.bAlternateSetting;
  out->bulkIn = in->bEndpointAddress;
  out->bulkOut = outEp->bEndpointAddress;
  out->interruptIn = intr->bEndpointAddress;
  out->bulkInSize = PacketSize(*in);
  out->bulkOutSize = PacketSize(*outEp);
  out->interruptSize = PacketSize(*intr);
  return {};
}

}  // namespace

std::optional<Endpoints> FindEndpoints(const libusb_config_descriptor* config, std::string* why) {
  std::string first;
  // A setting declared twice: which one the kernel uses is not the broker's to guess.
  if (config != nullptr) {
    // Keyed by the numbers the descriptors declare, not by array position, so a repeat under
    // another array entry is found too.
    std::vector<std::pair<uint8_t, uint8_t>> seen;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& itf = config->interface[i];
      for (int a = 0; a < itf.num_altsetting; ++a) {
        const std::pair<uint8_t, uint8_t> k{itf.altsetting[a].bInterfaceNumber, itf.altsetting[a].bAlternateSetting};
        if (std::find(seen.begin(), seen.end(), k) != seen.end()) {
          if (why)
            *why = "interface " + std::to_string(k.first) + " setting " + std::to_string(k.second) +
                   " is declared twice";
          return std::nullopt;
        }
        seen.push_back(k);
      }
    }
  }
  if (config != nullptr) {
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& itf = config->interface[i];
      for (int a = 0; a < itf.num_altsetting; ++a) {
        Endpoints e;
        const std::string lack = Check(itf.altsetting[a], &e);
        if (lack.empty()) return e;
        // Later complaints are dropped; a setting that serves further on still wins.
        if (first.empty()) first = lack;
      }
    }
  }
  // Empty only when no setting was tried: a null configuration, or one without settings.
  if (why) *why = first.empty() ? "no interface" : first;
  return std::nullopt;
}

}  // namespace platform::usbscan
