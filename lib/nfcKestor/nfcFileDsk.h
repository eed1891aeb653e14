/*
 * The disk NFC file types: a disk of the disk library streamed as blocks, each beginning with
 * NFC_DSK_BLOCK_MAGIC and a kind word. The first block that a read gives is the metadata block,
 * the disk-database entries and the stream's own keys (NFC_DSK_ENTRY_MAGIC) closed by an entry
 * whose two lengths are 0; later blocks are data blocks: for the disk type runs
 * (NFC_DSK_RUN_MAGIC), each a count of zero sectors (at most 64) or of data sectors that follow
 * it, for the delta type delta records of the chunks that a child's own link holds. A write
 * takes the same blocks; on the write side with a size the target is created first. The disk
 * is reached only through the NFC binding (nfcKestor.h).
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"
#include "nfclib/nfcFile.h"

constexpr uint32_t NFC_DSK_BLOCK_MAGIC = 0x87654321;
constexpr uint32_t NFC_DSK_ENTRY_MAGIC = 0xDEADBEEF;
constexpr uint32_t NFC_DSK_RUN_MAGIC = 0x12345678;
/* A delta record (NfcFileDeltaDiskHdr): the magic, a reserved word, the start sector and the
 * sector count (u64 each), then the sectors. */
constexpr uint32_t NFC_DSK_DELTA_MAGIC = 0x24681357;
constexpr uint32_t NFC_DSK_BLOCK_DATA = 0;
constexpr uint32_t NFC_DSK_BLOCK_METADATA = 1;
/* Bit of a run's count: the run's sectors follow it. */
constexpr uint16_t NFC_DSK_RUN_DATA = 0x8000;
constexpr uint32_t NFC_DSK_MAX_ZERO_RUN = 64;

/* The NFC result of a disk-library error, as the disk types read it. */
NfcErr NfcFileDsk_KestorToNfc(KestorError error);

extern const NfcFileOps nfcFileDskOps;
/* The delta disk type: the same stream with delta records in place of runs, for children. */
extern const NfcFileOps nfcFileDeltaDskOps;
