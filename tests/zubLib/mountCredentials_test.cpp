/*
 * The credentials of the transport modes: the SAN token, the network tokens from the simulated
 * server's NFC tickets and the NFC sessions to the simulated host, the stand-in of the hot-add
 * transport.
 */
#include "zubLib/mountCredentials.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "heskSdkClient/fakeStubAdapter.h"
#include "heskSdkClient/heskSdkException.h"
#include "mountTestSupport.h"
#include "nfclib/nfcSession.h"
#include "testbed/hostedDisk.h"
#include "zubLib/stubMetadata.h"

namespace {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::Snapshot::BackupInfo;
using Tandrel::MakeRef;
using Tandrel::Ref;
using ZubLib::Mount::CreateCredentialsForMode;
using ZubLib::Mount::CreateHotAddCredentials;
using ZubLib::Mount::CreateNbdCredentials;
using ZubLib::Mount::CreateSanCredentials;
using ZubLib::Mount::Credentials;

/* Backup information holding only a snapshot stub of the id, or nothing. */
Ref<BackupInfo> InfoWithSnapshot(const char *snapshotId) {
  Ref<BackupInfo> info = MakeRef<BackupInfo>();
  if (snapshotId != nullptr) {
    const Oskan::ManagedType &type = Oskan::GetMoType<Qiv::Vm::Snapshot>();
    Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(type, snapshotId, FakeStubAdapter::kServerIdentity);
    // Nothing asks the server: the credentials only read the snapshot's reference.
    Ref<Oskan::StubAdapter> adapter = MakeRef<FakeStubAdapter>();
    info->snapshot = Oskan::NarrowStub<Qiv::Vm::Snapshot>(type.CreateStub(ref, adapter));
  }
  return info;
}

std::string ModeName(const Ref<Credentials> &credentials) {
  std::string name;
  credentials->GetModeName(name);
  return name;
}

class MountCredentials : public ::testing::Test {
 protected:
  void SetUp() override { Qiv::InitTypes(); }
};

TEST_F(MountCredentials, SanTokenCarriesSnapshotFileServerAndLogin) {
  struct Case {
    const char *prefix;
    const char *fileName;
    const char *token;
  };
  const Case kCases[] = {
      {"", "[ds1] vm/vm.sprx", "san://snapshot-7[ds1] vm/vm.sprx@mgmt1:443?backup/pa?ss/wd"},
      // Without a datastore the plug-in still finds the file name after "[]".
      {"", "vm.sprx", "san://snapshot-7[]vm.sprx@mgmt1:443?backup/pa?ss/wd"},
      {"", "", "san://snapshot-7[]@mgmt1:443?backup/pa?ss/wd"},
      {"pre-", "[ds1] a.sprx", "san://pre-snapshot-7[ds1] a.sprx@mgmt1:443?backup/pa?ss/wd"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.fileName);
    Ref<Credentials> credentials =
        CreateSanCredentials("backup", "pa?ss/wd", "mgmt1:443", c.prefix);
    credentials->PrepareForAccess(nullptr, InfoWithSnapshot("snapshot-7"), c.fileName, "C:\\tmp",
                                  true);
    std::string token = "stale";
    credentials->GetDiskToken(c.fileName, token, true);
    EXPECT_EQ(token, c.token);
    EXPECT_TRUE(credentials->IsPrepared(c.fileName) || c.fileName[0] == '\0');
  }
}

TEST_F(MountCredentials, SanPreparationNeedsASnapshot) {
  Ref<Credentials> credentials = CreateSanCredentials("backup", "pw", "mgmt1:443", "");
  EXPECT_EQ(ThrownText([&] {
              credentials->PrepareForAccess(nullptr, InfoWithSnapshot(nullptr), "[ds1] a.sprx",
                                            "C:\\tmp", true);
            }),
            "Block list/SAN transport mode cannot be used without a snapshot.");
}

TEST_F(MountCredentials, SanPreparationTakesTheLatestSnapshot) {
  Ref<Credentials> credentials = CreateSanCredentials("u", "p", "s:1", "");
  credentials->PrepareForAccess(nullptr, InfoWithSnapshot("snapshot-1"), "a", "C:\\tmp", true);
  credentials->PrepareForAccess(nullptr, InfoWithSnapshot("snapshot-2"), "a", "C:\\tmp", true);
  std::string token;
  credentials->GetDiskToken("[ds] a", token, false);
  EXPECT_EQ(token, "san://snapshot-2[ds] a@s:1?u/p");
}

TEST_F(MountCredentials, SanVerifiesBackupInfoAndSnapshotId) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Ref<Credentials> credentials = CreateSanCredentials("u", "p", "s:1", "");
  EXPECT_DEATH(credentials->PrepareForAccess(nullptr, nullptr, "a", "C:\\tmp", true),
               "VERIFY lib/zubLib/mountCredentials:");
  credentials->PrepareForAccess(nullptr, InfoWithSnapshot("snap[1]"), "a", "C:\\tmp", true);
  std::string token;
  EXPECT_DEATH(credentials->GetDiskToken("a", token, true), "VERIFY lib/zubLib/mountCredentials:");
}

