/* The disk-handle data access over backup information read from the simulated server. */
#include "zubLib/dataAccess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heskSdkClient/heskSdkException.h"
#include "mountTestSupport.h"

namespace {

using HeskSdkClient::Snapshot::BackupInfo;
using Tandrel::MakeRef;
using Tandrel::Ref;
using ZubLib::DataAccess::Detacher;

const Oskan::Type kDiskType("VirtualDisk", &Oskan::kDataObjectType);
const Oskan::Type kSparseType("VirtualDiskSparseVer2BackingInfo", &Oskan::kDataObjectType);

class DataAccessTest : public AttachedServerTest {
 protected:
  Ref<BackupInfo> Info(bool withSnapshot) {
    Ref<BackupInfo> info;
    HeskSdkClient::Snapshot::CreateBackupInfo(session_, VmStub(),
                                              withSnapshot ? SnapshotRef() : nullptr, true, info);
    EXPECT_TRUE(info);
    return info;
  }

  /* The token search's own lines, in order. */
  std::vector<std::string> SearchLines() {
    std::vector<std::string> lines;
    for (const std::string &text : Texts("transport")) {
      if (text.find("GetAugmentedName") != std::string::npos) {
        lines.push_back(text);
      }
    }
    return lines;
  }

  std::string Token(const std::string &path, bool readOnly = false) {
    std::string token = "stale";
    access_->GetDiskToken(path, token, readOnly);
    return token;
  }
};

TEST_F(DataAccessTest, TokenOfTheDiskOrOfAParentFileOfIt) {
  struct Case {
    const char *name;
    bool snapshot;
    const char *path;
    bool found;
    bool throughParent;
  };
  const Case kCases[] = {
      {"a disk's own file", false, "[ds1] gamma/gamma.sprx", true, false},
      {"the snapshot's delta names its base", true, "[ds1] gamma/data.sprx", true, true},
      {"the middle of the machine's chain", false, "[ds1] gamma/data-000001.sprx", true, true},
      {"the base of the machine's chain", false, "[ds1] gamma/data.sprx", true, true},
      {"a file no disk uses", false, "[ds1] gamma/none.sprx", false, false},
      {"the machine's delta is not the snapshot's", true, "[ds1] gamma/data-000002.sprx", false,
       false},
      {"names compare exactly", false, "[DS1] gamma/gamma.sprx", false, false},
      {"the empty path", false, "", false, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    credentials_->calls.clear();
    size_t mark = SearchLines().size();
    access_->Attach(Info(c.snapshot), "[ds1] gamma/gamma.sprx", Win("mnt"), true);
    credentials_->calls.clear();

    std::string token = Token(c.path, true);
    std::vector<std::string> lines = SearchLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(mark));
    ASSERT_FALSE(lines.empty());
    if (c.found) {
      EXPECT_EQ(token, std::string("token:") + c.path);
      EXPECT_EQ(credentials_->calls,
                std::vector<std::string>{std::string("token ") + c.path + " ro"});
      EXPECT_EQ(lines.back(), "64|**** GetAugmentedName: SUCCEEDED\n");
    } else {
      EXPECT_EQ(token, "");
      EXPECT_TRUE(credentials_->calls.empty());
      EXPECT_EQ(lines.back(), "64|**** GetAugmentedName: FAILED\n");
    }
    bool foundLine = std::find(lines.begin(), lines.end(),
                               std::string("64|**** GetAugmentedName: Found parent ") + c.path +
                                   "\n") != lines.end();
    EXPECT_EQ(foundLine, c.throughParent);
  }
}

TEST_F(DataAccessTest, ParentWalkChecksEachDiskInKeyOrderAndStopsAtTheFind) {
  access_->Attach(Info(true), "[ds1] gamma/data.sprx", Win("mnt"), false);
  EXPECT_EQ(Token("[ds1] gamma/data.sprx"), "token:[ds1] gamma/data.sprx");
  EXPECT_EQ(SearchLines(), (std::vector<std::string>{
                               "16|**** GetAugmentedName: Checking parent disks\n",
                               "16|**** GetAugmentedName: Checking parent [ds1] gamma/gamma.sprx\n",
                               "16|**** GetAugmentedName: Checking parent disks\n",
                               "16|**** GetAugmentedName: Checking parent [ds1] "
                               "gamma/data-000001.sprx\n",
                               "64|**** GetAugmentedName: Found parent [ds1] gamma/data.sprx\n",
                               "64|**** GetAugmentedName: SUCCEEDED\n",
                           }));
}

TEST_F(DataAccessTest, WalkEndsAtABackingThatIsNotAFileBackingAndSkipsDisksWithoutRecords) {
  // top -> (a disk backing without a file name) -> target: the target is behind the break.
  auto target = MakeRef<Oskan::DataObject>(kSparseType);
  target->Set("fileName", "[ds1] target.sprx");
  auto nameless = MakeRef<Oskan::DataObject>(kSparseType);
  nameless->Set("parent", target);
  auto top = MakeRef<Oskan::DataObject>(kSparseType);
  top->Set("fileName", "[ds1] top.sprx");
  top->Set("parent", nameless);
  auto disk = MakeRef<Oskan::DataObject>(kDiskType);
  disk->Set("backing", top);

  auto info = MakeRef<BackupInfo>();
  info->disks[HeskSdkClient::DiskKey{HeskSdkClient::kAdapterIde, 0, 0, 0}] = {};
  info->disks[HeskSdkClient::DiskKey{HeskSdkClient::kAdapterScsi, 0, 0, 0}] = {
      HeskSdkClient::DiskFile{"[ds1] top.sprx", "scsi0-0-0-P0-top.sprx", false, disk}};
  access_->Attach(info, "[ds1] top.sprx", Win("mnt"), false);

  EXPECT_EQ(Token("[ds1] target.sprx"), "");
  EXPECT_EQ(SearchLines(),
            (std::vector<std::string>{"16|**** GetAugmentedName: Checking parent disks\n",
                                      "16|**** GetAugmentedName: Checking parent [ds1] top.sprx\n",
                                      "64|**** GetAugmentedName: FAILED\n"}));
  EXPECT_EQ(Token("[ds1] top.sprx"), "token:[ds1] top.sprx");
}

TEST_F(DataAccessTest, BeforeAnyAttachNothingIsFoundAndNothingDetached) {
  EXPECT_EQ(Token("[ds1] gamma/gamma.sprx"), "");
  EXPECT_EQ(SearchLines(), std::vector<std::string>{"64|**** GetAugmentedName: FAILED\n"});
  access_->DetachAll();
  EXPECT_TRUE(credentials_->calls.empty());
  EXPECT_TRUE(access_->IsMounted("[ds1] gamma/gamma.sprx"));
  EXPECT_FALSE(access_->IsMounted(""));
  EXPECT_EQ(credentials_->calls,
            (std::vector<std::string>{"prepared? [ds1] gamma/gamma.sprx", "prepared? "}));
}

TEST_F(DataAccessTest, AttachPreparesAndDetachAllUndoesTheLastAttach) {
  access_->Attach(Info(true), "[ds1] gamma/data.sprx", Win("mnt\\nbd"), true);
  access_->DetachAll();
  access_->Attach(Info(false), "[ds1] gamma/gamma.sprx", Win("other"), false);
  access_->DetachAll();
  EXPECT_EQ(credentials_->calls, (std::vector<std::string>{
                                     "prepare [ds1] gamma/data.sprx " + Win("mnt\\nbd") + " ro",
                                     "end vm-201 snapshot-21 [] " + Win("mnt\\nbd"),
                                     "prepare [ds1] gamma/gamma.sprx " + Win("other") + " rw",
                                     "end vm-201 NULL [] " + Win("other"),
                                 }));
}

TEST_F(DataAccessTest, FailedPreparationKeepsTheEarlierBackupInfoForTokens) {
  access_->Attach(Info(false), "[ds1] gamma/gamma.sprx", Win("mnt"), false);
  credentials_->prepareFailure = "cannot prepare";
  try {
    access_->Attach(Info(true), "[ds1] gamma/data.sprx", Win("mnt"), false);
    ADD_FAILURE() << "no exception";
  } catch (const Tandrel::Exception &e) {
    EXPECT_STREQ(e.what(), "cannot prepare");
  }
  // The machine's own delta is in the earlier information only.
  EXPECT_EQ(Token("[ds1] gamma/data-000002.sprx"), "token:[ds1] gamma/data-000002.sprx");
  access_->DropBackupInfo();
  EXPECT_EQ(Token("[ds1] gamma/data-000002.sprx"), "");
}

TEST_F(DataAccessTest, TheMountsDetacherSideAsksTheCredentials) {
  std::string type = "none";
  access_->GetDetachType(type);
  EXPECT_EQ(type, "diskhandle");
  EXPECT_FALSE(access_->IsExport());
  EXPECT_FALSE(access_->InUse());
  credentials_->inUse = true;
  EXPECT_TRUE(access_->InUse());
  access_->Detach(VmRef(), nullptr, "uuid:x", Win("mnt"));
  EXPECT_EQ(credentials_->calls,
            std::vector<std::string>{"end vm-201 NULL [uuid:x] " + Win("mnt")});
  credentials_->modeName = "nbdssl";
  std::string name;
  access_->GetModeName(name);
  EXPECT_EQ(name, "nbdssl");
}

TEST_F(DataAccessTest, CreateDetacherKnowsOnlyTheDiskHandleType) {
  struct Case {
    const char *type;
    const char *mode;
    const char *error;
  };
  const Case kCases[] = {
      {"diskhandle", "nbd", nullptr},
      {"diskhandle", "nbdssl", nullptr},
      {"diskhandle", "san", nullptr},
      {"diskhandle", "", nullptr},
      {"DiskHandle", "nbd", "Unknown detach type: DiskHandle"},
      {"diskhandle ", "nbd", "Unknown detach type: diskhandle "},
      {"", "nbd", "Unknown detach type: "},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.mode);
    Ref<Detacher> detacher;
    if (c.error != nullptr) {
      try {
        ZubLib::DataAccess::CreateDetacher(session_, c.type, c.mode, detacher);
        ADD_FAILURE() << "no exception";
      } catch (const HeskSdkClient::HeskSdkException &e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      EXPECT_FALSE(detacher);
      continue;
    }
    ZubLib::DataAccess::CreateDetacher(session_, c.type, c.mode, detacher);
    ASSERT_TRUE(detacher);
    std::string type;
    detacher->GetDetachType(type);
    EXPECT_EQ(type, "diskhandle");
    EXPECT_FALSE(detacher->IsExport());
    // Credentials other than the hot-add ones hold nothing and give nothing up.
    detacher->Detach(nullptr, nullptr, "", Win("mnt"));
    detacher->Detach(VmRef(), SnapshotRef(), "", Win("mnt"));
    EXPECT_FALSE(detacher->InUse());
  }
  EXPECT_EQ(server_->GetCalls(), std::vector<std::string>{});
}

}  // namespace
