/*
 * The greeting texts of a direct NFC connection: the client sends one and expects the other back.
 * They are settings shared by the client and the testbed's host; their values are never logged.
 */
#pragma once

#include <cstddef>

constexpr size_t NFC_LOCAL_GREETING_LENGTH = 13;
constexpr char kNfcDefaultClientGreeting[NFC_LOCAL_GREETING_LENGTH + 1] = "kestor-client";
constexpr char kNfcDefaultServerGreeting[NFC_LOCAL_GREETING_LENGTH + 1] = "kestor-server";

struct NfcClientParams;

/* Replaces the two texts (each at most 127 bytes; NULL keeps the current one). */
void Nfc_SetLocalGreetings(const char *clientText, const char *serverText);
/* Copies the current texts into the parameters' send and expected fields, NUL-padded. */
void NfcClientParams_SetLocalGreetings(NfcClientParams *params);
