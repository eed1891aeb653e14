/*
 * Paths served by a registered disk plug-in, as the rest of the library asks about them
 * (probing, deletion, extent names, printable paths).
 */
#pragma once

/* A new text, or NULL when no plug-in serves the path. */
char *KestorPluginPrintablePath(const char *path);
/* Whether a registered disk plug-in serves the path. */
bool KestorPluginServesPath(const char *path);
