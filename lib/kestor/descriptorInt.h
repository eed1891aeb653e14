/* What the descriptor sources share: string encoding for composing, and text appends. */
#pragma once

#include "kestor/descriptor.h"

struct GrowBuf;

enum DescriptorEncodeResult {
  DESCRIPTOR_ENCODE_OK,
  DESCRIPTOR_ENCODE_UPGRADE, /* valid UTF-8 that the encoding cannot represent */
  DESCRIPTOR_ENCODE_FAILED,  /* logged */
};

/*
 * A UTF-8 string as the encoding writes it (NULL stays NULL): a new text in *out on OK. A
 * string the encoding cannot represent but that is valid UTF-8 asks for the upgrade to UTF-8
 * and logs `upgradeFormat` with the string.
 */
DescriptorEncodeResult DescriptorEncodeString(const char *text, UnicodeEncoding encoding,
                                              char **out, const char *upgradeFormat);
/* Appends text of the printf engine's format; running out of memory stops the process. */
void DescriptorAppendF(GrowBuf *out, const char *format, ...);
/* The change-tracking section, when there is a path. */
void DescriptorAppendChangeTrack(GrowBuf *out, const char *changeTrackPath);
