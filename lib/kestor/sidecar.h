/*
 * Sidecars: storage objects that belong to a disk and travel with it, one per key (the name of
 * the IO filter that owns it). A SidecarTable maps each key to its file and, while the sidecar is
 * open, its object handle. Results are object-library results.
 *
 * Ownership: a table owns its entries, their texts and their open handles (freeing the table or
 * an entry closes the handle). No lock: a table belongs to one disk handle, used by one thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "objlib/objLib.h"

struct HashTable;
struct KeySafeUserRing;

struct SidecarEntry {
  char *key;
  char *path;
  ObjLibHandle handle; /* 0 while closed */
};

struct SidecarTable {
  HashTable *entries; /* by key: SidecarEntry */
};

/* Actions of Sidecar_Open. */
constexpr uint32_t SIDECAR_CREATE = 0;
constexpr uint32_t SIDECAR_OPEN = 1;
constexpr uint32_t SIDECAR_OPEN_OR_CREATE = 2;

SidecarTable *Sidecar_NewTable();
/* NULL is allowed. */
void Sidecar_FreeTable(SidecarTable *table);
/* INVALID for a key the table holds (a given handle is closed then). */
ObjLibError SidecarAddInt(SidecarTable *table, const char *key, const char *path,
                          ObjLibHandle handle);
ObjLibError Sidecar_Add(SidecarTable *table, const char *key, const char *path);
/* path (a new text) and handle may be NULL. */
bool Sidecar_Lookup(const SidecarTable *table, const char *key, char **path,
                    ObjLibHandle *handle);
/* Creates and/or opens the sidecar file; with a table the entry records the handle. */
ObjLibError Sidecar_Open(SidecarTable *table, const char *key, const char *path, uint64_t size,
                         uint32_t flags, uint32_t action, KeySafeUserRing *ring,
                         ObjLibHandle *handle);
ObjLibError Sidecar_Close(SidecarTable *table, const char *key, ObjLibHandle handle);
ObjLibError Sidecar_Delete(SidecarTable *table, const char *key, bool *deleted);
ObjLibError Sidecar_DeleteAll(SidecarTable *table, bool *allDeleted);
/* The entries in the table's order (a new array of the table's own entries). */
void Sidecar_ListValues(const SidecarTable *table, SidecarEntry ***entries, size_t *count);
bool Sidecar_HasEntries(const SidecarTable *table);
ObjLibError Sidecar_UpdatePath(SidecarTable *table, const char *key, const char *newPath);

ObjLibError SidecarCreateInt(const char *path, uint64_t size, KeySafeUserRing *ring);
ObjLibError SidecarOpenInt(const char *path, uint32_t flags, KeySafeUserRing *ring,
                           ObjLibHandle *handle);
ObjLibError SidecarDeleteFile(const char *path);