TEST_F(MountCredentials, ModeNamesAndDefaults) {
  struct Case {
    const char *name;
    Ref<Credentials> credentials;
    bool prepared;  // of a named disk before any preparation
  };
  const Case kCases[] = {
      {"san", CreateSanCredentials("u", "p", "s:1", ""), true},
      {"nbd", CreateNbdCredentials(false), true},
      {"nbdssl", CreateNbdCredentials(true), true},
      // Hot-added disks are prepared only once attached: none is before the first preparation.
      {"hotadd", CreateHotAddCredentials(true, true), false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModeName(c.credentials), c.name);
    EXPECT_FALSE(c.credentials->InUse());
    EXPECT_EQ(c.credentials->IsPrepared("[ds1] a.sprx"), c.prepared);
    EXPECT_FALSE(c.credentials->IsPrepared(""));
  }
}

TEST_F(MountCredentials, HotAddNeedsASessionAndAMachineToGiveAccessUp) {
  Ref<Credentials> credentials;
  CreateCredentialsForMode("hotadd", credentials);
  EXPECT_EQ(ThrownText([&] { credentials->EndAccess(nullptr, nullptr, nullptr, "", "C:\\tmp"); }),
            "HotAdd: Cannot remove hot-added disk for VM that does not exist anymore.");
  EXPECT_DEATH(credentials->PrepareForAccess(nullptr, InfoWithSnapshot("snapshot-1"),
                                             "[ds1] a.sprx", "C:\\tmp", true),
               "VERIFY lib/zubLib/mountCredentials:");
  // No token before a preparation made the hot-add instance.
  std::string token;
  EXPECT_DEATH(credentials->GetDiskToken("[ds1] a.sprx", token, true),
               "VERIFY lib/zubLib/mountCredentials:");
}

TEST_F(MountCredentials, CredentialsForModeGiveHotAddOrNull) {
  Ref<Credentials> hotAdd;
  CreateCredentialsForMode("hotadd", hotAdd);
  EXPECT_EQ(ModeName(hotAdd), "hotadd");
  for (const char *mode : {"nbd", "nbdssl", "san", "other"}) {
    SCOPED_TRACE(mode);
    Ref<Credentials> credentials;
    CreateCredentialsForMode(mode, credentials);
    ASSERT_TRUE(credentials);
    EXPECT_FALSE(credentials->InUse());
    std::string token;
    credentials->GetDiskToken("[ds1] a.sprx", token, true);
    EXPECT_EQ(token, "[ds1] a.sprx");
    std::map<std::string, std::string> database = {{"k", "v"}};
    credentials->GetDiskDatabase("[ds1] a.sprx", database);
    EXPECT_EQ(database.size(), 1u);
    credentials->PrepareForAccess(nullptr, nullptr, "a", "C:\\tmp", true);
    credentials->EndAccess(nullptr, nullptr, nullptr, "", "C:\\tmp");
  }
}

/* ---- The network credentials against the simulated server's NFC service ---- */

constexpr const char *kPlainDisk = "[ds1] gamma/gamma.sprx";
constexpr const char *kEncryptedDisk = "[ds1] gamma/data-000002.sprx";
constexpr const char *kIdeDisk = "[ds1] gamma/ide.sprx";

class NbdCredentialsTest : public BackupServerTest {
 protected:
  void SetUp() override {
    BackupServerTest::SetUp();
    LogIn();
    HeskSdkClient::Snapshot::CreateBackupInfo(session_, VmStub(), nullptr, true, info_);
    ASSERT_TRUE(info_);
  }

  Ref<BackupInfo> info_;
};

