/* Parameter blocks and thumbprints for the tests of peer verification. */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ssl/sslVerify.h"

/* The thumbprint text of a certificate. */
inline std::string TestVerify_Thumbprint(X509 *cert) {
  char text[SSL_THUMBPRINT_SIZE];
  EXPECT_TRUE(SSL_GetCertThumbprint(cert, text, sizeof text));
  return text;
}

/* A zeroed block with its inputs filled as a caller fills them. */
inline SSLVerifyParam TestVerify_Param(const char *host, const std::string &thumbprint = "",
                                       uint32_t mode = SSL_VERIFY_MODE_VERIFY) {
  SSLVerifyParam param = {};
  snprintf(param.hostName, sizeof param.hostName, "%s", host);
  snprintf(param.expectedThumbprint, sizeof param.expectedThumbprint, "%s", thumbprint.c_str());
  param.mode = mode;
  return param;
}

/* The outputs a handshake left: the result, the peer's thumbprint and the report, which is empty
 * when `problems` is "" and otherwise begins with it. */
inline void TestVerify_ExpectOutcome(const SSLVerifyParam &param, X509 *peer, uint32_t result,
                                     const std::string &problems) {
  EXPECT_EQ(param.result, result);
  EXPECT_EQ(param.peerThumbprint, TestVerify_Thumbprint(peer));
  if (problems.empty()) {
    EXPECT_STREQ(param.problems, "");
    EXPECT_EQ(param.problemMask, 0u);
  } else {
    EXPECT_EQ(std::string(param.problems).substr(0, problems.size()), problems) << param.problems;
  }
}
