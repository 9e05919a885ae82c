// Proxies for the scanner interfaces the driver calls from threads outside the host
// apartment: those of the scanner interface definition, and the adapter interface.
#include "scanner_interface/scanif_proxies.h"
#include "sti_driver/sti_interfaces.h"

namespace {

class GRUAdapterProxy final : public platform::InterfaceProxy<IGRUAdapter> {
 public:
  using InterfaceProxy::InterfaceProxy;
  FENRO_PROXY_METHOD(GetGRUCapabilities, (DWORD hSession, GRU_CAPABILITIES* pCapabilities, DWORD* pdwErrorCode),
                     (hSession, pCapabilities, pdwErrorCode))
};

const bool g_registered = [] {
  platform::RegisterInterfaceProxy<IGRUAdapter, GRUAdapterProxy>(IID_IGRUAdapter);
  return scanif_proxies::RegisterAll();
}();

}  // namespace
