// The pipes a scanner is served through, taken from configuration descriptors a device may
// send: the first setting that has all three serves; any other is refused with its reason.
#include "platform/usbscan/endpoints.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace platform::usbscan {
namespace {

struct Ep {
  uint8_t address, type;
  uint16_t size;
};

struct Case {
  const char* name;
  std::vector<Ep> endpoints;
  const char* why;  // null: served
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FindEndpointsTest : public ::testing::TestWithParam<Case> {};

TEST_P(FindEndpointsTest, ServesOrSaysWhy) {
  const Case& c = GetParam();
  std::vector<libusb_endpoint_descriptor> eps;
  for (const Ep& e : c.endpoints) {
    libusb_endpoint_descriptor d{};
    d.bEndpointAddress = e.address;
    d.bmAttributes = e.type;
    d.wMaxPacketSize = e.size;
    eps.push_back(d);
  }
  libusb_interface_descriptor alt{};
  alt.bNumEndpoints = static_cast<uint8_t>(eps.size());
  alt.endpoint = eps.data();
  libusb_interface itf{};
  itf.altsetting = &alt;
  itf.num_altsetting = 1;
  libusb_config_descriptor config{};
  config.bNumInterfaces = 1;
  config.interface = &itf;
  std::string why;
  const std::optional<Endpoints> ep = FindEndpoints(&config, &why);
  if (c.why == nullptr) {
    ASSERT_TRUE(ep.has_value()) << why;
    EXPECT_EQ(ep->bulkIn, 0x81);
    EXPECT_EQ(ep->bulkOut, 0x02);
    EXPECT_EQ(ep->interruptIn, 0x83);
  } else {
    EXPECT_FALSE(ep.has_value());
    EXPECT_EQ(why, c.why);
  }
}

constexpr uint8_t kBulk = LIBUSB_TRANSFER_TYPE_BULK, kInt = LIBUSB_TRANSFER_TYPE_INTERRUPT;

INSTANTIATE_TEST_SUITE_P(
    Descriptors, FindEndpointsTest,
    ::testing::Values(
        Case{"Scanner", {{0x81, kBulk, 512}, {0x02, kBulk, 512}, {0x83, kInt, 8}}, nullptr},
        Case{"NoInterrupt", {{0x81, kBulk, 512}, {0x02, kBulk, 512}}, "no interrupt-in endpoint"},
        Case{"OddBulkSize", {{0x81, kBulk, 500}, {0x02, kBulk, 512}, {0x83, kInt, 8}},
             "bulk-in packet size 500 is not one USB allows"},
        // The interrupt pipe declared on the bulk-in pipe's address: the kernel keeps the
        // bulk one, and the broker's interrupt transfers would go to it.
        Case{"AddressTwice", {{0x81, kBulk, 512}, {0x02, kBulk, 512}, {0x81, kInt, 8}},
             "endpoint 0x81 is declared twice"},
        Case{"AddressTwiceBesides", {{0x81, kBulk, 512}, {0x02, kBulk, 512}, {0x83, kInt, 8}, {0x02, kInt, 8}},
             "endpoint 0x02 is declared twice"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The same interface and setting twice, the second one serving: the kernel would use the
// first, which has no pipes, so neither serves.
TEST(FindEndpoints, ASettingDeclaredTwiceIsRefused) {
  std::vector<libusb_endpoint_descriptor> eps(3);
  const Ep spec[] = {{0x81, kBulk, 512}, {0x02, kBulk, 512}, {0x83, kInt, 8}};
  for (int i = 0; i < 3; ++i) {
    eps[i].bEndpointAddress = spec[i].address;
    eps[i].bmAttributes = spec[i].type;
    eps[i].wMaxPacketSize = spec[i].size;
  }
  libusb_interface_descriptor bare{}, full{};
  full.bNumEndpoints = 3;
  full.endpoint = eps.data();
  libusb_interface itfs[2] = {};
  itfs[0].altsetting = &bare;
  itfs[0].num_altsetting = 1;
  itfs[1].altsetting = &full;
  itfs[1].num_altsetting = 1;
  libusb_config_descriptor config{};
  config.bNumInterfaces = 2;
  config.interface = itfs;
  std::string why;
  EXPECT_FALSE(FindEndpoints(&config, &why).has_value());
  EXPECT_EQ(why, "interface 0 setting 0 is declared twice");
  full.bInterfaceNumber = 1;  // another interface: that one serves
  EXPECT_TRUE(FindEndpoints(&config, &why).has_value());
}

}  // namespace
}  // namespace platform::usbscan
