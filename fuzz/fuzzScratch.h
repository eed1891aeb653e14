/*
 * The scratch directory of a fuzz process: a new directory under /tmp that is also the
 * stand-ins' state directory, removed when the process exits.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

struct FuzzScratch {
  std::string host; /* the directory's host path */
  std::string win;  /* its Windows form, on C: */
};

/* Makes the directory once; a failure stops the fuzzer. */
inline const FuzzScratch &FuzzScratch_Get() {
  static const FuzzScratch scratch = [] {
    char pattern[] = "/tmp/kestor-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      abort();
    }
    setenv("STANDIN_STATE_DIR", pattern, 1);
    FuzzScratch made{pattern, "C:" + std::string(pattern)};
    for (char &c : made.win) {
      c = c == '/' ? '\\' : c;
    }
    return made;
  }();
  static const bool removeAtExit = atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(FuzzScratch_Get().host, ignored);
  }) == 0;
  (void)removeAtExit;
  return scratch;
}

/* The host and Windows paths of a file of the directory. */
inline void FuzzScratch_Paths(const std::string &name, std::string *hostPath, std::string *winPath) {
  *hostPath = FuzzScratch_Get().host + "/" + name;
  *winPath = FuzzScratch_Get().win + "\\" + name;
}

/* Replaces the file's bytes. */
inline void FuzzScratch_WriteFile(const std::string &hostPath, const void *data, size_t size) {
  std::ofstream(hostPath, std::ios::binary | std::ios::trunc)
      .write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
}
