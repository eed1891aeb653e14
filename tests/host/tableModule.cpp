/* A module that exports a disk plug-in list as a plug-in does, for the host stand-in's test. */
#include "public/pluginTables.h"

namespace {

// Fails without writing the out parameter, so the host's test can pass null for it.
QelError TableModuleOpen(const char *, uint32_t, KestorPluginDiskInfo **) {
  return QEL_E_FAIL;
}

QelError TableModuleClose(KestorPluginDiskInfo *) {
  return QEL_OK;
}

QelError TableModuleReadWrite(KestorPluginDiskInfo *, bool, uint64_t, uint64_t, uint8_t *,
                              KestorPluginCompletion, void *) {
  return QEL_E_FAIL;
}

const KestorPluginDescriptor kTableModuleDescriptor = {
    .version = 1,
    .active = 0,
    .type = 2,
    .name = "tmod",
    .init = nullptr,
    .exit = nullptr,
    .open = TableModuleOpen,
    .close = TableModuleClose,
    .readWrite = TableModuleReadWrite,
    .printablePath = nullptr,
    .wait = nullptr,
    .getMetadataKeys = nullptr,
    .readMetadata = nullptr,
    .writeMetadata = nullptr,
    .setGeometry = nullptr,
};

// The list carries no count: a reader walks it until the null entry, which must stay last.
const KestorPluginDescriptor *const kTableModuleDescriptors[] = {&kTableModuleDescriptor, nullptr};

}  // namespace

extern "C" {
// A const object at namespace scope has internal linkage in C++; this earlier extern declaration
// makes the definition below external, with an unmangled name that a lookup in the loaded module
// can find.
__attribute__((visibility("default"))) extern const KestorPluginList QelKestorPlugin_EntryPoint;
}

const KestorPluginList QelKestorPlugin_EntryPoint = kTableModuleDescriptors;
