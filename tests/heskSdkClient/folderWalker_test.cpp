/* The inventory walker's order, flags, stop rule and cancellation, and the datacenter locator. */
#include "heskSdkClient/folderWalker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fakeInventory.h"
#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkTestSupport.h"

namespace {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::Walker::FolderWalker;
using Oskan::MoRef;
using Tandrel::MakeRef;
using Tandrel::Ref;

/* Records every entity it is shown; the ids in `hits` are hits; `skip` ids are not entered. */
class RecordingWalker : public FolderWalker {
 public:
  RecordingWalker(const Ref<HeskSdkClient::RpcConnection> &connection, uint32_t flags,
                  Ref<MoRef> start = nullptr)
      : FolderWalker(connection, flags, std::move(start)) {}

  bool ShouldWalkFolder(const Ref<MoRef> &folder) override { return Enter(folder); }
  bool ShouldWalkDatacenter(const Ref<MoRef> &datacenter) override { return Enter(datacenter); }
  bool ShouldWalkComputeResource(const Ref<MoRef> &computeResource) override {
    return Enter(computeResource);
  }
  bool ShouldWalkResourcePool(const Ref<MoRef> &resourcePool) override {
    return Enter(resourcePool);
  }
  bool Visit(const Ref<MoRef> &entity) override {
    visited.push_back(entity->GetId());
    if (onVisit) {
      onVisit(entity->GetId());
    }
    return hits.count(entity->GetId()) != 0;
  }

  std::vector<std::string> visited;
  std::set<std::string> hits;
  std::set<std::string> skip;
  std::function<void(const std::string &)> onVisit;

 private:
  bool Enter(const Ref<MoRef> &container) { return skip.count(container->GetId()) == 0; }
};

/*
 * The root folder holds a folder with a datacenter and a nested folder with a second datacenter,
 * then a host entity. Each datacenter's virtual machine folder holds a virtual machine and a
 * folder with a compute resource; the compute resource's root pool has two virtual machines and
 * a child pool with one; the host folders hold a compute resource of their own.
 */
class WalkerTest : public FakeInventoryTest {
 protected:
  void SetUp() override {
    FakeInventoryTest::SetUp();
    inventory_->Folder(FakeInventory::kRootFolder, {"fold-f1", "host-loose"});
    inventory_->Object("host-loose");
    inventory_->Folder("fold-f1", {"datacenter-1", "fold-f2"});
    inventory_->Folder("fold-f2", {"datacenter-2"});
    for (const std::string n : {"1", "2"}) {
      inventory_->Datacenter("datacenter-" + n, "fold-v" + n, "fold-h" + n);
      inventory_->Folder("fold-v" + n, {"vm-" + n + "a", "fold-v" + n + "x"});
      inventory_->Folder("fold-v" + n + "x", {"farm-c" + n});
      inventory_->ComputeResource("farm-c" + n, "pool-" + n);
      inventory_->Pool("pool-" + n, {"vm-" + n + "b", "vm-" + n + "c"}, {"pool-" + n + "k"});
      inventory_->Pool("pool-" + n + "k", {"vm-" + n + "d"}, {});
      inventory_->Folder("fold-h" + n, {"farm-h" + n});
      inventory_->ComputeResource("farm-h" + n, "pool-h" + n);
      inventory_->Pool("pool-h" + n, {"vm-" + n + "h"}, {});
    }
  }

