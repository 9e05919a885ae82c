// A client's requests through the broker to the scripted USB library of the fuzz targets
// (fuzz/scripted_usb.h), one broker pass at a time, where the order of events matters.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz/broker_world.h"
#include "fuzz/scripted_usb.h"
#include "platform/error.h"
#include "platform/usbscan/broker.h"
#include "test_support/fenro_test.h"

namespace {

using namespace platform::frames;
using namespace platform::usbscan;
using fenro_fuzz::BrokerPeer;
using fenro_fuzz::Completion;
using fenro_fuzz::DeviceSpec;
using fenro_fuzz::ScriptedUsb;

constexpr uint16_t kVendor = 0xF3ED, kProduct = 0x0A01;

class BrokerRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fenro_test::MakeTempDir("usbscan-requests");
    auto scripted = std::make_unique<ScriptedUsb>();
    usb_ = scripted.get();
    device_ = usb_->Attach(DeviceSpec::Scanner(kVendor, kProduct));
    BrokerOptions opt;
    opt.dir = dir_;
    opt.ids = {{kVendor, kProduct}};
    broker_ = std::make_unique<Broker>(opt, std::move(scripted));
    std::string error;
    ASSERT_TRUE(broker_->Start(&error)) << error;
    broker_->Begin();
    ASSERT_TRUE(peer_.Connect(dir_ + "/usbscan0"));
    Pass();
  }
  void TearDown() override {
    usb_->SetReaping(true);
    broker_->End();
    broker_.reset();
    close(stop_);
  }
  void Pass() { broker_->Step(stop_, 0); }
  std::vector<Completion> Read() {
    std::vector<Completion> got;
    std::string why;
    EXPECT_TRUE(peer_.Read(&got, &why)) << why;
    return got;
  }

  std::string dir_;
  ScriptedUsb* usb_ = nullptr;
  UsbDevicePtr device_;
  std::unique_ptr<Broker> broker_;
  BrokerPeer peer_;
  int stop_ = eventfd(0, EFD_CLOEXEC);
};

// A cancel that reaches the broker after the device went names a request that ends as the
// device went: the client hears of that request once, and nothing under the cancel's id.
TEST_F(BrokerRequests, ACancelSentAfterTheDeviceWentGetsNoAnswerOfItsOwn) {
  peer_.Queue(kBulkIn, 1, BrokerPeer::U32(4096));
  peer_.Send();
  Pass();
  ASSERT_EQ(usb_->InFlight().size(), 1u);
  usb_->Unplug(device_);
  Pass();
  peer_.Queue(kCancel, 1, {});
  peer_.Send();
  Pass();
  usb_->Finish(usb_->InFlight().front(), TransferStatus::kNoDevice, 0, {});
  for (int i = 0; i < 4; ++i) Pass();
  const std::vector<Completion> got = Read();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 1u);
  EXPECT_EQ(got[0].status, static_cast<uint32_t>(ERROR_DEVICE_NOT_CONNECTED));
}

// A device whose endpoints are in an alternate setting that it will not take is refused in
// one line, its interface given back, rather than served on endpoints it does not have.
TEST(BrokerAdopt, ADeviceThatWillNotTakeItsEndpointsSettingIsNotServed) {
  const std::string dir = fenro_test::MakeTempDir("usbscan-alt");
  auto scripted = std::make_unique<ScriptedUsb>();
  DeviceSpec spec = DeviceSpec::Scanner(kVendor, kProduct);
  auto endpoints = spec.config.interfaces[0][0].endpoints;
  spec.config.interfaces[0] = {{0, 0, {}}, {0, 1, endpoints}};
  spec.altResult = LIBUSB_ERROR_IO;
  scripted->Attach(spec);
  std::vector<std::string> said;
  BrokerOptions opt;
  opt.dir = dir;
  opt.ids = {{kVendor, kProduct}};
  opt.log = [&](const std::string& s) { said.push_back(s); };
  Broker broker(opt, std::move(scripted));
  std::string error;
  ASSERT_TRUE(broker.Start(&error)) << error;
  broker.Begin();
  const int stop = eventfd(0, EFD_CLOEXEC);
  broker.Step(stop, 0);
  EXPECT_NE(access((dir + "/usbscan0").c_str(), F_OK), 0) << "served on a setting it did not take";
  size_t refused = 0;
  for (const std::string& s : said) refused += s.find("will not take the setting of its endpoints") != std::string::npos;
  EXPECT_EQ(refused, 1u);
  broker.End();
  close(stop);
}

}  // namespace
