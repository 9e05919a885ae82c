// fenro-scan: scans the sheets in the feeder through the scanner object's COM interface and
// writes each side to a file. It creates the object by its class identifier; the library
// that serves it is found through the registry.
#include "platform/com.h"
#include "tools/fenro-scan/device_list.h"
#include "tools/fenro-scan/diagnosis.h"
#include "tools/fenro-scan/options.h"
#include "tools/fenro-scan/page_files.h"
#include "tools/fenro-scan/registration.h"
#include "tools/fenro-scan/scan.h"
#include "tools/fenro-scan/signals.h"

using namespace fenro_scan;

int main(int argc, char** argv) {
  InitPageFiles();
  const Options o = ParseOptions(argc, argv);
  if (o.registerLibrary) return o.registerPath.empty() ? RegisterInstalled() : Register(o.registerPath);
  if (o.list) return ListDevices(stdout);
  InstallSignalHandlers();
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    SayNoCom();
    return kExitFailed;
  }
  const int rc = Scan(o);
  CoUninitialize();
  return rc;
}
