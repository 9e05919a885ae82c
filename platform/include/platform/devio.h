// USB still-image device files.
//
// CreateFileA("\\.\usbscanN") connects to the device of that name in the device folder
// (FENRO_DEVICE_DIR, else $XDG_RUNTIME_DIR/fenro, else /tmp/fenro-<uid>), where a device
// (the scanner simulator, or the USB broker fenro-usbscan) serves it on a Unix stream socket
// named "usbscanN"; a name not served there is looked for in the system folder
// (FENRO_SYSTEM_DEVICE_DIR, else /run/fenro) that the broker serves as root. A name served
// in neither fails with ERROR_FILE_NOT_FOUND; a socket the caller may not use with
// ERROR_ACCESS_DENIED. Every
// open is its own connection; share modes are not enforced, so a device may be opened
// several times by several processes.
//
// ReadFile/WriteFile move bulk-in/bulk-out transfers; DeviceIoControl handles the three
// I/O controls below. With an OVERLAPPED, a request is pending (FALSE, ERROR_IO_PENDING)
// or already done (TRUE), and its event is reset when it starts and signalled when it
// completes, however it completes. Without one, the call waits for the result. Requests
// never complete into memory the caller got back: CancelIoEx completes a pending request
// with ERROR_OPERATION_ABORTED before it returns, and CloseHandle does so for all.
//
// The connection carries frames (platform/device_frames.h), little-endian: a 12-byte header {u32 kind, u32 id,
// u32 length} and `length` payload bytes (at most 64 MiB).
//   host -> device: 1 bulk out (payload: the bytes), 2 bulk in (u32 most bytes),
//                   3 wait on device event (u32 most bytes), 4 descriptor, 5 channel record,
//                   6 cancel (id: the request to cancel), the last three without payload.
//   device -> host: 0x80 completion of request `id`: u32 status (0, or the system error the
//                   request fails with), u32 count (bytes the device took, for bulk out;
//                   otherwise the number of data bytes that follow), then the data.
// A completion that does not fit its request (more data than asked, counts that
// disagree) fails that request with ERROR_INVALID_DATA and never reaches the buffer; a
// frame that cannot be parsed fails every pending request with ERROR_INVALID_DATA and
// ends the connection. A request without an answer waits until it is cancelled.
#pragma once

#include <string>

#include "platform/file.h"
#include "platform/types.h"

inline constexpr DWORD IOCTL_WAIT_ON_DEVICE_EVENT = 0x80002008u;
inline constexpr DWORD IOCTL_GET_CHANNEL_ALIGN_RQST = 0x80002014u;
inline constexpr DWORD IOCTL_GET_DEVICE_DESCRIPTOR = 0x80002018u;

// The device descriptor of a still-image device.
struct DEVICE_DESCRIPTOR {
  USHORT usVendorId;
  USHORT usProductId;
  USHORT usBcdDevice;
  USHORT usLanguageId;
};
using PDEVICE_DESCRIPTOR = DEVICE_DESCRIPTOR*;
static_assert(sizeof(DEVICE_DESCRIPTOR) == 8);
static_assert(offsetof(DEVICE_DESCRIPTOR, usProductId) == 2);
static_assert(offsetof(DEVICE_DESCRIPTOR, usLanguageId) == 6);

// The channel record: the interrupt packet size and the data alignments.
struct CHANNEL_INFO {
  ULONG EventChannelSize;
  ULONG uReadDataAlignment;
  ULONG uWriteDataAlignment;
};
using PCHANNEL_INFO = CHANNEL_INFO*;
static_assert(sizeof(CHANNEL_INFO) == 12);

// Device files: FALSE with ERROR_INVALID_FUNCTION for another I/O control code,
// ERROR_INSUFFICIENT_BUFFER for an output buffer smaller than the answer (8 bytes for the
// descriptor, 12 for the channel record; an interrupt packet longer than the buffer fails
// its request so). Other handles: ERROR_INVALID_FUNCTION; not a handle: ERROR_INVALID_HANDLE.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED ov);

// The state of an overlapped request: TRUE with the byte count once it succeeded; FALSE
// with its error once it failed; FALSE with ERROR_IO_INCOMPLETE while pending and not
// waiting. Waiting does not consume the request's event (a completed request answers at
// once even when its auto-reset event was already waited for).
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait);

// Cancels the handle's pending request ov (all of them for a null ov); each completes with
// ERROR_OPERATION_ABORTED before the call returns. FALSE with ERROR_NOT_FOUND when none.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED ov);
// Cancels every pending request of the handle.
BOOL CancelIo(HANDLE file);

namespace platform {

// The device folder (not created; the device side creates it).
std::string DeviceDirectory();
// The system folder, searched after the device folder.
std::string SystemDeviceDirectory();
// Why one of the two folders is not used: "the device folder "DIR" is not used: REASON"
// (someone else's, a link, open to others' writes); empty when both can be used or are not
// there. A device folder of the user's that is refused is passed over and only the system
// folder searched; the first open that meets a refused folder says so on standard error,
// with how to mend it.
std::string DeviceFolderTrouble();
// Why the folder dir (as the system folder when system is set) is not used; empty when it
// can be or is not there.
std::string DeviceFolderRefusal(const std::string& dir, bool system);

// Claims the "\\.\usbscan" names for CreateFileA. Done when the library loads; callable
// again without harm.
void RegisterDeviceFiles();

}  // namespace platform
