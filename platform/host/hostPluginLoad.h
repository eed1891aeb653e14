/*
 * The host's disk library serves "san://" paths through the plug-in's "san" descriptor, as the
 * real host does: the plug-in's shared object is named to the Win32 loader as a DLL (a line of
 * the stand-in's "dlls.map") and loaded through the library's plug-in registry, which routes
 * every path of a registered scheme to its descriptor.
 */
#pragma once

#include <string>

namespace QelKestorHost {

/* The DLL name under which the host loads the plug-in. */
constexpr char kPluginDllName[] = "kestorPlugin.dll";

/*
 * Into the started disk library: maps kPluginDllName to `pluginFile` (a host path) and loads it
 * through the registry. False with the reason in *why when the mapping cannot be written, the
 * load fails or no "san" disk plug-in came with it.
 */
bool LoadSanPlugin(const std::string &pluginFile, std::string *why);

}  // namespace QelKestorHost
