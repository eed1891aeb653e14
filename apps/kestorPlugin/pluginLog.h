/*
 * The plug-in's logging: the runtime set-up that the "san" plug-in's start-up makes, the writer
 * that hands every formatted runtime log line to a host callback, and the printf-style logging
 * of the plain (non-class) transport code.
 *
 * The writer is registered with the runtime under a name ("hook"); a later installation with a
 * callback replaces it. Each Write works on a buffer of its own, so lines written by several
 * threads at once never mix.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "tandrel/tandrel.h"

namespace qelKestor {

/* A host function taking one NUL-terminated text. */
using HookCallback = void (*)(const char *text);

class HookWriter : public Tandrel::ObjectImpl {
 public:
  /* The longest piece of a text handed to the callback in one call. */
  static constexpr int32_t kPieceBytes = 32767;

  void SetCallback(HookCallback callback) { callback_.store(callback); }
  /*
   * Hands the bytes to the callback exactly as given, cut into NUL-terminated pieces of at most
   * kPieceBytes; nothing without a callback or for a length of 0 or less.
   */
  void Write(const char *bytes, int32_t length);

 private:
  std::atomic<HookCallback> callback_{nullptr};
};

}  // namespace qelKestor

/* Plug-in levels 1 to 7: "none" for 0 or less, "panic" ... "verbose", "trivia" for 6 and above. */
const char *PluginLogLevelName(int32_t level);

/*
 * Starts the runtime with a configuration of the plug-in's logging (no console, no files, the
 * level's name, subsystem "KestorPlugin"), which a runtime started already does not take, and
 * installs the hook writer "hook".
 */
void PluginLogSetup(uint32_t level, qelKestor::HookCallback callback);

/*
 * Registers a hook writer with the callback under the name; every formatted line of the runtime
 * at "trivia" or below reaches it. A NULL callback changes nothing.
 */
void InstallHookWriter(const char *writerName, qelKestor::HookCallback callback);

/*
 * Formats the message (the system's printf engine, cut to 1023 bytes) and logs it through the
 * runtime's default logger at the runtime level of the plug-in level: 1 -> 1, 2 -> 2, 3 -> 4,
 * 4 -> 8, 5 -> 16, 6 -> 32, 7 -> 64, any other -> 32.
 */
void PluginLog(int32_t level, const char *format, ...);
