/*
 * SEAM (network-attached storage plug-ins): what the library's stop does with NAS offload
 * sessions. Replaced when NAS offload arrives; until then there is nothing to shut down.
 */
#pragma once

inline void NasPlugin_Shutdown() {}
