/*
 * The host library's fault-injection query as the hot-add transport consults it. The "san"
 * plug-in's start-up resolves the query in the host library and hands it here; before that, or
 * without a host library, no fault is enabled. The query may be set and read from any thread.
 */
#pragma once

#include <cstdint>

namespace ZubLib::HotAdd {

/* The host's fault points on the hot-add road. */
constexpr uint32_t kHostFaultNotInHierarchy = 7;  // a disk path is taken as outside the machine
constexpr uint32_t kHostFaultHotAdd = 8;          // a hot-add result counts as a failure
constexpr uint32_t kHostFaultHotRemove = 9;       // a hot-remove result counts as a failure
constexpr uint32_t kHostFaultSataOnly = 13;       // SCSI controllers receive no disk

/* The host library's query: true when the fault is on, with its parameter written. */
using HostFaultQuery = bool (*)(uint32_t faultId, uint32_t *parameter);

/* Takes the host's query; null forgets it. */
void HotAdd_SetHostFaultQuery(HostFaultQuery query);

/* Whether the host's query reports the fault enabled; false without a query. */
bool HotAdd_HostFaultEnabled(uint32_t faultId);

}  // namespace ZubLib::HotAdd