  Ref<RecordingWalker> Walker(uint32_t flags, Ref<MoRef> start = nullptr) {
    return MakeRef<RecordingWalker>(session_, flags, std::move(start));
  }
};

/* What a walk of datacenter n's subtree visits below the datacenter for each flag set. */
std::vector<std::string> DatacenterPart(const std::string &n, uint32_t flags) {
  std::vector<std::string> part = {"datacenter-" + n, "fold-v" + n, "fold-h" + n};
  if ((flags & 1) != 0) {
    for (const std::string &id :
         {"vm-" + n + "a", "fold-v" + n + "x", "farm-c" + n, "pool-" + n, "vm-" + n + "b",
          "vm-" + n + "c", "pool-" + n + "k", "vm-" + n + "d"}) {
      part.push_back(id);
    }
  }
  if ((flags & 2) != 0) {
    part.push_back("farm-h" + n);
    part.push_back("pool-h" + n);
    if ((flags & 1) != 0) {
      part.push_back("vm-" + n + "h");
    }
  }
  return part;
}

std::vector<std::string> WholeWalk(uint32_t flags) {
  std::vector<std::string> all = {FakeInventory::kRootFolder, "fold-f1"};
  for (const std::string &id : DatacenterPart("1", flags)) {
    all.push_back(id);
  }
  all.push_back("fold-f2");
  for (const std::string &id : DatacenterPart("2", flags)) {
    all.push_back(id);
  }
  all.push_back("host-loose");
  return all;
}

TEST_F(WalkerTest, WalksDepthFirstWithTheFlagsChoosingVirtualMachineAndHostFolders) {
  struct Case {
    uint32_t flags;
  };
  const Case kCases[] = {{0}, {1}, {2}, {3}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.flags);
    Ref<RecordingWalker> walker = Walker(c.flags);
    walker->Walk(false);
    EXPECT_EQ(walker->visited, WholeWalk(c.flags));
  }
}

TEST_F(WalkerTest, WalkFlagsZeroReadsTheDatacentersFoldersButEntersNeither) {
  Ref<RecordingWalker> walker = Walker(0);
  walker->Walk(false);
  std::vector<std::string> expected = {"ServiceInstance.RetrieveServiceContent",
                                       "fold-d1.childEntity",
                                       "fold-f1.childEntity",
                                       "datacenter-1.vmFolder",
                                       "datacenter-1.hostFolder",
                                       "fold-f2.childEntity",
                                       "datacenter-2.vmFolder",
                                       "datacenter-2.hostFolder"};
  EXPECT_EQ(inventory_->Trace(), expected);
}

