/*
 * The host's copy of a network disk named by an NFC ticket token: it reads the token, opens an
 * NFC session through the host's authentication daemon with the token's one-time session id,
 * opens the disk with the NFC file-server operations, reads all of it into a local raw file and
 * closes everything again. It stands in for the NBD client the host disk library will bring.
 *
 * The daemon's certificate is checked against the thumbprint the process-wide thumbprint table
 * holds for the token's host (registered beforehand with RegisterHostThumbprint); without one no
 * session is opened. The session id never reaches an output text.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace QelKestorHost {

/* The parts of a token service "://" path "@" host ":" port "!" sessionId. */
struct NfcDiskToken {
  std::string service;  // "zela-nfc", "zela-nfcssl", "ha-nfc" or "ha-nfcssl"
  std::string path;
  std::string host;  // an IPv6 literal without its brackets
  uint32_t port = 0;
  std::string sessionId;
  bool haService = false;  // the host's own NFC service ("ha-nfc..."), else the agent's
  bool useTls = false;     // "...ssl"
};

/*
 * Reads a ticket token (the scheme without regard to case; the last '@' ends the path; a host
 * in brackets runs to its ']'); false with the reason in *why for any other text.
 */
bool ParseNfcDiskToken(const std::string &token, NfcDiskToken *parts, std::string *why);

/* Registers the host's SHA-1 thumbprint in the process's thumbprint table; false when the text
 * is no thumbprint. */
bool RegisterHostThumbprint(const std::string &host, const std::string &thumbprint);

/* Called after each piece with the bytes copied so far and the disk's capacity. */
using CopyProgress = std::function<void(uint64_t done, uint64_t total)>;

struct NfcDiskCopy {
  uint64_t capacity = 0;
  std::string sha256;  // of the local file, lower-case hex
};

/*
 * Copies the token's disk into `localFile` (replaced), in pieces of `pieceSize` bytes. False
 * with the reason in *why when any step fails; the session is closed in every case.
 */
bool CopyNfcDisk(const NfcDiskToken &token, const std::string &localFile, uint32_t pieceSize,
                 const CopyProgress &progress, NfcDiskCopy *copy, std::string *why);

/* The SHA-256 of a file as lower-case hex; "" when it cannot be read. */
std::string FileSha256(const std::string &path);

}  // namespace QelKestorHost