TEST_F(NbdCredentialsTest, EachTokenCarriesAFreshTicketForItsDiskAndTlsPerDisk) {
  struct Case {
    bool useTls;
    const char *prepared;  // the disk the mode prepared first
    const char *disk;
    int32_t diskKey;
    const char *scheme;
  };
  const Case kCases[] = {
      {false, kPlainDisk, kPlainDisk, 2000, "ha-nfc://"},
      // An encrypted disk never travels in clear, though the prepared disk was plain.
      {false, kPlainDisk, kEncryptedDisk, 2001, "ha-nfcssl://"},
      {false, kPlainDisk, kIdeDisk, 3000, "ha-nfc://"},
      // Nor does the encrypted first disk make the plain ones of the machine TLS-only.
      {false, kEncryptedDisk, kIdeDisk, 3000, "ha-nfc://"},
      {false, kEncryptedDisk, kEncryptedDisk, 2001, "ha-nfcssl://"},
      {true, kPlainDisk, kPlainDisk, 2000, "ha-nfcssl://"},
      {true, kPlainDisk, kEncryptedDisk, 2001, "ha-nfcssl://"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.useTls ? "nbdssl " : "nbd ") + c.prepared + " then " + c.disk);
    Ref<Credentials> credentials = CreateNbdCredentials(c.useTls);
    credentials->PrepareForAccess(session_, info_, c.prepared, "C:\\tmp", true);
    for (bool readOnly : {true, false}) {
      std::string token = "stale";
      credentials->GetDiskToken(c.disk, token, readOnly);
      std::vector<Testbed::IssuedNfcTicket> issued = server_->GetIssuedTickets();
      ASSERT_FALSE(issued.empty());
      // A ticket for the disk alone, whatever the access.
      EXPECT_EQ(issued.back().method, "GetVmFileTicket");
      EXPECT_EQ(issued.back().vmId, kVmId);
      EXPECT_EQ(issued.back().diskKey, c.diskKey);
      EXPECT_EQ(token,
                std::string(c.scheme) + c.disk + "@127.0.0.1:902!" + issued.back().sessionId);
      EXPECT_TRUE(NeverLogged(issued.back().sessionId));
    }
  }
  EXPECT_EQ(server_->GetCallCount("GetVmTicket"), 0);
}

TEST_F(NbdCredentialsTest, TheTicketsServiceHostAndPortShapeTheToken) {
  Ref<Credentials> credentials = CreateNbdCredentials(false);
  credentials->PrepareForAccess(session_, info_, kPlainDisk, "C:\\tmp", true);
  struct Case {
    Testbed::NfcTicketSettings settings;
    std::string token;  // up to the session id
  };
  const Case kCases[] = {
      {{"host1", 9020, "", "zela-nfc"}, "zela-nfc://[ds1] gamma/gamma.sprx@host1:9020!"},
      // Without a host the session's server stands in.
      {{"", 0, "", "nfc"}, "ha-nfc://[ds1] gamma/gamma.sprx@127.0.0.1:902!"},
      {{"::1", 0, "", "nfc"}, "ha-nfc://[ds1] gamma/gamma.sprx@[::1]:902!"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.token);
    server_->SetNfcTicketSettings(c.settings);
    std::string token;
    credentials->GetDiskToken(kPlainDisk, token, true);
    EXPECT_EQ(token, c.token + server_->GetIssuedTickets().back().sessionId);
  }
  server_->SetNfcTicketSettings({"host1", 0, "", "other"});
  std::string token = "stale";
  EXPECT_EQ(ThrownText([&] { credentials->GetDiskToken(kPlainDisk, token, true); }),
            "Cannot establish NFC connection. Unknown service type: other");
  EXPECT_EQ(token, "stale");
}

TEST_F(NbdCredentialsTest, RefusalsLeaveTheTokenAndAskNoTicket) {
  Ref<Credentials> credentials = CreateNbdCredentials(true);
  credentials->PrepareForAccess(session_, info_, kPlainDisk, "C:\\tmp", true);
  std::string token = "stale";
  EXPECT_EQ(ThrownText([&] { credentials->GetDiskToken("[ds1] nope.sprx", token, true); }),
            "GetDeviceKeyForDisk: Virtual Disk [ds1] nope.sprx not found.");
  EXPECT_EQ(server_->GetCallCount("GetVmFileTicket"), 0);
  server_->InjectFault("GetVmFileTicket", "NoPermission", "Permission denied.");
  EXPECT_THROW(credentials->GetDiskToken(kPlainDisk, token, true), Oskan::MethodFaultException);
  EXPECT_EQ(token, "stale");
  EXPECT_TRUE(server_->GetIssuedTickets().empty());
  std::map<std::string, std::string> database;
  EXPECT_EQ(ThrownText([&] { credentials->GetDiskDatabase("[ds1] nope.sprx", database); }),
            "GetDeviceKeyForDisk: Virtual Disk [ds1] nope.sprx not found.");
  EXPECT_TRUE(server_->GetIssuedTickets().empty());
}

