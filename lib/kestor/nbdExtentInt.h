/*
 * Network extents: a whole remote disk, reached through the NBD client, as the one extent of a
 * disk. The record owns the client context (open until the extent's close) and a copy of the
 * connection string. Asynchronous I/O completes on the client's threads and touches only its
 * request context, the request's completion record and the record's count of requests in flight.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "kestor/extent.h"
#include "nbdclient/nbdClient.h"

struct NbdExtent {
  ExtentHeader header; /* numSectors: the remote capacity */
  NBD_Context *client;
  NBD_DiskInfo info;
  char *name; /* the connection string */
  std::atomic<uint32_t> inFlight; /* asynchronous requests not yet completed */
  KestorError waitError; /* a failed wait, reported by the next sync or the close */
};
