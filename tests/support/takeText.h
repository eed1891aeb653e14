/* A heap text returned by the system as a std::string (freed here); "<null>" for NULL. */
#pragma once

#include <cstdlib>
#include <string>

inline std::string TakeText(char *text) {
  std::string out = text != nullptr ? text : "<null>";
  free(text);
  return out;
}