TEST_F(NbdCredentialsTest, ATokenBeforePreparationStops) {
  Ref<Credentials> credentials = CreateNbdCredentials(false);
  std::string token;
  EXPECT_DEATH(credentials->GetDiskToken(kPlainDisk, token, true),
               "VERIFY lib/zubLib/mountCredentials:");
  EXPECT_DEATH(credentials->PrepareForAccess(session_, nullptr, kPlainDisk, "C:\\tmp", true),
               "VERIFY lib/zubLib/mountCredentials:");
}

/* ---- The network credentials' NFC sessions against the simulated host ---- */

class NbdSessionTest : public NfcHostServerTest {
 protected:
  void SetUp() override {
    NfcHostServerTest::SetUp();
    HeskSdkClient::Snapshot::CreateBackupInfo(session_, VmStub(), nullptr, true, info_);
    ASSERT_TRUE(info_);
  }

  /* The mode's credentials, prepared with the plain disk first. */
  Ref<ZubLib::Mount::NbdCredentials> Prepared(bool useTls) {
    Ref<Credentials> credentials = CreateNbdCredentials(useTls);
    credentials->PrepareForAccess(session_, info_, kPlainDisk, "C:\\tmp", true);
    return Ref<ZubLib::Mount::NbdCredentials>(
        dynamic_cast<ZubLib::Mount::NbdCredentials *>(credentials.Get()));
  }

  Ref<BackupInfo> info_;
};

TEST_F(NbdSessionTest, SessionsTakeATicketOfTheirDiskAndRequireTlsPerDisk) {
  CreateDisk(kPlainDisk, {});
  CreateDisk(kEncryptedDisk, {});
  struct Case {
    bool useTls;
    const char *disk;
    int32_t diskKey;
    bool tlsRefused;      // the daemon drops the first connection in its greeting
    const char *service;  // null: no session (TLS was required)
  };
  const Case kCases[] = {
      {false, kPlainDisk, 2000, false, "PROXY nfcssl"},
      {false, kPlainDisk, 2000, true, "PROXY nfc"},
      // The encrypted disk is reached over TLS only, in the "nbd" mode too.
      {false, kEncryptedDisk, 2001, false, "PROXY nfcssl"},
      {false, kEncryptedDisk, 2001, true, nullptr},
      {true, kPlainDisk, 2000, true, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.useTls ? "nbdssl " : "nbd ") + c.disk +
                 (c.tlsRefused ? ", TLS refused" : ""));
    Ref<ZubLib::Mount::NbdCredentials> credentials = Prepared(c.useTls);
    ASSERT_TRUE(credentials);
    ResetDaemon(c.tlsRefused);
    NfcSession *session = nullptr;
    CnxConnection *connection = nullptr;
    if (c.service == nullptr) {
      EXPECT_TRUE(ThrownText([&] {
                    credentials->OpenNfcSession(c.disk, &session, &connection);
                  }).starts_with("Could not connect to Quarl host 127.0.0.1: "));
      EXPECT_EQ(session, nullptr);
      EXPECT_TRUE(host_->GetDaemon().GetCalls().empty());
    } else {
      credentials->OpenNfcSession(c.disk, &session, &connection);
      ASSERT_NE(session, nullptr);
      EXPECT_EQ(DaemonCalls("PROXY "), std::vector<std::string>{c.service});
      credentials->CloseNfcSession(session, connection);
      EXPECT_TRUE(AllSessionsClosed());
    }
    std::vector<Testbed::IssuedNfcTicket> issued = server_->GetIssuedTickets();
    ASSERT_FALSE(issued.empty());
    EXPECT_EQ(issued.back().method, "GetVmFileTicket");
    EXPECT_EQ(issued.back().diskKey, c.diskKey);
    EXPECT_TRUE(NeverLogged(issued.back().sessionId));
  }
}

