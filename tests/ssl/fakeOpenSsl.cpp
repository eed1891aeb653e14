/* A stand-in OpenSSL library of a chosen version that exports nothing else. */
extern "C" __attribute__((visibility("default"))) unsigned long OpenSSL_version_num() {
  return FAKE_OPENSSL_VERSION;
}
