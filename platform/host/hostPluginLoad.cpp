/*
 * Makes the plug-in loadable by name, loads it, then confirms that it serves the scheme. The map
 * line has to be written before the load, because the loader finds the shared object through it.
 */
#include "host/hostPluginLoad.h"

#include <filesystem>
#include <string>

#include "host/openDisk.h"
#include "kestor/kestor.h"
#include "kestor/kestorPlugin.h"
#include "kestor/kestorPluginPath.h"
#include "win32/standinState.h"

namespace QelKestorHost {

namespace {

constexpr char kMapState[] = "dlls.map";

/* Adds the plug-in's line to the loader's map unless it is there already. */
bool MapPlugin(const std::string &pluginFile) {
  const std::string line =
      std::string(kPluginDllName) + "=" + std::filesystem::absolute(pluginFile).string() + "\n";
  std::string map;
  if (!StandIn_ReadState(kMapState, &map)) {
    map.clear();
  }
  // Matches whole lines only: the entry must begin the map or follow a newline, and its own
  // newline keeps a longer path with the same start from matching.
  if (map.starts_with(line) || map.find("\n" + line) != std::string::npos) {
    return true;
  }
  // Without this, an unterminated last line would run into the new entry.
  if (!map.empty() && !map.ends_with("\n")) {
    map += "\n";
  }
  return StandIn_WriteState(kMapState, map + line);
}

}  // namespace

bool LoadSanPlugin(const std::string &pluginFile, std::string *why) {
  if (!MapPlugin(pluginFile)) {
    *why = "cannot name the plug-in to the loader (no stand-in state directory)";
    return false;
  }
  const std::string dir = std::filesystem::absolute(pluginFile).parent_path().string();
  const std::string dll = LibraryPath(dir) + "\\" + kPluginDllName;
  KestorError error = KestorPlugin_LoadLibrary(dll.c_str());
  if (error != KESTOR_SUCCESS) {
    *why = "loading " + dll + " failed: " + Kestor_ErrorText(error);
    return false;
  }
  // A successful load alone does not show that a "san" descriptor was registered.
  if (!KestorPluginServesPath("san://")) {
    *why = "the plug-in exports no \"san\" disk plug-in";
    return false;
  }
  return true;
}

}  // namespace QelKestorHost
