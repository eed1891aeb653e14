/*
 * The test disk plug-in: a shared object, built from the plug-in interface alone (never linked
 * with the disk library), that serves host files as disks under the scheme "tfile"
 * ("tfile://HOSTPATH"). Its settings are an exported record, "TestDiskPlugin_Settings" (a
 * pointer to it), that a test reaches through the loader and changes before and while the
 * registry uses the plug-in: which descriptors the export lists, the answers of each operation
 * and the shape of the texts it hands back. Each load of a copy of the shared object starts
 * from the defaults: the full "tfile" descriptor (type 2) listed, every answer 0 and normal.
 */
#pragma once

#include <cstdint>

#include "public/pluginTables.h"

/* How the plug-in shapes a text it hands back (key lists, metadata values, printable paths). */
enum TestDiskAnswer : uint32_t {
  TEST_DISK_ANSWER_NORMAL,
  /* Announces and writes the text without its NUL (a key list without its empty end key). */
  TEST_DISK_ANSWER_UNTERMINATED,
  /* Announces half the text, then fills the whole buffer with it, no NUL. */
  TEST_DISK_ANSWER_OVERSIZED,
  /* A key list that holds only the empty end key. */
  TEST_DISK_ANSWER_EMPTY,
};

constexpr uint32_t kTestDiskSlots = 6;

struct TestDiskPluginSettings {
  /* The export lists slots[0..count); slots[0] starts as the full "tfile" descriptor. */
  KestorPluginDescriptor slots[kTestDiskSlots];
  const KestorPluginDescriptor *list[kTestDiskSlots + 1];
  /* The disk information Open hands out; its capacity comes from the file. */
  KestorPluginDiskInfo geometry;
  QelError initError;
  QelError openError;
  QelError readWriteError;
  QelError closeError;
  QelError setGeometryError;
  QelError printableSizeError; /* of the call without a buffer */
  QelError printableError;     /* of the call with a buffer */
  TestDiskAnswer keysAnswer;
  TestDiskAnswer metadataAnswer;
  TestDiskAnswer printableAnswer;
  /* Called from Init and Exit, to call back into the registry. */
  void (*onInit)();
  void (*onExit)();
  uint32_t initCalls;
  uint32_t exitCalls;
  uint32_t openDisks;
  uint32_t lastOpenMode;
  uint32_t lastAdapterType;
  KestorPluginGeometry lastGeometry;
  KestorPluginGeometry lastBiosGeometry;
};
