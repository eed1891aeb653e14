/*
 * The product's identity as the rest of the system sees it. Every value is built in and never
 * changes; each function returns a text that the product state owns and keeps for the life of the
 * process (callers must not free it). Safe from any thread.
 */
#pragma once

const char *ProductState_ProductName();
const char *ProductState_ShortProductName();
const char *ProductState_ProductVersion();
/* "build-%05u" of the build number, made on first request. */
const char *ProductState_BuildText();
const char *ProductState_BuildKind();
/* "SOFTWARE\Orbalt, Inc.\" and the product name: the key under the local machine's hive. */
const char *ProductState_RegistryKey();
