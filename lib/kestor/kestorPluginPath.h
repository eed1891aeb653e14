/*
 * SEAM (plug-in disks): the printable path that a registered disk plug-in gives for a path it
 * serves. Replaced, with this header's .cpp, when the plug-in registry arrives.
 */
#pragma once

/* A new text, or NULL when no plug-in serves the path. */
char *KestorPluginPrintablePath(const char *path);
/* Whether a registered disk plug-in serves the path. */
bool KestorPluginServesPath(const char *path);
