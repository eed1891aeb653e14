/*
 * Paths as the disk library prints them: credentials and session ids of network disk tokens
 * never reach a log line.
 */
#pragma once

/* Cuts, in place, the query and the session id ('?' or '!' onwards) after the port of a path
 * that starts with a credential-bearing scheme and holds '@' followed later by ':'. */
void KestorScrubPath(char *path);
/* A new text: the plug-in's printable form of a plug-in path, else a scrubbed copy. */
char *KestorPrintablePath(const char *path);