TEST_F(WalkerTest, PoolsReadTheirVirtualMachinesOnlyWithTheVirtualMachineFlag) {
  inventory_->Folder(FakeInventory::kRootFolder, {"pool-1"});
  struct Case {
    uint32_t flags;
    std::vector<std::string> calls;
  };
  const Case kCases[] = {
      {0, {"fold-d1.childEntity", "pool-1.resourcePool", "pool-1k.resourcePool"}},
      {1,
       {"fold-d1.childEntity", "pool-1.vm", "pool-1.resourcePool", "pool-1k.vm",
        "pool-1k.resourcePool"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.flags);
    inventory_->ClearCalls();
    Walker(c.flags, FakeInventory::Ref("Folder", FakeInventory::kRootFolder))->Walk(false);
    EXPECT_EQ(inventory_->Trace(), c.calls);
  }
}

TEST_F(WalkerTest, ContainersTheSubclassDeclinesAreVisitedButNotEntered) {
  struct Case {
    const char *declined;
    std::vector<std::string> missing;  // visits that the declined container would have given
  };
  const Case kCases[] = {
      {"fold-f2",
       {"datacenter-2", "fold-v2", "fold-h2", "vm-2a", "fold-v2x", "farm-c2", "pool-2", "vm-2b",
        "vm-2c", "pool-2k", "vm-2d"}},
      {"datacenter-1",
       {"fold-v1", "fold-h1", "vm-1a", "fold-v1x", "farm-c1", "pool-1", "vm-1b", "vm-1c", "pool-1k",
        "vm-1d"}},
      {"fold-v1", {"vm-1a", "fold-v1x", "farm-c1", "pool-1", "vm-1b", "vm-1c", "pool-1k", "vm-1d"}},
      {"farm-c1", {"pool-1", "vm-1b", "vm-1c", "pool-1k", "vm-1d"}},
      {"pool-1", {"vm-1b", "vm-1c", "pool-1k", "vm-1d"}},
      {"pool-1k", {"vm-1d"}},
      {FakeInventory::kRootFolder, {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.declined);
    Ref<RecordingWalker> walker = Walker(1);
    walker->skip = {c.declined};
    walker->Walk(false);
    std::vector<std::string> expected;
    if (std::string(c.declined) == FakeInventory::kRootFolder) {
      expected = {FakeInventory::kRootFolder};
    } else {
      std::set<std::string> missing(c.missing.begin(), c.missing.end());
      for (const std::string &id : WholeWalk(1)) {
        if (missing.count(id) == 0) {
          expected.push_back(id);
        }
      }
    }
    EXPECT_EQ(walker->visited, expected);
  }
}

TEST_F(WalkerTest, AHitWithTheStopFlagEndsOnlyTheContainerItHappenedIn) {
  struct Case {
    const char *hit;
    bool stop;
    std::vector<std::string> skipped;
  };
  const Case kCases[] = {
      // The rest of pool 1's virtual machines and its child pool; datacenter 2 is still walked.
      {"vm-1b", true, {"vm-1c", "pool-1k", "vm-1d"}},
      // A hit on a folder's child ends that folder: its later siblings are not seen.
      {"vm-1a", true, {"fold-v1x", "farm-c1", "pool-1", "vm-1b", "vm-1c", "pool-1k", "vm-1d"}},
      // The datacenter's virtual machine folder as a hit: neither folder is walked.
      {"fold-v1",
       true,
       {"fold-h1", "vm-1a", "fold-v1x", "farm-c1", "pool-1", "vm-1b", "vm-1c", "pool-1k", "vm-1d"}},
      // A compute resource's root pool as a hit: the pool is not entered.
      {"pool-1", true, {"vm-1b", "vm-1c", "pool-1k", "vm-1d"}},
      {"vm-1b", false, {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.hit) + (c.stop ? " stop" : " go on"));
    Ref<RecordingWalker> walker = Walker(1);
    walker->hits = {c.hit};
    walker->Walk(c.stop);
    std::set<std::string> skipped(c.skipped.begin(), c.skipped.end());
    std::vector<std::string> expected;
    for (const std::string &id : WholeWalk(1)) {
      if (skipped.count(id) == 0) {
        expected.push_back(id);
      }
    }
    EXPECT_EQ(walker->visited, expected);
  }
}

TEST_F(WalkerTest, AHitOnTheStartWithTheStopFlagReadsNoChildren) {
  Ref<RecordingWalker> walker = Walker(1);
  walker->hits = {FakeInventory::kRootFolder};
  walker->Walk(true);
  EXPECT_EQ(walker->visited, std::vector<std::string>{FakeInventory::kRootFolder});
  EXPECT_EQ(inventory_->Trace(),
            std::vector<std::string>{"ServiceInstance.RetrieveServiceContent"});
}

TEST_F(WalkerTest, TheRootFolderIsReadOnceAndAGivenStartIsWalkedFromWithoutIt) {
  Ref<RecordingWalker> walker = Walker(1);
  walker->Walk(false);
  walker->Walk(false);
  EXPECT_EQ(inventory_->Count("RetrieveServiceContent"), 1);
  EXPECT_EQ(walker->visited.size(), 2 * WholeWalk(1).size());

  inventory_->ClearCalls();
  Ref<RecordingWalker> scoped = Walker(1, FakeInventory::Ref("Folder", "fold-f2"));
  scoped->Walk(false);
  std::vector<std::string> expected = {"fold-f2"};
  for (const std::string &id : DatacenterPart("2", 1)) {
    expected.push_back(id);
  }
  EXPECT_EQ(scoped->visited, expected);
  EXPECT_EQ(inventory_->Count("RetrieveServiceContent"), 0);
}

TEST_F(WalkerTest, EmptyOrAbsentListsAndFoldersMeanNoChildren) {
  inventory_->Folder(FakeInventory::kRootFolder, {"fold-empty", "datacenter-bare", "farm-nopool"});
  inventory_->Object("fold-empty");  // no childEntity at all
  inventory_->Datacenter("datacenter-bare", "", "");
  LogRecorder log;
  inventory_->ComputeResource("farm-nopool", "");
  Ref<RecordingWalker> walker = Walker(3);
  walker->Walk(false);
  EXPECT_EQ(walker->visited, (std::vector<std::string>{FakeInventory::kRootFolder, "fold-empty",
                                                       "datacenter-bare", "farm-nopool"}));
  EXPECT_EQ(CountLines(log, "fakeSession|32|Found a Resource Pool."), 1);
  EXPECT_EQ(CountLines(log, "fakeSession|32|Going to traverse resource pool."), 0);
}

TEST_F(WalkerTest, ComputeResourcesLogTheirPoolAndItsTraversal) {
  LogRecorder log;
  Walker(1)->Walk(false);
  EXPECT_EQ(CountLines(log, "fakeSession|32|Found a Resource Pool."), 2);
  EXPECT_EQ(CountLines(log, "fakeSession|32|Going to traverse resource pool."), 2);
}

TEST_F(WalkerTest, AServerFaultOfAReadEndsTheWalkAtTheCaller) {
  inventory_->Fault("fold-f2", "childEntity", Qiv::Fault::NoPermission, "no access");
  Ref<RecordingWalker> walker = Walker(1);
  try {
    walker->Walk(false);
    FAIL() << "no exception";
  } catch (const Oskan::MethodFaultException &e) {
    EXPECT_EQ(e.GetMessage(), "no access");
  }
  EXPECT_EQ(walker->visited.back(), "fold-f2");
}

TEST_F(WalkerTest, ACancelDuringTheWalkEndsItAtTheNextContainer) {
  RunInChild([this] {
    HeskSdkClient::SetCancelEnabled(true);
    Ref<RecordingWalker> walker = Walker(1);
    walker->onVisit = [](const std::string &id) {
      if (id == "vm-1a") {
        HeskSdkClient::RequestCancel("Backup was stopped.");
      }
    };
    try {
      walker->Walk(false);
      ADD_FAILURE() << "no exception";
    } catch (const HeskSdkException &e) {
      EXPECT_EQ(e.GetMessage(), "Backup was stopped.");
    }
    // fold-v1x is visited in the folder being walked; entering it is the next container.
    EXPECT_EQ(walker->visited.back(), "fold-v1x");
    EXPECT_EQ(inventory_->Trace().back(), "fold-v1.childEntity");
  });
}

TEST_F(WalkerTest, DatacenterLocatorFindsEveryFolderLevelsDatacentersInWalkOrder) {
  // A datacenter inside a datacenter's folder is not found: the locator enters no datacenter
  // folder.
  inventory_->Folder("fold-v1", {"datacenter-hidden"});
  inventory_->Folder(FakeInventory::kRootFolder, {"fold-f1", "datacenter-0", "host-loose"});
  inventory_->Datacenter("datacenter-0", "fold-v0", "fold-h0");
  Oskan::DataArray<MoRef> found = {FakeInventory::Ref("Datacenter", "datacenter-earlier")};
  MakeRef<HeskSdkClient::Search::DatacenterLocator>(session_, found)->Walk(false);
  std::vector<std::string> ids;
  for (const Ref<MoRef> &ref : found) {
    ids.push_back(ref->GetId());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"datacenter-earlier", "datacenter-1", "datacenter-2",
                                           "datacenter-0"}));
  EXPECT_EQ(inventory_->Count("vm"), 0);
  EXPECT_EQ(inventory_->Count("resourcePool"), 0);
}

}  // namespace
