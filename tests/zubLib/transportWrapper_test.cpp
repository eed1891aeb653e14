/*
 * Connection wrappers over a fake mode switch: the live list, the token map's counting and
 * sharing rules, the fall-over to the next mode, the error texts, and the log form of tokens.
 */
#include "zubLib/transportWrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/takeText.h"

namespace ZubLib::Transport {

namespace {

/* What the fake switch's modes answer: a mode gives "<mode>:<path>" unless told otherwise. */
class FakeSwitch : public Tandrel::ObjectImpl, public virtual Switch {
 public:
  FakeSwitch(std::vector<std::string> modes, std::vector<std::string> *destroyed)
      : modes_(std::move(modes)), destroyed_(destroyed) {}

  std::string GetModeNames() override {
    std::string names;
    for (const std::string &mode : modes_) {
      names += (names.empty() ? "" : ":") + mode;
    }
    return names;
  }

  void SelectModes(const std::string &requested) override {
    std::vector<std::string> kept;
    for (const std::string &mode : modes_) {
      if (requested.find(mode) != std::string::npos) {
        kept.push_back(mode);
      }
    }
    modes_ = kept;
  }

  void GetToken(const std::string &diskPath, TokenEntry *result, char **errText) override {
    getTokenCalls++;
    TryFrom(0, diskPath, result, errText);
  }

  void GetNextToken(TokenEntry *entry, char **errText) override {
    getNextTokenCalls++;
    std::string path = entry->diskPath;
    size_t next = 0;
    while (next < modes_.size() && modes_[next] != entry->modeName) {
      next++;
    }
    *entry = TokenEntry();
    if (next < modes_.size()) {
      TryFrom(next + 1, path, entry, errText);
    }
  }

  void Unmount(const std::string &vmSpec, char **) override {
    if (throwOnUnmount) {
      throw std::runtime_error("unmount");
    }
    unmounted.push_back(vmSpec);
  }

  bool SetConnectOption(uint32_t option, const void *) override {
    optionsAsked.push_back(option);
    return acceptOption;
  }

  std::vector<std::string> noTokenModes;  // modes that give no token, leaving "<mode> failed"
  bool throwOnToken = false;
  bool acceptOption = false;
  bool throwOnUnmount = false;
  int getTokenCalls = 0;
  int getNextTokenCalls = 0;
  std::vector<uint32_t> optionsAsked;
  std::vector<std::string> unmounted;

 private:
  ~FakeSwitch() override { destroyed_->push_back(GetModeNames()); }

  void TryFrom(size_t first, const std::string &path, TokenEntry *result, char **errText) {
    if (throwOnToken) {
      throw std::runtime_error("mode failure");
    }
    for (size_t i = first; i < modes_.size() && result->diskPath.empty(); i++) {
      free(*errText);
      *errText = nullptr;
      if (std::find(noTokenModes.begin(), noTokenModes.end(), modes_[i]) != noTokenModes.end()) {
        *errText = strdup((modes_[i] + " failed").c_str());
        continue;
      }
      *result = TokenEntry{path, modes_[i] + ":" + path, modes_[i], 0, 0};
    }
  }

  std::vector<std::string> modes_;
  std::vector<std::string> *destroyed_;
};

/* What CreateSwitch hands out next (none: the set-up failed with kSetupError). */
Tandrel::Ref<FakeSwitch> gNextSwitch;
std::string gCreateArgs;
const char kSetupError[] = "Cannot use advanced transport modes for srv/moref=vm-1/: login.";

}  // namespace

Tandrel::Ref<Switch> CreateSwitch(const std::string &modes, const ConnectParams &params,
                                  const std::string &tmpDir, const std::string &snapshotId,
                                  bool readOnly, char **errText) {
  gCreateArgs = modes + "|" + params.serverName + "|" + tmpDir + "|" + snapshotId + "|" +
                (readOnly ? "ro" : "rw");
  if (!gNextSwitch) {
    *errText = strdup(kSetupError);
  }
  return std::move(gNextSwitch);
}

namespace {

class WrapperTest : public ::testing::Test {
 protected:
  void TearDown() override { Wrapper::DestroyAll(); }

