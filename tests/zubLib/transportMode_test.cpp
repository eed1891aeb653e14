/* The transport modes, their registry and pre-flight checks, mounting and the SAN disk checks. */
#include "zubLib/transportMode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "featureState/featureState.h"
#include "modeTestServer.h"

namespace {

using Tandrel::Ref;
using ZubLib::Transport::Mode;
using ZubLib::Transport::ModeFactory;
using ZubLib::Transport::TransportModeName;

TEST(TransportModeName, GivesTheNameOfEachIndex) {
  struct Case {
    int32_t index;
    const char *name;
  };
  const Case kCases[] = {
      {0, "<unknown>"},
      {1, "nbd"},
      {2, "nbdssl"},
      {3, "san"},
      {4, "hotadd"},
      {5, "<invalid mode name>"},
      {-1, "<invalid mode name>"},
      {std::numeric_limits<int32_t>::max(), "<invalid mode name>"},
      {std::numeric_limits<int32_t>::min(), "<invalid mode name>"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.index);
    EXPECT_STREQ(TransportModeName(c.index), c.name);
  }
}

TEST(TransportModeRegistry, FillingReplacesEverythingWithTheFourModesInOrder) {
  ZubLib::Transport::TransportModeRegistry registry = {{"stale", false, nullptr},
                                                       {"nbd", false, nullptr}};
  ZubLib::Transport::FillTransportModeRegistry(registry);
  struct Case {
    const char *name;
    bool needsPlugin;
  };
  const Case kCases[] = {{"san", true}, {"hotadd", false}, {"nbdssl", true}, {"nbd", true}};
  ASSERT_EQ(registry.size(), std::size(kCases));
  for (size_t i = 0; i < registry.size(); i++) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(registry[i].name, kCases[i].name);
    EXPECT_EQ(registry[i].needsPlugin, kCases[i].needsPlugin);
    // Each factory makes the mode of its entry's name.
    ASSERT_NE(registry[i].factory, nullptr);
    Ref<Mode> mode =
        registry[i].factory("mgmt:443", "u", "p", nullptr, "C:\\tmp\\m", nullptr, nullptr);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->GetName(), kCases[i].name);
  }
}

TEST(TransportModeOptions, HostFlagsStartOffAndFollowTheirSetters) {
  EXPECT_FALSE(ZubLib::Transport::gSanAllowedInVm.load());
  EXPECT_FALSE(ZubLib::Transport::gHotAddWithoutNfcSession.load());
  EXPECT_FALSE(ZubLib::Transport::GetStrictDiskStatusCheckFlag());
  ZubLib::Transport::SetStrictDiskStatusCheckFlag(true);
  EXPECT_TRUE(ZubLib::Transport::GetStrictDiskStatusCheckFlag());
  ZubLib::Transport::SetStrictDiskStatusCheckFlag(false);
  EXPECT_FALSE(ZubLib::Transport::GetStrictDiskStatusCheckFlag());
}

/* ---- Modes against the simulated server ----------------------------------------------------- */

constexpr const char *kPlainDisk = "[ds1] gamma/gamma.sprx";
constexpr const char *kIdeDisk = "[ds1] gamma/ide.sprx";
constexpr const char *kEncryptedDisk = "[ds1] gamma/data-000002.sprx";
constexpr const char *kEncryptedBase = "[ds1] gamma/data.sprx";
constexpr const char *kObjectDisk = "[obj1] gamma/sata.sprx";
constexpr const char *kDrovaDisk = "[drv1] gamma/nvme.sprx";
constexpr const char *kPreMount = "ZubLib::Transport::SanMode::PreMountDisk: ";

class TransportModeTest : public ModeServerTest {
 protected:
  void TearDown() override {
    ZubLib::Transport::gSanAllowedInVm = false;
    FeatureStateLib_Lockfen.store(lockfen_);
    ModeServerTest::TearDown();
  }

  /* The connection's mount directory and the mode's path under it, in Windows form. */
  std::string MountDir() const { return WinScratch() + "\\conn"; }
  std::string HostPath(const std::string &mode) const { return Scratch() + "/conn/" + mode; }

