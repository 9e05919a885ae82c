// The process set-up of the targets whose device is the scripted one.
#include "fuzz/connected_ctrl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fenro_fuzz::SetUpDeviceTarget();
  return 0;
}
