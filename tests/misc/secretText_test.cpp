#include "misc/secretText.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

/* The contents of every buffer given back, read before it is freed. */
std::vector<std::string> gFreed;

template <typename T>
struct RecordingAllocator {
  using value_type = T;
  RecordingAllocator() = default;
  template <typename U>
  RecordingAllocator(const RecordingAllocator<U> & /*other*/) {}
  T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T *p, size_t n) {
    gFreed.emplace_back(reinterpret_cast<const char *>(p), n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  bool operator==(const RecordingAllocator & /*other*/) const { return true; }
};

using Holder = BasicSecretText<RecordingAllocator<char>>;
using String = Holder::String;

/* Longer than any in-object buffer, so it lives on the heap. */
const char kLongSecret[] = "correct-horse-battery-staple-0123456789";
/* Short enough to live inside the string object. */
const char kShortSecret[] = "Qz7#k9w";

/* Whether the bytes still hold the secret. A new value or a terminator may have overwritten its
 * first bytes, so its tail is looked for. */
bool Holds(const std::string &bytes, const char *secret) {
  return bytes.find(secret + 2) != std::string::npos;
}

bool FreedHolds(const char *secret) {
  for (const std::string &buffer : gFreed) {
    if (Holds(buffer, secret)) {
      return true;
    }
  }
  return false;
}

/* A short value sits in the object itself: what the holder leaves is read from its storage. */
bool StorageHolds(const unsigned char *storage, size_t size, const char *secret) {
  return Holds(std::string(reinterpret_cast<const char *>(storage), size), secret);
}

TEST(SecretText, WipedOnDestructionAndReassignmentInTheObjectAndOnTheHeap) {
  struct Action {
    const char *name;
    bool destroys;
    std::function<void(Holder &, const String &)> act;
  };
  const Action kActions[] = {
      {"destroyed", true, [](Holder &h, const String &) { h.~Holder(); }},
      {"cleared", false, [](Holder &h, const String &) { h.Clear(); }},
      {"assigned a string", false, [](Holder &h, const String &next) { h = String(next); }},
      {"assigned a copy", false,
       [](Holder &h, const String &next) {
         Holder other{String(next)};
         h = other;
       }},
      {"assigned by move", false, [](Holder &h, const String &next) { h = Holder{String(next)}; }},
      {"moved from", false, [](Holder &h, const String &) { Holder taker(std::move(h)); }},
  };
  struct Value {
    const char *secret;
    String next;  // shorter for the in-object value, longer than the heap buffer for the other
    bool onHeap;
  };
  const Value kValues[] = {{kShortSecret, "x", false}, {kLongSecret, String(100, 'n'), true}};
  for (const Value &v : kValues) {
    for (const Action &a : kActions) {
      SCOPED_TRACE(testing::Message() << v.secret << ", " << a.name);
      alignas(Holder) unsigned char storage[sizeof(Holder)];
      Holder *holder = new (storage) Holder(String(v.secret));
      ASSERT_EQ(holder->Get(), v.secret);
      gFreed.clear();
      a.act(*holder, v.next);
      EXPECT_FALSE(StorageHolds(storage, sizeof storage, v.secret));
      EXPECT_FALSE(FreedHolds(v.secret));
      if (!a.destroys) {
        EXPECT_NE(holder->Get(), v.secret);
        holder->~Holder();
      }
      EXPECT_FALSE(FreedHolds(v.secret));
      if (v.onHeap) {
        EXPECT_FALSE(gFreed.empty());  // the secret's buffer went back
      }
    }
  }
}

TEST(SecretText, TheStringTakenOverIsWiped) {
  for (const char *secret : {kShortSecret, kLongSecret}) {
    SCOPED_TRACE(secret);
    alignas(String) unsigned char storage[sizeof(String)];
    String *source = new (storage) String(secret);
    gFreed.clear();
    {
      Holder holder(std::move(*source));
      EXPECT_EQ(holder.Get(), secret);
      EXPECT_FALSE(StorageHolds(storage, sizeof storage, secret));
      Holder assigned;
      *source = String(secret);
      assigned = std::move(*source);
      EXPECT_EQ(assigned.Get(), secret);
      EXPECT_FALSE(StorageHolds(storage, sizeof storage, secret));
    }
    source->~String();
    EXPECT_FALSE(FreedHolds(secret));
  }
}

TEST(SecretText, CopiesReadTheSameValue) {
  Holder original{String(kLongSecret)};
  Holder copy(original);
  Holder moved(std::move(copy));
  EXPECT_EQ(original.Get(), kLongSecret);
  EXPECT_STREQ(moved.c_str(), kLongSecret);
  EXPECT_TRUE(copy.empty());  // the move leaves it wiped
  EXPECT_TRUE(SecretText().empty());
}

}  // namespace
