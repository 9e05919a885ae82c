// The folder where simulated devices are served: FENRO_DEVICE_DIR, else
// $XDG_RUNTIME_DIR/fenro, else /tmp/fenro-<uid>. Kept apart from the host's copy of the
// same rule on purpose: the simulator shares no code with the host.
#pragma once

#include <string>

namespace fenro::sim {

// The folder's path, without creating it.
std::string DefaultDeviceDir();
// Creates the folder (mode 0700) when missing and checks that it is a real directory
// owned by this user that no one else may write. false with a message otherwise.
bool PrepareDeviceDir(const std::string& dir, std::string* error);
// A device name is "usbscan" followed by 1 to 3 decimal digits.
bool IsDeviceName(const std::string& name);

}  // namespace fenro::sim