  /* A mode for vm-201; `server` nullptr stands for the simulated server's address. */
  Ref<Mode> Make(ModeFactory factory, const char *snapshotId = "snapshot-21",
                 const std::string &user = kUser, const char *server = nullptr) {
    Ref<Oskan::StubAdapter> adapter = Session()->GetStubAdapter();
    Ref<Oskan::MoRef> vm =
        Oskan::MakeMoRef(Qiv::VirtualMachine::kType, "vm-201", adapter->GetServerIdentity());
    Ref<Oskan::MoRef> snapshot;
    if (snapshotId != nullptr) {
      snapshot = Oskan::MakeMoRef(Qiv::Vm::Snapshot::kType, snapshotId, "");
    }
    return factory(server == nullptr ? ServerAddress() : std::string(server), user, kPassword,
                   Session(), MountDir(), vm, snapshot);
  }

  /* Mount's answer; `text` gets the error text it stored ("" for none). */
  bool Mount(const Ref<Mode> &mode, const std::string &disk, std::string &text) {
    char *errText = nullptr;
    bool mounted = mode->Mount(disk, true, &errText);
    text = errText != nullptr ? errText : "";
    free(errText);
    return mounted;
  }

  std::string Token(const Ref<Mode> &mode, const std::string &disk) {
    std::string token = "stale";
    mode->GetDiskToken(disk, token, true);
    return token;
  }

  const bool *lockfen_ = FeatureStateLib_Lockfen.load();
};

TEST_F(TransportModeTest, PreFlightOutsideAVirtualMachine) {
  StartServer();
  struct Case {
    const char *name;
    ModeFactory factory;
    const char *snapshot;
    std::string user;
    const char *server;
    bool passes;
  };
  const Case kCases[] = {
      {"nbd", ZubLib::Transport::CreateNfcMode, nullptr, kUser, nullptr, true},
      {"nbdssl", ZubLib::Transport::CreateNfcSslMode, nullptr, kUser, nullptr, true},
      {"nbd without user", ZubLib::Transport::CreateNfcMode, nullptr, "", nullptr, false},
      {"nbdssl without server", ZubLib::Transport::CreateNfcSslMode, nullptr, kUser, "", false},
      {"hotadd outside a VM", ZubLib::Transport::CreateHotAddMode, "snapshot-21", kUser, nullptr,
       false},
      {"san with snapshot", ZubLib::Transport::CreateSanMode, "snapshot-21", kUser, nullptr, true},
      {"san without user", ZubLib::Transport::CreateSanMode, "snapshot-21", "", nullptr, false},
      {"san without server", ZubLib::Transport::CreateSanMode, "snapshot-21", kUser, "", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Make(c.factory, c.snapshot, c.user, c.server)->PreFlight(), c.passes);
  }
  EXPECT_EQ(Count("8|SAN transport mode requires a snapshot."), 0);
  EXPECT_FALSE(Make(ZubLib::Transport::CreateSanMode, nullptr)->PreFlight());
  EXPECT_EQ(Count("8|SAN transport mode requires a snapshot."), 1);
}

TEST_F(TransportModeTest, PreFlightInsideAProxyVirtualMachine) {
  StartServer(true);
  EXPECT_TRUE(Make(ZubLib::Transport::CreateHotAddMode)->PreFlight());
  EXPECT_TRUE(Make(ZubLib::Transport::CreateNfcMode)->PreFlight());
  // SAN inside a virtual machine only when the host allowed it; the refusal logs nothing.
  EXPECT_FALSE(Make(ZubLib::Transport::CreateSanMode)->PreFlight());
  for (const std::string &line : Texts()) {
    EXPECT_EQ(line.find("SAN"), std::string::npos) << line;
  }
  ZubLib::Transport::gSanAllowedInVm = true;
  EXPECT_TRUE(Make(ZubLib::Transport::CreateSanMode)->PreFlight());
  // Without a snapshot the flag does not help.
  EXPECT_FALSE(Make(ZubLib::Transport::CreateSanMode, nullptr)->PreFlight());
}

