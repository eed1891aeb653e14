/*
 * Error texts: a short English UTF-8 text for a Windows error code, made once per code and kept
 * for the life of the process, so that callers use it without freeing it and the address alone
 * tells which code a text stands for. Two atomic hash tables (by code, by text address) hold the
 * records; texts are never freed, so a returned address stays valid on every thread.
 */
#pragma once

#include <cstdint>

/* The text of the code (owned by the cache; the same address every time). Keeps the last error. */
const char *Err_CodeToText(uint32_t code);
/* Err_CodeToText of the thread's last error. */
const char *Err_LastErrorText();
/* The code whose text lives at `text`, or -1 for an address Err_CodeToText did not hand out. */
int64_t Err_TextToCode(const char *text);
