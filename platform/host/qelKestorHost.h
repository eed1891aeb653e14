/*
 * The host disk library stand-in (libqelKestor.so): loads the plug-in as the host does, finds its
 * exported tables by name, supplies the log, warning and panic callbacks and answers the
 * plug-in's fault-injection query. It speaks Windows paths to the plug-in, as the host does; the
 * Win32 stand-in maps them back ("C:" is "/").
 *
 * The recorded log lines and the enabled faults are process-wide and guarded by one lock, so the
 * callbacks and the query may be called from any thread.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "public/pluginTables.h"

#define QELKESTOR_HOST_API __attribute__((visibility("default")))

namespace QelKestorHost {

/* What the host hands the "san" plug-in's Init (the C library's printf formats). */
struct Callbacks {
  KestorPluginLogFunc log;
  KestorPluginLogFunc warning;
  KestorPluginLogFunc panic;  // records the line, writes it to stderr and aborts
};

/* A loaded plug-in module with the tables it exports. */
class QELKESTOR_HOST_API Plugin {
 public:
  /*
   * Loads the shared library at the path, or takes the running program itself for an empty
   * path; throws std::runtime_error with the loader's text. A module is never unloaded: the
   * threads of its runtime may outlive the host's use of it.
   */
  explicit Plugin(const std::string &path);

  /* "TransportPlugin_EntryPoint", or null when the module does not export it. */
  const TransportPluginTable *Transport() const { return transport_; }
  /* The descriptors "QelKestorPlugin_EntryPoint" leads to, or null when it is not exported. */
  KestorPluginList DiskPlugins() const { return diskPlugins_; }
  /* The disk plug-in of that name among them, or null. */
  const KestorPluginDescriptor *DiskPlugin(const char *name) const;

 private:
  const TransportPluginTable *transport_ = nullptr;
  KestorPluginList diskPlugins_ = nullptr;
};

QELKESTOR_HOST_API Callbacks GetCallbacks();

/* The lines the callbacks received, in order, each "log: ", "warning: " or "panic: " + text. */
QELKESTOR_HOST_API std::vector<std::string> GetLogLines();
QELKESTOR_HOST_API void ClearLogLines();
/* Also writes every line to stderr. */
QELKESTOR_HOST_API void SetLogEcho(bool echo);

/* The fault query answers true for the id and writes the parameter, until ClearFaults. */
QELKESTOR_HOST_API void SetFault(uint32_t faultId, uint32_t parameter);
QELKESTOR_HOST_API void ClearFaults();

/* The Windows form of an absolute path of this machine ("/tmp/x" is "C:\tmp\x"). */
QELKESTOR_HOST_API std::string WindowsPath(const std::string &hostPath);

}  // namespace QelKestorHost

/* The fault-injection query of the host library: true when the fault is on, with its parameter. */
extern "C" QELKESTOR_HOST_API bool QelKestor_IsFaultEnabled_Func(uint32_t faultId,
                                                                 uint32_t *parameter);
