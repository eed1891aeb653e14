/* The IP cache and its text file. */
#include "heskSdkClient/ipCache.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <string>

#include "file/file.h"
#include "misc/utf8Posix.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient::IpCache {

namespace {

using Tandrel::Ref;
using Tandrel::Service::kLogInfo;
using Tandrel::Service::LogInternal;

/*
 * A key or value longer than this is not a record of the cache: the file is outside input, and
 * such a record ends the load as any other unreadable one does.
 */
constexpr size_t kMaxFieldBytes = 64 * 1024;

/* Keys ordered byte by byte as unsigned characters, up to the first NUL. */
struct KeyLess {
  bool operator()(const std::string &a, const std::string &b) const {
    return strcmp(a.c_str(), b.c_str()) < 0;
  }
};

bool IsBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/*
 * Formatted reads from a text stream, each failing once the data runs out before the item (or the
 * item is malformed); a failed read leaves the stream failed for every later read.
 */
class RecordReader {
 public:
  explicit RecordReader(FILE *file) : file_(file) {}

  bool AtEnd() const { return atEnd_; }
  bool Failed() const { return failed_; }

  /* A white-space-delimited word, leading white space skipped. */
  bool ReadWord(std::string &word) {
    if (!SkipBlanks()) {
      return Fail();
    }
    word.clear();
    for (int c = Peek(); c != EOF && !IsBlank(c); c = Peek()) {
      if (word.size() >= kMaxFieldBytes) {
        return Fail();
      }
      word.push_back(static_cast<char>(Next()));
    }
    return true;
  }

  /* One character, whatever it is. */
  bool SkipOne() {
    if (failed_ || Next() == EOF) {
      return Fail();
    }
    return true;
  }

  /* A signed decimal 64-bit number, leading white space skipped; overflow fails. */
  bool ReadInt64(int64_t &value) {
    if (!SkipBlanks()) {
      return Fail();
    }
    bool negative = false;
    if (Peek() == '+' || Peek() == '-') {
      negative = Next() == '-';
    }
    // Accumulate as a negative number, whose range holds the most negative value too.
    int64_t sum = 0;
    bool anyDigit = false;
    for (int c = Peek(); c >= '0' && c <= '9'; c = Peek()) {
      Next();
      int digit = c - '0';
      if (sum < (std::numeric_limits<int64_t>::min() + digit) / 10) {
        return Fail();
      }
      sum = sum * 10 - digit;
      anyDigit = true;
    }
    if (!anyDigit) {
      return Fail();
    }
    if (!negative) {
      if (sum == std::numeric_limits<int64_t>::min()) {
        return Fail();
      }
      sum = -sum;
    }
    value = sum;
    return true;
  }

  /* The rest of the line without its line end; fails only when nothing at all was left. */
  bool ReadLine(std::string &line) {
    if (failed_) {
      return false;
    }
    line.clear();
    bool any = false;
    for (int c = Next(); c != EOF; c = Next()) {
      any = true;
      if (c == '\n') {
        return true;
      }
      if (line.size() >= kMaxFieldBytes) {
        return Fail();
      }
      line.push_back(static_cast<char>(c));
    }
    return any || Fail();
  }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }

  /* False when the data ended first. */
  bool SkipBlanks() {
    if (failed_) {
      return false;
    }
    while (IsBlank(Peek())) {
      Next();
    }
    return Peek() != EOF;
  }

  int Peek() {
    if (!havePeek_) {
      peek_ = getc(file_);
      havePeek_ = true;
    }
    if (peek_ == EOF) {
      atEnd_ = true;
    }
    return peek_;
  }

  int Next() {
    int c = Peek();
    havePeek_ = false;
    return c;
  }

  FILE *file_;
  int peek_ = EOF;
  bool havePeek_ = false;
  bool atEnd_ = false;
  bool failed_ = false;
};

class IpCacheImpl : public Tandrel::ObjectImpl, public virtual IpCache {
 public:
  IpCacheImpl() { Tandrel::Service::Logger::CreateLogger("zubVmName:ipCache", logger_); }

  int32_t Load(const std::string &path) override {
    path_ = path;
    FILE *file = Utf8Posix_Fopen(path.c_str(), "rt");
    if (file == nullptr) {
      return 0;
    }
    RecordReader reader(file);
    while (!reader.AtEnd()) {
      std::string key;
      int64_t time = 0;
      std::string value;
      if (!reader.ReadWord(key) || !reader.SkipOne() || !reader.ReadInt64(time) ||
          !reader.SkipOne() || !reader.ReadLine(value)) {
        break;
      }
      entries_[key] = Entry(value, time);
    }
    bool bad = ferror(file) != 0;
    fclose(file);
    return bad ? -1 : 0;
  }

  int32_t Lookup(const std::string &key, std::string &value) override {
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      return -1;
    }
    value = found->second.value;
    return 0;
  }

  int32_t Set(const std::string &key, const std::string &value) override {
    entries_[key] = Entry(value, static_cast<int64_t>(::time(nullptr)));
    dirty_ = true;
    return 0;
  }

  void Remove(const std::string &key) override {
    if (entries_.erase(key) != 0) {
      dirty_ = true;
    }
  }

  int32_t Flush() override {
    if (!dirty_) {
      LogInternal(logger_, kLogInfo, "Cache not dirty, flush ignored.");
      return 0;
    }
    const std::string newPath = path_ + ".new";
    bool written = false;
    if (FILE *file = Utf8Posix_Fopen(newPath.c_str(), "wt")) {
      for (const auto &[key, entry] : entries_) {
        std::string record = key + " " + std::to_string(entry.time) + " " + entry.value + "\n\n";
        if (fwrite(record.data(), 1, record.size(), file) != record.size()) {
          break;
        }
      }
      bool failed = ferror(file) != 0;
      written = fclose(file) == 0 && !failed;
    }
    if (!written) {
      File_RemoveFileIfPresent(newPath.c_str());
      LogInternal(logger_, kLogInfo, "Failed to write cache file.");
      return -1;
    }
    if (File_RenameNow(newPath.c_str(), path_.c_str()) != 0) {
      LogInternal(logger_, kLogInfo, "Failed to rename cache file.");
      return -2;
    }
    return 0;
  }

 private:
  ~IpCacheImpl() override = default;

  Ref<Tandrel::Service::Logger> logger_;
  std::map<std::string, Entry, KeyLess> entries_;
  std::string path_;
  bool dirty_ = false;
};

}  // namespace

Ref<IpCache> CreateIpCache() {
  return Ref<IpCache>(new IpCacheImpl);
}

}  // namespace HeskSdkClient::IpCache
