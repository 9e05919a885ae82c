// The broker's own state, shared by its three parts: the client side (connections,
// requests, what each may hold: clients.cpp), the device side (transfers and their ends:
// transfers.cpp) and hot-plug (devices taken on and given back: hotplug.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/usbscan/broker.h"
#include "platform/usbscan/endpoints.h"
#include "platform/usbscan/request_parser.h"
#include "platform/usbscan/usb.h"

namespace platform::usbscan {

constexpr size_t kMaxDevices = 1000;  // usbscan0 ... usbscan999
constexpr size_t kHeldPackets = 16;   // interrupt packets kept for a waiter to come
constexpr size_t kMaxPending = 1024;  // requests one client may have in flight
constexpr size_t kFrameCost = 64;     // what a request or reply takes beside its bytes
constexpr size_t kReplyHead = 20;     // a completion's header: frame header, status, count

struct Device;
struct Client;

// A request's transfer: a bulk one moves in pieces of one URB each, one piece in flight at a
// time; freed only once the kernel gave its last piece back (or before it was submitted).
struct Transfer {
  Device* device = nullptr;
  uint64_t owner = 0;  // the client's serial; 0 once it went, or for the shared interrupt wait
  uint32_t id = 0;
  uint32_t kind = 0;
  std::unique_ptr<UsbTransfer> usb;  // the piece in flight
  // Bulk in and event wait: a completion's header, then room for `size` bytes; bulk out:
  // the bytes.
  std::unique_ptr<uint8_t[]> buffer;
  std::vector<uint8_t> bytes;
  size_t size = 0;
  size_t charge = 0;  // bytes of the budget it holds
  uint8_t* Data() { return buffer ? buffer.get() + kReplyHead : bytes.data(); }
  size_t moved = 0;   // bytes the pieces back so far moved
  size_t piece = 0;   // bytes of the piece in flight
  bool inFlight = false;
  bool aborted = false;  // cancelled for the host's sake, not because the device went
};

// A bulk endpoint's requests in their order: a request still sending pieces holds back the
// ones behind it, so that each request's pieces follow each other on the wire.
struct BulkPipe {
  uint8_t endpoint = 0;
  Transfer* streaming = nullptr;  // more pieces to come
  std::deque<Transfer*> waiting;
  bool advancing = false;
};

struct Waiter {
  uint64_t owner;  // the client's serial
  uint32_t id;
  uint32_t max;
};

// A completion on its way to the client.
struct Frame {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  size_t charge = 0;  // bytes of the budget it holds
};

struct Client {
  uint64_t serial = 0;  // never reused: what refers to a client names it by this
  int fd = -1;
  uid_t uid = 0;
  Device* device = nullptr;
  RequestParser parser;
  std::deque<Frame> out;
  size_t outPos = 0;  // bytes of the first frame sent
  bool dead = false;
  // A send failed: put out at the next sweep, never while a list it is on is being walked.
  bool broken = false;
  // Its requests in flight by id: transfers, and event waits (null).
  std::map<uint32_t, Transfer*> pending;
  // Bytes of the budget charged to it: its transfers, its unsent replies and the request
  // in progress, of which `reserved` for the last.
  size_t charged = 0;
  size_t reserved = 0;
  bool stalled = false;  // its request in progress waits for room