  /* A wrapper over a fake switch with the modes; the fake stays reachable through fake_. */
  Wrapper *Connect(std::vector<std::string> modes = {"san", "nbd"}) {
    fake_ = Tandrel::MakeRef<FakeSwitch>(std::move(modes), &destroyed_);
    gNextSwitch = fake_;
    char *errText = nullptr;
    auto *wrapper = new Wrapper("san:nbd", Params(), "C:\\tmp", "snapshot-1", true, &errText);
    EXPECT_EQ(errText, nullptr);
    return wrapper;
  }

  static const ConnectParams &Params() {
    static char server[] = "srv";
    static char vm[] = "moref=vm-1";
    static ConnectParams params{vm, server, nullptr, 0, 1, {}, 0, nullptr};
    return params;
  }

  std::vector<std::string> destroyed_;  // outlives every fake
  Tandrel::Ref<FakeSwitch> fake_;
};

TEST_F(WrapperTest, ConstructionListsTheWrapperWithOrWithoutASwitch) {
  Wrapper *wrapper = Connect({"san", "hotadd", "nbd"});
  EXPECT_EQ(gCreateArgs, "san:nbd|srv|C:\\tmp|snapshot-1|ro");
  EXPECT_TRUE(wrapper->HasSwitch());
  EXPECT_STREQ(wrapper->GetModeNames(), "san:hotadd:nbd");
  EXPECT_TRUE(Wrapper::IsLive(wrapper));

  char *errText = nullptr;
  auto *failed = new Wrapper("nbd", Params(), "C:\\tmp", "", false, &errText);
  EXPECT_EQ(TakeText(errText), kSetupError);
  EXPECT_FALSE(failed->HasSwitch());
  EXPECT_STREQ(failed->GetModeNames(), "");
  EXPECT_TRUE(Wrapper::IsLive(failed));
  delete failed;
  EXPECT_FALSE(Wrapper::IsLive(failed));
  EXPECT_TRUE(Wrapper::IsLive(wrapper));
  EXPECT_FALSE(Wrapper::IsLive(nullptr));
}

TEST_F(WrapperTest, DestroyAllEndsEveryWrapperInCreationOrder) {
  Wrapper *first = Connect({"san"});
  Wrapper *second = Connect({"nbd"});
  fake_.Reset();
  Wrapper::DestroyAll();
  EXPECT_FALSE(Wrapper::IsLive(first));
  EXPECT_FALSE(Wrapper::IsLive(second));
  EXPECT_EQ(destroyed_, (std::vector<std::string>{"san", "nbd"}));
}

TEST_F(WrapperTest, ASecondRequestSharesTheTokenOnlyWhenReadOnlyWithTheSameFlags) {
  struct Case {
    uint32_t first;
    uint32_t second;
    QelError expected;
  };
  const Case kCases[] = {
      {0x4, 0x4, QEL_OK},
      {0x5, 0x5, QEL_OK},
      {0x0, 0x0, QEL_E_FILE_ALREADY_LOCKED},
      {0x5, 0x4, QEL_E_FILE_ALREADY_LOCKED},
      {0x4, 0x5, QEL_E_FILE_ALREADY_LOCKED},
      {0x4, 0x0, QEL_E_FILE_ALREADY_LOCKED},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    Wrapper *wrapper = Connect();
    DiskToken one{}, two{};
    char *errText = nullptr;
    ASSERT_EQ(wrapper->GetToken("[ds] a.sprx", c.first, &one, &errText), QEL_OK);
    EXPECT_STREQ(one.token, "san:[ds] a.sprx");
    EXPECT_STREQ(one.modeName, "san");
    EXPECT_STREQ(one.diskPath, "[ds] a.sprx");
    EXPECT_EQ(one.flags, c.first);
    EXPECT_EQ(wrapper->GetToken("[ds] a.sprx", c.second, &two, &errText), c.expected);
    EXPECT_EQ(fake_->getTokenCalls, 1);
    if (c.expected == QEL_OK) {
      // The same texts, counted twice: the first release keeps the entry.
      EXPECT_EQ(two.token, one.token);
      EXPECT_EQ(two.diskPath, one.diskPath);
      Wrapper::ReleaseToken(wrapper, &two);
      DiskToken three{};
      EXPECT_EQ(wrapper->GetToken("[ds] a.sprx", c.first, &three, &errText), QEL_OK);
      EXPECT_EQ(three.token, one.token);
      Wrapper::ReleaseToken(wrapper, &three);
    } else {
      EXPECT_EQ(two.token, nullptr);
    }
    EXPECT_STREQ(one.token, "san:[ds] a.sprx");  // the held token stays valid
    Wrapper::ReleaseToken(wrapper, &one);
    EXPECT_EQ(one.diskPath, nullptr);
    // Gone with the last release: the next request asks the switch again.
    DiskToken again{};
    EXPECT_EQ(wrapper->GetToken("[ds] a.sprx", 0, &again, &errText), QEL_OK);
    EXPECT_EQ(fake_->getTokenCalls, 2);
    EXPECT_EQ(errText, nullptr);
    delete wrapper;
  }
}

TEST_F(WrapperTest, NoTokenOrAFailingSwitchIsAFileAccessError) {
  Wrapper *wrapper = Connect();
  fake_->noTokenModes = {"san", "nbd"};
  DiskToken token{};
  char *errText = nullptr;
  EXPECT_EQ(wrapper->GetToken("[ds] a.sprx", 4, &token, &errText), QEL_E_FILE_ACCESS_ERROR);
  EXPECT_EQ(TakeText(errText), "nbd failed");  // what the last mode left
  EXPECT_EQ(token.diskPath, nullptr);

  fake_->throwOnToken = true;
  errText = strdup("an earlier text");  // freed before the new one is stored
  EXPECT_EQ(wrapper->GetToken("[ds] b.sprx", 4, &token, &errText), QEL_E_FILE_ACCESS_ERROR);
  EXPECT_EQ(TakeText(errText),
            "Unexpected error when trying to retrieve token for disk [ds] b.sprx.");
}

TEST_F(WrapperTest, NullArgumentsAreRefusedAndLeaveTheRecordAlone) {
  Wrapper *wrapper = Connect();
  char marker[] = "untouched";
  DiskToken token{marker, marker, marker, 9};
  char *errText = nullptr;
  EXPECT_EQ(wrapper->GetToken(nullptr, 4, &token, &errText), QEL_E_INVALID_ARG);
  EXPECT_EQ(wrapper->GetToken("[ds] a.sprx", 4, nullptr, &errText), QEL_E_INVALID_ARG);
  EXPECT_EQ(token.diskPath, marker);
  EXPECT_EQ(token.flags, 9u);
  EXPECT_EQ(wrapper->GetNextToken(nullptr, &errText), QEL_E_INVALID_ARG);
  EXPECT_EQ(fake_->getTokenCalls + fake_->getNextTokenCalls, 0);
}

TEST_F(WrapperTest, ReleaseZeroesTheRecordWhenThePathIsNotHeld) {
  Wrapper *wrapper = Connect();
  char path[] = "[ds] never.sprx";
  char text[] = "x";
  DiskToken token{path, text, text, 4};
  Wrapper::ReleaseToken(wrapper, &token);
  EXPECT_EQ(token.diskPath, nullptr);
  EXPECT_EQ(token.token, nullptr);
  EXPECT_EQ(token.modeName, nullptr);
  EXPECT_EQ(token.flags, 0u);
  Wrapper::ReleaseToken(wrapper, nullptr);  // nothing to do

  // A handle that is no wrapper of the list is refused: the record stays as it is.
  DiskToken held{};
  char *errText = nullptr;
  ASSERT_EQ(wrapper->GetToken("[ds] a.sprx", 4, &held, &errText), QEL_OK);
  DiskToken copy = held;
  Wrapper::ReleaseToken(reinterpret_cast<Wrapper *>(&token), &copy);
  EXPECT_EQ(copy.diskPath, held.diskPath);
}

TEST_F(WrapperTest, NextTokenFallsOverToTheFollowingModeWithCountOne) {
  Wrapper *wrapper = Connect({"san", "hotadd", "nbd"});
  DiskToken one{}, two{};
  char *errText = nullptr;
  ASSERT_EQ(wrapper->GetToken("[ds] a.sprx", 4, &one, &errText), QEL_OK);
  ASSERT_EQ(wrapper->GetToken("[ds] a.sprx", 4, &two, &errText), QEL_OK);
  fake_->noTokenModes = {"hotadd"};
  EXPECT_EQ(wrapper->GetNextToken(&one, &errText), QEL_OK);
  EXPECT_STREQ(one.token, "nbd:[ds] a.sprx");
  EXPECT_STREQ(one.modeName, "nbd");
  EXPECT_STREQ(one.diskPath, "[ds] a.sprx");
  EXPECT_EQ(one.flags, 4u);
  EXPECT_EQ(errText, nullptr);

  // The other record still reads its old texts, and releasing it leaves the new entry alone.
  EXPECT_STREQ(two.token, "san:[ds] a.sprx");
  Wrapper::ReleaseToken(wrapper, &two);
  DiskToken three{};
  ASSERT_EQ(wrapper->GetToken("[ds] a.sprx", 4, &three, &errText), QEL_OK);
  EXPECT_EQ(three.token, one.token);
  EXPECT_EQ(fake_->getTokenCalls, 1);
  Wrapper::ReleaseToken(wrapper, &three);
  EXPECT_STREQ(one.token, "nbd:[ds] a.sprx");  // count 1: the last release was the other one

  // Past the last mode the entry is forgotten and the record cleared.
  EXPECT_EQ(wrapper->GetNextToken(&one, &errText), QEL_E_FILE_ACCESS_ERROR);
  EXPECT_EQ(one.diskPath, nullptr);
  EXPECT_EQ(one.token, nullptr);
  EXPECT_EQ(one.modeName, nullptr);
  ASSERT_EQ(wrapper->GetToken("[ds] a.sprx", 0, &one, &errText), QEL_OK);
  EXPECT_EQ(fake_->getTokenCalls, 2);
}

TEST_F(WrapperTest, NextTokenNeedsAHeldPathAndReportsAFailingSwitch) {
  Wrapper *wrapper = Connect();
  char path[] = "[ds] a.sprx";
  DiskToken notHeld{path, nullptr, nullptr, 4};
  char *errText = nullptr;
  EXPECT_EQ(wrapper->GetNextToken(&notHeld, &errText), QEL_E_INVALID_ARG);
  EXPECT_EQ(fake_->getNextTokenCalls, 0);

  DiskToken token{};
  ASSERT_EQ(wrapper->GetToken(path, 4, &token, &errText), QEL_OK);
  fake_->throwOnToken = true;
  errText = strdup("an earlier text");
  EXPECT_EQ(wrapper->GetNextToken(&token, &errText), QEL_E_FILE_ACCESS_ERROR);
  EXPECT_EQ(TakeText(errText),
            "Unexpected error when trying to retrieve next token for disk [ds] a.sprx.");
  EXPECT_EQ(token.token, nullptr);
}

TEST_F(WrapperTest, NextTokenOfARecordWhoseTokenAnotherHolderReplacedIsRefused) {
  Wrapper *wrapper = Connect({"san", "nbd"});
  DiskToken one{}, two{};
  char *errText = nullptr;
  ASSERT_EQ(wrapper->GetToken("[ds] a.sprx", 4, &one, &errText), QEL_OK);
  ASSERT_EQ(wrapper->GetToken("[ds] a.sprx", 4, &two, &errText), QEL_OK);
  ASSERT_EQ(wrapper->GetNextToken(&one, &errText), QEL_OK);
  // The other record still names the replaced token: it is not the held one to fall over from.
  EXPECT_EQ(wrapper->GetNextToken(&two, &errText), QEL_E_INVALID_ARG);
  EXPECT_EQ(fake_->getNextTokenCalls, 1);
  EXPECT_EQ(errText, nullptr);
  EXPECT_STREQ(two.token, "san:[ds] a.sprx");
  EXPECT_STREQ(one.token, "nbd:[ds] a.sprx");
  Wrapper::ReleaseToken(wrapper, &two);
  Wrapper::ReleaseToken(wrapper, &one);
}

TEST_F(WrapperTest, NextTokenPastTheLastModeClearsTheTextsAndKeepsTheFlags) {
  Wrapper *wrapper = Connect({"san"});
  DiskToken token{};
  char *errText = nullptr;
  ASSERT_EQ(wrapper->GetToken("[ds] a.sprx", 5, &token, &errText), QEL_OK);
  EXPECT_EQ(wrapper->GetNextToken(&token, &errText), QEL_E_FILE_ACCESS_ERROR);
  EXPECT_EQ(token.diskPath, nullptr);
  EXPECT_EQ(token.token, nullptr);
  EXPECT_EQ(token.modeName, nullptr);
  EXPECT_EQ(token.flags, 5u);
}

TEST_F(WrapperTest, ModesOptionsAndUnmountGoToTheSwitch) {
  Wrapper *wrapper = Connect({"san", "hotadd", "nbd"});
  wrapper->SetModes("nbd:san");
  EXPECT_STREQ(wrapper->GetModeNames(), "san:nbd");
  wrapper->SetModes(nullptr);
  EXPECT_STREQ(wrapper->GetModeNames(), "san:nbd");

  char zlib[] = "zlib";
  EXPECT_EQ(wrapper->SetConnectOption(2, zlib), QEL_E_INVALID_ARG);
  EXPECT_TRUE(fake_->optionsAsked.empty());
  EXPECT_EQ(wrapper->SetConnectOption(1, zlib), QEL_E_FAIL);
  fake_->acceptOption = true;
  EXPECT_EQ(wrapper->SetConnectOption(1, zlib), QEL_OK);
  EXPECT_EQ(fake_->optionsAsked, (std::vector<uint32_t>{1, 1}));

  char *errText = nullptr;
  wrapper->Unmount("moref=vm-1", &errText);
  EXPECT_EQ(fake_->unmounted, (std::vector<std::string>{"moref=vm-1"}));
  fake_->throwOnUnmount = true;
  EXPECT_THROW(wrapper->Unmount("moref=vm-1", &errText), std::runtime_error);
}

TEST(MaskDiskTokenTest, HidesLoginAndSessionIdWhateverTheyHold) {
  struct Case {
    const char *token;
    const char *masked;
  };
  const Case kCases[] = {
      {"san://snapshot-7[ds1] vm/vm.sprx@mgmt1:443?backup/secret",
       "san://snapshot-7[ds1] vm/vm.sprx@mgmt1:443?xxxx/xxxx"},
      {"san://snapshot-7[]vm.sprx@mgmt1:443?backup/",
       "san://snapshot-7[]vm.sprx@mgmt1:443?xxxx/xxxx"},
      // A password holding "?" and "/" (the greedy pattern would show "pa"), "@" or "!".
      {"san://s[ds] a.sprx@m:443?u/pa?ss/word", "san://s[ds] a.sprx@m:443?xxxx/xxxx"},
      {"san://s[ds] a.sprx@m:443?u/p@w!d", "san://s[ds] a.sprx@m:443?xxxx/xxxx"},
      {"san://s[ds] a.sprx@[::1]:443?DOM\\u@x/p", "san://s[ds] a.sprx@[::1]:443?xxxx/xxxx"},
      {"san://s[ds] a@b/vm.sprx@m:443?u/p", "san://s[ds] a@b/vm.sprx@m:443?xxxx/xxxx"},
      {"zela-nfcssl://[ds] vm/vm.sprx@host1:902!52a1-b2c3",
       "zela-nfcssl://[ds] vm/vm.sprx@host1:902"},
      {"ha-nfc://[ds] a!b.sprx@[2001:db8::5]:902!s1!s2",
       "ha-nfc://[ds] a!b.sprx@[2001:db8::5]:902"},
      {"ZLIB-zela-nfc://[ds] a.sprx@host1:902!s?x/y", "ZLIB-zela-nfc://[ds] a.sprx@host1:902"},
      {"\\\\.\\PhysicalDrive3", "\\\\.\\PhysicalDrive3"},
      {"C:\\mnt\\a?b/c", "C:\\mnt\\a?b/c"},
      {"", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(MaskDiskToken(c.token), c.masked);
  }
}

}  // namespace

}  // namespace ZubLib::Transport
