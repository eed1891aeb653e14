/*
 * The extent table of every format, each defined in its format's own files; only
 * ExtentTypeToInterface and the plug-in glue name them.
 */
#pragma once

#include "kestor/extent.h"

extern const ExtentInterface SparseExtentInterface;       /* "sparse" */
extern const ExtentInterface FlatExtentInterface;         /* "flat" */
extern const ExtentInterface ZeroExtentInterface;         /* "Zero" */
extern const ExtentInterface ZrfsExtentInterface;         /* "zrfs": create and line only */
extern const ExtentInterface VpcSparseExtentInterface;    /* "vpcSparse" */
extern const ExtentInterface VhdxExtentInterface;         /* "vhdx" */
extern const ExtentInterface NbdExtentInterface;          /* "nbd" */
extern const ExtentInterface VpcFlatExtentInterface;      /* "vpcFlat" */
extern const ExtentInterface ZrfsLegacyExtentInterface;   /* "zrfsLegacy" */
extern const ExtentInterface ZrfsSparseExtentInterface;   /* "zrfsSparse" */
extern const ExtentInterface ZrfsRDMExtentInterface;      /* "zrfsRDM" */
extern const ExtentInterface ZrfsRawExtentInterface;      /* "zrfsRaw" */
extern const ExtentInterface ZrfsLegacySparseExtentInterface; /* "zrfsLegacySparse" */
extern const ExtentInterface ZrfsLegacyRDMExtentInterface;    /* "zrfsLegacyRDM" */
extern const ExtentInterface ParallelsSparseExtentInterface;  /* "parallelsSprase" */
extern const ExtentInterface ThirdPartyExtentInterface;       /* "v2i" */
extern const ExtentInterface SeSparseExtentInterface;         /* "seSparse" */
extern const ExtentInterface DrovaSparseExtentInterface;      /* "drovaSparse" */
extern const ExtentInterface PluginExtentInterface;           /* "plugin" */

/* Tests only: the table that ExtentTypeToInterface gives for `type` instead of the built-in one
 * (NULL restores it). */
void ExtentTableSetForTest(int32_t type, const ExtentInterface *table);
