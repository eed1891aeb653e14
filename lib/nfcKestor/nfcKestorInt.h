/*
 * The NFC binding's readings of a create or clone request (the open parameters of a file type):
 * the disk library's create records they become. Filled records reference the request's and the
 * caller's texts; object parameters are made by the caller of these.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorCreate.h"
#include "nfclib/nfcFile.h"

/* 3 (lsilogic) with NFC_CONV_ADAPTER_LSILOGIC, else 1 (ide) with NFC_CONV_ADAPTER_IDE, else 2
 * (buslogic). */
uint32_t NfcKestorAdapterType(uint64_t flags);
/* A raw-device mapping of the request's device: on the cluster file system (NFC_CONV_ZRFS) with
 * NFC_CONV_RDM and a non-empty device path. */
bool NfcKestorIsRdmRequest(const NfcFileOpenParams *request);

/* What a create request makes. */
enum NfcKestorCreateKind {
  NFC_KESTOR_CREATE_BASE,  /* a disk of its own: Kestor_Create */
  NFC_KESTOR_CREATE_CHILD, /* a child of the request's parent path */
};

/*
 * The record of a create request for `path` (zeroed first): the adapter, the capacity in
 * sectors, the type and its allocation, grain or granularity. A child's record is made from its
 * parent (NfcKestorChildParams).
 */
NfcKestorCreateKind NfcKestorCreateParams(const NfcFileOpenParams *request, const char *path,
                                          KestorCreateParam *param);
/* The request's changes to a parent's default child record. */
void NfcKestorChildParams(const NfcFileOpenParams *request, KestorCreateParam *param);
/* The record of a full clone of `capacity` sectors to `path`. */
void NfcKestorCloneParams(const NfcFileOpenParams *request, uint64_t capacity, const char *path,
                          KestorCreateParam *param);
/* The record of a linked clone onto the cluster file system. */
void NfcKestorCloneToZrfsParams(const NfcFileOpenParams *request, uint64_t capacity,
                                const char *path, KestorCreateParam *param);
