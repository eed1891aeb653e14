/* The text of what a call throws; empty when it returns. */
#pragma once

#include <exception>
#include <functional>
#include <string>

inline std::string ThrownText(const std::function<void()> &call) {
  try {
    call();
  } catch (const std::exception &error) {
    return error.what();
  }
  return "";
}
