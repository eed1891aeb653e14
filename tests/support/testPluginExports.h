/*
 * The two exports of a test plug-in: the registry's "QelKestorPlugin_EntryPoint" (the
 * settings' descriptor list) and the pointer to the settings record that tests reach through
 * the loader under `exportName`.
 */
#pragma once

#define TEST_PLUGIN_EXPORTS(SettingsType, exportName, settings)                               \
  extern "C" {                                                                                \
  __attribute__((visibility("default"))) extern const KestorPluginList                        \
      QelKestorPlugin_EntryPoint;                                                             \
  __attribute__((visibility("default"))) extern SettingsType *const exportName;               \
  }                                                                                           \
  const KestorPluginList QelKestorPlugin_EntryPoint = (settings).list;                        \
  SettingsType *const exportName = &(settings)
