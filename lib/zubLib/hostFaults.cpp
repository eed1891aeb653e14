/* The host's fault query for the hot-add transport. */
#include "zubLib/hostFaults.h"

#include <atomic>

#include "win32/winCrtPoison.h"

namespace ZubLib::HotAdd {

namespace {

/* Set by the plug-in's start-up on the host's thread, read on the manager's. */
std::atomic<HostFaultQuery> gQuery{nullptr};

}  // namespace

void HotAdd_SetHostFaultQuery(HostFaultQuery query) {
  gQuery.store(query);
}

bool HotAdd_HostFaultEnabled(uint32_t faultId) {
  const HostFaultQuery query = gQuery.load();
  uint32_t parameter = 0;
  return query != nullptr && query(faultId, &parameter);
}

}  // namespace ZubLib::HotAdd
