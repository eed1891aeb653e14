/*
 * The test NAS offload plug-in: a shared object, built from the plug-in interfaces alone (never
 * linked with the disk library), exporting one type-1 descriptor "tnas". It claims the file
 * systems whose identifier (or, without one, whose type) is one of the names a test sets, and
 * records what it was asked. Its settings are the exported record "TestNasPlugin_Settings" (a
 * pointer to it); each load of a copy starts from the defaults: nothing claimed, every answer 0.
 */
#pragma once

#include <cstdint>

#include "public/nasOffloadTables.h"
#include "public/pluginTables.h"

constexpr uint32_t kTestNasClaims = 4;
constexpr uint32_t kTestNasPathBytes = 512;

struct TestNasPluginSettings {
  KestorPluginDescriptor descriptor;
  const KestorPluginDescriptor *list[2];
  const char *claims[kTestNasClaims]; /* NULL-ended */
  QelError requestResult;  /* what the plug-in puts in a request's result */
  uint64_t progressBytes;  /* reported once per request */
  uint32_t startCalls;     /* session starts asked for, claimed or not */
  uint32_t openSessions;
  uint32_t requests;
  char lastTag[5];
  uint32_t lastMode;
  bool lastHadSourceFs;
  char lastSource[kTestNasPathBytes];
  char lastDestination[kTestNasPathBytes];
};
