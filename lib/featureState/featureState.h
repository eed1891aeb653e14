/*
 * Feature switches: named on/off settings that an installation may set in the file
 * "calyraFeatures\calyraFeatures.cfg" under the directory named by "ORBALT_CFG_DIR" (dictionary
 * file form, lines NAME = "enabled" or "disabled").
 *
 * Each switch is a process-wide pointer to a constant true or false, read by dereferencing it;
 * it starts at the switch's built-in default and is repointed (one atomic store) by the first
 * successful load. Loads may run on several threads at once: they read the same file and store
 * the same values, and the loaded flag is atomic. Without "ORBALT_CFG_DIR" no file is read.
 */
#pragma once

#include <atomic>

struct Dictionary;

/* Asynchronous NBD I/O in the NBD client; off unless the file enables it. */
extern std::atomic<const bool *> FeatureStateLib_NBD_AIO;
/* Virtual-machine encryption; on unless the file disables it. */
extern std::atomic<const bool *> FeatureStateLib_Lockfen;

/* Reads the switch file unless a load has succeeded; a failed load leaves every switch as it was
 * and lets the next call try again. */
void FeatureStateLib_Load();
/* The path of the switch file as a new string, or NULL when "ORBALT_CFG_DIR" is not set. */
char *FeatureStateLibConfigPath();
/* The constant the named switch takes from the dictionary: true for "enabled", false for
 * "disabled" (any case), else the built-in default. */
const bool *FeatureStateLibReadSwitch(Dictionary *dict, const char *name,
                                      const bool *builtInDefault);
