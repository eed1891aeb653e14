/*
 * The management client's exception: every failure of the client that has a message of its own
 * is thrown as this exception with that text.
 */
#pragma once

#include "tandrel/tandrel.h"

namespace HeskSdkClient {

class HeskSdkException : public Tandrel::Exception {
 public:
  using Tandrel::Exception::Exception;
};

}  // namespace HeskSdkClient
