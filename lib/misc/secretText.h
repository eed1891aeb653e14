/*
 * A std::string that holds a password, key, ticket or session id. Its whole buffer (up to the
 * capacity, so also bytes a shorter value left behind) is wiped with Util_Zero when the holder is
 * destroyed or given a new value, and the string it takes a value from is wiped after the move,
 * since a short string's bytes stay in the moved-from object. The value itself is read-only: no
 * operation grows the buffer and leaves an unwiped copy behind.
 */
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "misc/util.h"

/* The allocator is a parameter only so that a test can watch the buffers given back. */
template <typename Allocator = std::allocator<char>>
class BasicSecretText {
 public:
  using String = std::basic_string<char, std::char_traits<char>, Allocator>;

  BasicSecretText() = default;
  explicit BasicSecretText(const String &text) : text_(text) {}
  explicit BasicSecretText(String &&text) : text_(std::move(text)) { Wipe(text); }
  BasicSecretText(const BasicSecretText &other) : text_(other.text_) {}
  BasicSecretText(BasicSecretText &&other) noexcept : text_(std::move(other.text_)) {
    Wipe(other.text_);
  }
  ~BasicSecretText() { Wipe(text_); }

  BasicSecretText &operator=(const BasicSecretText &other) {
    if (this != &other) {
      Wipe(text_);
      text_ = other.text_;
    }
    return *this;
  }
  BasicSecretText &operator=(BasicSecretText &&other) noexcept {
    if (this != &other) {
      Wipe(text_);
      text_ = std::move(other.text_);
      Wipe(other.text_);
    }
    return *this;
  }
  BasicSecretText &operator=(String &&text) {
    Wipe(text_);
    text_ = std::move(text);
    Wipe(text);
    return *this;
  }

  const String &Get() const { return text_; }
  const char *c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  void Clear() { Wipe(text_); }

 private:
  /* Within the capacity resize neither allocates nor throws. */
  static void Wipe(String &text) noexcept {
    text.resize(text.capacity());
    Util_Zero(text.data(), text.size());
    text.clear();
  }

  String text_;
};

using SecretText = BasicSecretText<>;
