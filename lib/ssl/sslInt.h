/* State shared by the parts of the TLS library. */
#pragma once

#include "tandrel/tandrel.h"

/* "sslStateLock": guards the one-time set-up, the server files and the thumbprint table. */
MXUserRecLock *SSLStateLock();
