/*
 * What the registry and the built-in managers share: the two built-in tables and the delivery of
 * a result through a completion callback.
 */
#pragma once

#include "aiomgr/aioMgr.h"

extern const AIOMgr AIOMgr_SimpleMgr;
extern const AIOMgr AIOMgr_UnbufMgr;

/* Hands the result to the callback (cbData, tag, bytes, result) and returns AIOMGR_ERROR_ASYNC. */
AIOMgrError AIOMgr_Complete(AIOMgrCallback cb, void *cbData, uint32_t tag, uint64_t bytes,
                            AIOMgrError result);
