/*
 * The disk library's glue to a disk's digest: the object parameters of a new digest disk, the
 * keys that name a clone's digest, and whether an open disk has its digest open. Digests
 * themselves are the digest file's (digestLib.h). No state.
 */
#pragma once

#include <cstdint>

#include "kestor/kestor.h"

struct KestorCreateParam;

/* Object parameters for a digest disk: on nimbo when that is the back end, else on file, of
 * class "digest" when the back end has it; an invalid back end is replaced by the name's
 * default. */
KestorError Kestor_CreateDigestObjExtParams(const char *name, uint32_t createType,
                                            int32_t backingType, const ObjLibExtParams *source,
                                            void *value, ObjLibExtParams **params);
/* A source with an open digest gives the destination "digestFilename" and "digestType" unless
 * the create flags have 0x8. */
KestorError KestorSetDigestMetadata(KestorHandle *source, KestorHandle *dest,
                                    const KestorCreateParam *param);
/* False without "digestFilename"; INVAL when one is named but not open. */
KestorError Kestor_HasDigestAndOpened(KestorHandle *handle, bool *opened);