  bool Off() const { return dead || broken; }
};

struct Device {
  unsigned index = 0;
  std::string name, path, where;
  UsbDevicePtr usb;
  std::unique_ptr<UsbHandle> handle;
  Endpoints ep;
  bool detached = false;  // a kernel driver was bound and is given back at the end
  uint8_t descriptor[8] = {};
  int listenFd = -1;
  std::vector<std::unique_ptr<Client>> clients;
  std::set<Transfer*> transfers;  // in flight
  BulkPipe bulkIn, bulkOut;
  std::deque<Waiter> waiters;
  std::deque<Waiter> aborted;  // event waits cancelled while the interrupt transfer goes back
  std::deque<std::vector<uint8_t>> held;
  Transfer* interrupt = nullptr;
  bool gone = false;
  size_t charged = 0;  // bytes of the budget its clients and transfers hold
};

struct Broker::Impl {
  BrokerOptions opt;
  std::unique_ptr<UsbContext> usb;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<UsbDevicePtr> arrived;  // adopted after the event pass
  std::vector<UsbDevicePtr> left;
  std::map<uint64_t, Client*> clients;  // the live ones, by serial
  uint64_t nextSerial = 1;
  size_t charged = 0;  // bytes of the budget held in all
  std::map<uid_t, size_t> perUser;  // connections of each user
  // A descriptor kept for putting a client out when none is left; while even that fails,
  // the listening sockets wait for a connection to end.
  int spareFd = -1;
  bool listenPaused = false;
  std::string lastRefusal;  // said once until a client gets in again
  bool haveScannerGroup = false;
  gid_t scannerGroup = 0;

  void Log(const std::string& s) {
    if (opt.log) opt.log(s);
  }

  // -- the client side (clients.cpp) -----------------------------------------------------
  bool PrepareFolder(std::string* error);
  int Listen(const std::string& path);
  bool PeerAllowed(int fd, uid_t* uid, std::string* who);
  void RefuseClient(const std::string& line);
  Client* Owner(uint64_t serial) const;
  void Take(Client* c, Device* d, size_t n);
  void Give(Client* c, Device* d, size_t n);
  void Complete(Client* c, uint32_t id, DWORD status, uint32_t count, const uint8_t* data, size_t n);
  void Queue(Client* c, Frame f);
  void Flush(Client* c);
  bool Admit(Device* d, Client* c);
  void Handle(Device* d, Client* c, Request& r, size_t charge);
  void Drop(Client* c);
  void Accept(Device* d);
  void Serve(Device* d, Client* c);
  void Read(Device* d, Client* c);

  // -- the device side (transfers.cpp) ---------------------------------------------------
  Transfer* NewTransfer(Device* d, Client* c, uint32_t id, uint32_t kind, size_t size);
  void Free(Transfer* x);
  bool Submit(Transfer* x, DWORD* status);
  bool SubmitPiece(Transfer* x, DWORD* status);
  void Done(Transfer* x, TransferStatus st, size_t actual);
  void BulkDone(Transfer* x, DWORD status, size_t actual);
  void EndBulk(Transfer* x, DWORD status);
  void Advance(Device* d, BulkPipe* p);
  void AbortBulk(Device* d, Transfer* x);
  void OnInterrupt(Device* d, DWORD status, const uint8_t* data, uint32_t n);
  void Deliver(Device* d, const uint8_t* data, uint32_t n);
  void EndWait(const Waiter& w, DWORD status, const uint8_t* data, uint32_t n);
  void ArmInterrupt(Device* d);
  void StartBulk(Device* d, Client* c, Request& r, size_t charge);
  void Cancel(Device* d, Client* c, uint32_t id);

  // -- hot-plug (hotplug.cpp) ------------------------------------------------------------
  bool Wanted(const libusb_device_descriptor& dd);
  bool Served(const UsbDevicePtr& u);
  void Refuse(const UsbDevicePtr& u, const libusb_device_descriptor& dd, const std::string& why);
  std::string Probe(UsbHandle* h, uint8_t configValue, uint16_t* language);
  void Adopt(const UsbDevicePtr& u);
  void Retire(Device* d, bool unplugged);
  void Vanished(Device* d);
  bool Finish(Device* d);
  void WatchDevices();
  void TakeHotplug();

  // -- the loop (broker.cpp) -------------------------------------------------------------
  void Sweep();
};

// Where a device sits ("bus 1 port 1.2") and its order key (bus, then ports).
std::string Where(UsbDevice* d);
std::vector<int> OrderKey(UsbDevice* d);
std::string Hex4(uint16_t v);

}  // namespace platform::usbscan