TEST_F(NbdSessionTest, TheDiskDatabaseComesOverASessionThatIsAlwaysClosed) {
  CreateDisk(kPlainDisk, {{"adapterType", "lsilogic"}, {"virtualHWVersion", "14"}});
  for (bool useTls : {false, true}) {
    SCOPED_TRACE(useTls ? "nbdssl" : "nbd");
    Ref<ZubLib::Mount::NbdCredentials> credentials = Prepared(useTls);
    std::map<std::string, std::string> database;
    credentials->GetDiskDatabase(kPlainDisk, database);
    const std::map<std::string, std::string> expected = {{"adapterType", "lsilogic"},
                                                         {"virtualHWVersion", "14"}};
    EXPECT_EQ(database, expected);
    EXPECT_TRUE(AllSessionsClosed());
    // A disk the machine has but the host does not: the session is closed before the failure
    // passes on.
    host_->GetNfcService().ClearReceivedTypes();
    EXPECT_EQ(ThrownText([&] { credentials->GetDiskDatabase(kIdeDisk, database); }),
              "Could not open disk for metadata retrieval.");
    EXPECT_TRUE(AllSessionsClosed());
    std::vector<uint32_t> types = host_->GetNfcService().GetReceivedTypes();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), NFC_MSG_SESSION_END);
  }
}

/* ---- Hot-add metadata over NFC sessions of the simulated host ---- */

TEST_F(NbdSessionTest, HotAddMetadataComesOverOneSessionPerFileWithTheDiskSignature) {
  const char *kChain[] = {"[ds1] gamma/data-000002.sprx", "[ds1] gamma/data-000001.sprx",
                          "[ds1] gamma/data.sprx"};
  CreateDisk(kChain[0], {{"uuid", "top"}, {"x", "2"}});
  CreateDisk(kChain[1], {{"x", "1"}, {"mid", "m"}});
  CreateDisk(kChain[2], {{"uuid", "base"}});
  // Only the middle file's first sector carries the MBR mark.
  for (int i = 0; i < 3; i++) {
    std::string sector(512, '\0');
    if (i == 1) {
      const uint8_t signature[] = {0x78, 0x56, 0x34, 0x12};
      sector.replace(440, 4, reinterpret_cast<const char *>(signature), 4);
      sector[510] = '\x55';
      sector[511] = '\xAA';
    }
    std::fstream flat(Testbed::FlatExtentFile(host_->GetNfcService().GetDiskFile(kChain[i])),
                      std::ios::in | std::ios::out | std::ios::binary);
    flat.write(sector.data(), 512);
  }
  HeskSdkClient::DiskMap chain;
  for (const auto &[key, files] : info_->disks) {
    if (files.front().path == kChain[0]) {
      chain.emplace(key, files);
    }
  }
  ASSERT_EQ(chain.size(), 1u);
  const size_t ticketsBefore = server_->GetIssuedTickets().size();
  ZubLib::HotAdd::MetadataCache cache;
  ASSERT_NO_THROW(ZubLib::HotAdd::CacheSprxMetadata(session_, VmRef(), chain, cache));
  const HeskSdkClient::DiskKey &key = chain.begin()->first;
  using Database = ZubLib::HotAdd::DiskDatabase;
  // One data base for the disk, carried from file to file: later files replace its values.
  EXPECT_EQ(cache[ZubLib::HotAdd::MetadataCacheKey(key, kChain[0])],
            (Database{{"uuid", "top"}, {"x", "2"}}));
  EXPECT_EQ(cache[ZubLib::HotAdd::MetadataCacheKey(key, kChain[1])],
            (Database{{"disksignature", "305419896"}, {"mid", "m"}, {"uuid", "top"}, {"x", "1"}}));
  EXPECT_EQ(cache[ZubLib::HotAdd::MetadataCacheKey(key, kChain[2])],
            (Database{{"disksignature", "305419896"}, {"mid", "m"}, {"uuid", "base"}, {"x", "1"}}));
  // A session for the disk, and a new one after each file's data base.
  std::vector<Testbed::IssuedNfcTicket> issued = server_->GetIssuedTickets();
  EXPECT_EQ(issued.size() - ticketsBefore, 4u);
  EXPECT_EQ(issued.back().method, "GetVmTicket");
  EXPECT_TRUE(AllSessionsClosed());
}

}  // namespace