TEST_F(TransportModeTest, OnlyTheNetworkModesTakeTheCompressionOption) {
  StartServer();
  Ref<Mode> nbd = Make(ZubLib::Transport::CreateNfcMode);
  struct Case {
    uint32_t option;
    const char *value;
    bool accepted;
    const char *line;  // the line it logs, or nullptr
  };
  const Case kCases[] = {
      {1, "ZLIB", true, "16|Set NBD Compression algorithm 'ZLIB'\n"},
      {1, "fastLZ", true, "16|Set NBD Compression algorithm 'FASTLZ'\n"},
      {1, "skipz", true, "16|Set NBD Compression algorithm 'SKIPZ'\n"},
      // A name that is none of the three is taken and changes nothing.
      {1, "lz4", true, nullptr},
      {1, "zlibx", true, nullptr},
      {1, nullptr, true, "16|Set NBD without Compression\n"},
      {2, "zlib", false, nullptr},
      {0, "zlib", false, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.option) + " " + (c.value != nullptr ? c.value : "NULL"));
    std::vector<std::string> before = Texts();
    EXPECT_EQ(nbd->SetConnectOption(c.option, c.value), c.accepted);
    std::vector<std::string> after = Texts();
    after.erase(after.begin(), after.begin() + static_cast<ptrdiff_t>(before.size()));
    EXPECT_EQ(after,
              c.line != nullptr ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
  EXPECT_TRUE(Make(ZubLib::Transport::CreateNfcSslMode)->SetConnectOption(1, "zlib"));
  for (ModeFactory factory :
       {ZubLib::Transport::CreateSanMode, ZubLib::Transport::CreateHotAddMode}) {
    Ref<Mode> mode = Make(factory);
    SCOPED_TRACE(mode->GetName());
    for (uint32_t option : {0u, 1u, 2u}) {
      EXPECT_FALSE(mode->SetConnectOption(option, "zlib"));
      EXPECT_FALSE(mode->SetConnectOption(option, nullptr));
    }
  }
}

TEST_F(TransportModeTest, SanRefusesObjectStoreAndEncryptedDisksBeforeMounting) {
  StartServer();
  struct Case {
    const char *disk;
    std::string text;
  };
  const Case kCases[] = {
      {kObjectDisk,
       std::string(kPreMount) +
           "A disk is on a datastore that is incompatible with SAN mode: [obj1] gamma/sata.sprx"},
      {kDrovaDisk,
       std::string(kPreMount) +
           "A disk is on a datastore that is incompatible with SAN mode: [drv1] gamma/nvme.sprx"},
      {kEncryptedDisk, std::string(kPreMount) + "[ds1] gamma/data-000002.sprx is encrypted."},
      // A parent file reaches the same encrypted disk.
      {kEncryptedBase, std::string(kPreMount) + "[ds1] gamma/data.sprx is encrypted."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.disk);
    Ref<Mode> san = Make(ZubLib::Transport::CreateSanMode);
    std::string text;
    EXPECT_FALSE(Mount(san, c.disk, text));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(Count("4|" + c.text), 1);
    EXPECT_FALSE(san->IsMounted(c.disk));
    // Nothing was prepared.
    EXPECT_FALSE(std::filesystem::exists(HostPath("san")));
  }
}

TEST_F(TransportModeTest, SanChecksEveryDiskWhoseTokenIsAsked) {
  StartServer();
  Ref<Mode> san = Make(ZubLib::Transport::CreateSanMode);
  std::string text;
  ASSERT_TRUE(Mount(san, kPlainDisk, text)) << text;
  EXPECT_EQ(text, "");
  EXPECT_TRUE(san->IsMounted(kPlainDisk));
  EXPECT_EQ(Token(san, kPlainDisk),
            AtServer("san://snapshot-21[ds1] gamma/gamma.sprx@{server}?alice/secret"));
  EXPECT_TRUE(std::filesystem::exists(HostPath("san") + "/unmount.dat"));
  EXPECT_EQ(Count(std::string("32|") + kPreMount + kPlainDisk + " is not encrypted."), 1);

  // The credentials count every disk as prepared now, yet a later disk still passes the checks.
  struct Case {
    const char *disk;
    bool mounts;
  };
  const Case kCases[] = {
      {kObjectDisk, false}, {kEncryptedDisk, false}, {kIdeDisk, true}, {kDrovaDisk, false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.disk);
    EXPECT_FALSE(san->IsMounted(c.disk));
    EXPECT_EQ(Mount(san, c.disk, text), c.mounts) << text;
    EXPECT_EQ(san->IsMounted(c.disk), c.mounts);
    EXPECT_EQ(text.starts_with(kPreMount), !c.mounts) << text;
  }
  EXPECT_EQ(Token(san, kIdeDisk),
            AtServer("san://snapshot-21[ds1] gamma/ide.sprx@{server}?alice/secret"));
  EXPECT_TRUE(san->IsMounted(kPlainDisk));
}

TEST_F(TransportModeTest, SanTakesEncryptedDisksWhenVmEncryptionIsOff) {
  StartServer();
  static const bool kOff = false;
  FeatureStateLib_Lockfen.store(&kOff);
  Ref<Mode> san = Make(ZubLib::Transport::CreateSanMode);
  std::string text;
  EXPECT_TRUE(Mount(san, kEncryptedDisk, text)) << text;
  EXPECT_EQ(Token(san, kEncryptedDisk),
            AtServer("san://snapshot-21[ds1] gamma/data-000002.sprx@{server}?alice/secret"));
  // The object store still is no place for SAN.
  EXPECT_FALSE(Mount(san, kObjectDisk, text));
}

TEST_F(TransportModeTest, SanReportsBackupInfoFailures) {
  StartServer();
  Ref<Mode> san = Make(ZubLib::Transport::CreateSanMode, "snapshot-99");
  std::string text;
  EXPECT_FALSE(Mount(san, kPlainDisk, text));
  EXPECT_EQ(text, std::string(kPreMount) +
                      "Failed to get BackupInfo for vm-201, Error: Specified snapshot does not "
                      "exist..");
  EXPECT_FALSE(san->IsMounted(kPlainDisk));
}

TEST_F(TransportModeTest, SanAcceptsADiskOfNoMachineButFindsNoToken) {
  StartServer();
  Ref<Mode> san = Make(ZubLib::Transport::CreateSanMode);
  std::string text;
  EXPECT_TRUE(Mount(san, "[ds1] other/other.sprx", text)) << text;
  EXPECT_EQ(Token(san, "[ds1] other/other.sprx"), "");
}

TEST_F(TransportModeTest, UnmountWithAVmSpecifierLeavesSanMounted) {
  StartServer();
  Ref<Mode> san = Make(ZubLib::Transport::CreateSanMode);
  std::string text;
  ASSERT_TRUE(Mount(san, kPlainDisk, text)) << text;
  char *errText = nullptr;
  EXPECT_TRUE(san->Unmount("moref=vm-201", &errText));
  EXPECT_EQ(errText, nullptr);
  EXPECT_TRUE(san->IsMounted(kPlainDisk));
  EXPECT_TRUE(std::filesystem::exists(HostPath("san")));
  EXPECT_TRUE(san->Unmount("", &errText));
  EXPECT_EQ(errText, nullptr);
  EXPECT_FALSE(san->IsMounted(kPlainDisk));
  EXPECT_FALSE(std::filesystem::exists(HostPath("san")));
  // Nothing mounted: nothing to do.
  EXPECT_TRUE(san->Unmount("", &errText));
  // Mounting again runs the checks again.
  ASSERT_TRUE(Mount(san, kPlainDisk, text)) << text;
  EXPECT_EQ(Count(std::string("32|") + kPreMount + kPlainDisk + " is not encrypted."), 2);
  EXPECT_TRUE(san->Unmount("", &errText));
}

TEST_F(TransportModeTest, AFailedFirstMountRemovesWhatItLeftInTheModesPath) {
  StartServer();
  struct Case {
    ModeFactory factory;
    const char *mode;
  };
  const Case kCases[] = {{ZubLib::Transport::CreateNfcMode, "nbd"},
                         {ZubLib::Transport::CreateNfcSslMode, "nbdssl"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.mode);
    // A snapshot that is gone fails the mount after the unmount file is written.
    Ref<Mode> mode = Make(c.factory, "snapshot-99");
    std::string text;
    EXPECT_FALSE(Mount(mode, kPlainDisk, text));
    const std::string expected = std::string("Mounting VM vm-201 using transport ") + c.mode +
                                 " failed : Specified snapshot does not exist..";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(Count("4|" + expected), 1);
    const std::string path = MountDir() + "\\" + c.mode;
    EXPECT_EQ(Count("16|Deleted file " + path + "\\unmount.dat"), 1);
    EXPECT_EQ(Count("16|Deleted directory " + path), 1);
    EXPECT_FALSE(std::filesystem::exists(HostPath(c.mode)));
    EXPECT_FALSE(mode->IsMounted(kPlainDisk));
    EXPECT_EQ(Token(mode, kPlainDisk), "");
    char *errText = nullptr;
    EXPECT_TRUE(mode->Unmount("", &errText));
    EXPECT_EQ(errText, nullptr);
  }
}

}  // namespace
