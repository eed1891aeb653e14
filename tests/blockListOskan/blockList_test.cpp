/*
 * The block-list interface: status texts, faults mapped by their exact class, and the slot frame
 * around a map (a map of the test's own behind the opener): failures become statuses, what a
 * failed slot made is undone, CloseMap destroys the map even when giving up the lease fails, and
 * every slot leaves the worker pool as it entered it.
 */
#include "blockListOskan/blockList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "blockListOskan/diskMap.h"
#include "blockListOskan/sanDiskMap.h"
#include "blockListOskan/sanTestSupport.h"
#include "heskSdkClient/heskSdkException.h"

namespace {

using Tandrel::Service::GetApp;

TEST(BlockListStatusText, EachCodeHasItsTextAndLargerOnesAreUnknown) {
  struct Case {
    uint32_t status;
    const char *text;
  };
  const Case kCases[] = {
      {0, "Operation success"},
      {4, "No file/virt. disk/datastore with the specified name exists"},
      {27, "Invalid Adapter input specified"},
      {28, "I/O Operation failed"},
      {29, "Unknown error code"},
      {0xffffffffu, "Unknown error code"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_STREQ(BlockList_GetErrorText(c.status), c.text);
  }
}

/* The status of a fault of the class, thrown and caught as a stub call's would be. */
uint32_t StatusOfFault(const Oskan::Type &type) {
  try {
    Oskan::ThrowFault(type, std::string(type.GetName()) + " happened");
  } catch (const std::exception &e) {
    return BlockList_ExceptionToError(e);
  }
  return BLOCKLIST_OK;
}

TEST(BlockListExceptionToError, FaultsMapByTheirExactClassAndKindsTakeTheDefault) {
  LogRecorder log;
  struct Case {
    const Oskan::Type *type;
    uint32_t status;
  };
  const Case kCases[] = {
      {&Qiv::Fault::InvalidDatastore, 4},
      {&Oskan::Fault::InvalidArgument, 8},
      {&Qiv::Fault::FileNotFound, 4},
      {&Qiv::Fault::ConcurrentAccess, 5},
      {&Qiv::Fault::CannotAccessFile, 18},
      {&Qiv::Fault::LeaseFault, 1},
      {&Qiv::Fault::FileNotWritable, 28},
      {&Qiv::Fault::OutOfBounds, 20},
      {&Qiv::Fault::InvalidDatastorePath, 1},  // a kind of InvalidDatastore
      {&Qiv::Fault::FileFault, 1},             // the base of FileNotFound
      {&Oskan::Fault::MethodNotFound, 1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.type->GetName());
    EXPECT_EQ(StatusOfFault(*c.type), c.status);
  }
  EXPECT_EQ(BlockList_ExceptionToError(HeskSdkClient::HeskSdkException("refused")), 1u);
  EXPECT_EQ(BlockList_ExceptionToError(std::runtime_error("other")), 1u);
  // The user text of each goes to the "BlockList" logger at warning.
  EXPECT_TRUE(AnyLineHolds(log.Texts("BlockList"), "8|"));
  EXPECT_TRUE(AnyLineHolds(log.Texts("BlockList"), "refused"));
}

class BlockListFaultTest : public StateDirTest {};

TEST_F(BlockListFaultTest, FaultsFromTheServerKeepTheirClass) {
  Qiv::InitTypes();
  SimulatedServer server("basic");
  server.AddUser(kTestUser, kTestPassword);
  server.StartPinned();
  struct Case {
    const char *wireType;
    uint32_t status;
  };
  const Case kCases[] = {{"FileNotWritable", 28}, {"ConcurrentAccess", 5},
                         {"InvalidDatastorePath", 1}, {"NoSuchFaultClass", 1}};
  Tandrel::Ref<HeskSdkClient::RpcConnection> session =
      server.LogIn(kTestUser, kTestPassword, "transport");
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.wireType);
    server.InjectFault("RetrieveServiceContent", c.wireType, "refused by the test");
    try {
      session->GetServiceInstance()->RetrieveContent();
      ADD_FAILURE() << "no fault";
    } catch (const std::exception &e) {
      EXPECT_EQ(BlockList_ExceptionToError(e), c.status);
    }
  }
  session->Logout();
}

/* A map of the test's own: records what the slots ask and fails where told. */
struct FakeMapScript {
  bool failRelease = false;
  bool failStart = false;
  bool destroyed = false;
  int32_t depthSeen = -1;
  std::map<std::string, std::string> metadata;
  IOVec *lastVector = nullptr;
  uint64_t lastClientValue = 0;
};
FakeMapScript gScript;

class FakeMap : public rpcOskan::DiskMap {
 public:
  explicit FakeMap(uint64_t clientData) : clientData_(clientData) {}
  ~FakeMap() override { gScript.destroyed = true; }
  uint64_t GetCapacity() const override { return 4096; }
  uint32_t GetSectorSize() const override { return 512; }
  uint64_t GetClientData() const override { return clientData_; }
  void StartIO() override {
    gScript.depthSeen = GetApp()->GetWorkerPool()->GetEnterDepth();
    if (gScript.failStart) {
      Oskan::ThrowFault(Qiv::Fault::CannotAccessFile, "No LUN");
    }
  }
  void EndIO() override {}
  void ReadWrite(uint64_t clientValue, IOVec *vector, uint64_t *out, BlockListCompletion,
                 void *) override {
    gScript.lastClientValue = clientValue;
    gScript.lastVector = vector;
    *out = 7;
  }
  void Wait() override {}
  const std::map<std::string, std::string> &GetMetadata() const override {
    return gScript.metadata;
  }
  void ReleaseLease() override {
    if (gScript.failRelease) {
      Oskan::ThrowFault(Qiv::Fault::LeaseFault, "The lease is gone");
    }
  }

 private:
  const uint64_t clientData_;
};

std::unique_ptr<rpcOskan::DiskMap> OpenFake(const rpcOskan::CachedConnection &,
                                            const std::string &diskPath, bool,
                                            const BlockListLunCallbacks &callbacks) {
  if (diskPath.find('[') == std::string::npos) {
    Oskan::ThrowFault(Oskan::Fault::InvalidArgument, "No datastore in " + diskPath);
  }
  if (diskPath.ends_with("missing.sprx")) {
    Oskan::ThrowFault(Qiv::Fault::FileNotFound, "No such disk");
  }
  return std::make_unique<FakeMap>(callbacks.clientData);
}

class BlockListMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gScript = FakeMapScript{};
    rpcOskan::SetDiskMapOpener(OpenFake);
  }
  void TearDown() override {
    rpcOskan::SetDiskMapOpener(rpcOskan::OpenSanDiskMap);
    EXPECT_EQ(GetApp()->GetWorkerPool()->GetEnterDepth(), 0);
  }

  uint32_t Open(const char *path, BlockListMap *map) {
    // The fake opener never touches the claim, so any connection handle will do.
    static rpcOskan::CachedConnection unconnected;
    return gBlockListInterface.openMap(&unconnected, path, true, 0, &callbacks_, map);
  }

  BlockListLunCallbacks callbacks_{0x5a5a, nullptr, nullptr, nullptr};
};

TEST_F(BlockListMapTest, AFailedOpenGivesTheFaultsStatusAndNoMap) {
  struct Case {
    const char *path;
    uint32_t status;
  };
  const Case kCases[] = {{"snapshot-1[ds1] missing.sprx", 4}, {"snapshot-1 no datastore", 8}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    BlockListMap map = reinterpret_cast<BlockListMap>(1);
    EXPECT_EQ(Open(c.path, &map), c.status);
    EXPECT_EQ(map, nullptr);
  }
}

TEST_F(BlockListMapTest, AnOpenMapAnswersItsFieldsMetadataAndTransfers) {
  gScript.metadata = {{"ddb.adapterType", "lsilogic"}, {"ddb.uuid", "60 00"}};
  BlockListMap map = nullptr;
  ASSERT_EQ(Open("snapshot-1[ds1] alpha/alpha.sprx", &map), BLOCKLIST_OK);
  EXPECT_EQ(gBlockListInterface.getCapacity(map), 4096u);
  EXPECT_EQ(gBlockListInterface.getSectorSize(map), 512u);
  EXPECT_EQ(gBlockListInterface.getField8(map), 0x5a5au);

  EXPECT_EQ(gBlockListInterface.startIO(map), BLOCKLIST_OK);
  EXPECT_EQ(gScript.depthSeen, 1);  // inside the pool's enter, left again afterwards

  char **keys = gBlockListInterface.getMetadataKeys(map);
  ASSERT_NE(keys, nullptr);
  EXPECT_STREQ(keys[0], "ddb.adapterType");
  EXPECT_STREQ(keys[1], "ddb.uuid");
  EXPECT_EQ(keys[2], nullptr);
  for (char **key = keys; *key != nullptr; key++) {
    free(*key);
  }
  free(keys);
  char *value = gBlockListInterface.getMetadata(map, "ddb.uuid");
  EXPECT_STREQ(value, "60 00");
  free(value);
  EXPECT_EQ(gBlockListInterface.getMetadata(map, "ddb.UUID"), nullptr);  // exact keys only

  IOVec vector{};
  uint64_t out = 0;
  EXPECT_EQ(gBlockListInterface.readWrite(map, 99, &vector, &out, nullptr, nullptr),
            BLOCKLIST_OK);
  EXPECT_EQ(gScript.lastVector, &vector);
  EXPECT_EQ(gScript.lastClientValue, 99u);
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(gBlockListInterface.endIO(map), BLOCKLIST_OK);
  EXPECT_EQ(gBlockListInterface.closeMap(map), BLOCKLIST_OK);
  EXPECT_TRUE(gScript.destroyed);
}

TEST_F(BlockListMapTest, AMapWithoutMetadataListsOnlyTheEnd) {
  BlockListMap map = nullptr;
  ASSERT_EQ(Open("snapshot-1[ds1] alpha/alpha.sprx", &map), BLOCKLIST_OK);
  char **keys = gBlockListInterface.getMetadataKeys(map);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys[0], nullptr);
  free(keys);
  EXPECT_EQ(gBlockListInterface.closeMap(map), BLOCKLIST_OK);
}

TEST_F(BlockListMapTest, CloseMapDestroysTheMapWhenGivingUpTheLeaseFails) {
  BlockListMap map = nullptr;
  ASSERT_EQ(Open("snapshot-1[ds1] alpha/alpha.sprx", &map), BLOCKLIST_OK);
  gScript.failStart = true;
  EXPECT_EQ(gBlockListInterface.startIO(map), BLOCKLIST_LUN_INACCESSIBLE);
  gScript.failRelease = true;
  EXPECT_EQ(gBlockListInterface.closeMap(map), BLOCKLIST_FAIL);  // a LeaseFault
  EXPECT_TRUE(gScript.destroyed);
}

TEST_F(BlockListMapTest, WithoutAnOpenerOpenMapFails) {
  rpcOskan::SetDiskMapOpener(nullptr);
  BlockListMap map = reinterpret_cast<BlockListMap>(1);
  EXPECT_EQ(Open("snapshot-1[ds1] alpha/alpha.sprx", &map), BLOCKLIST_FAIL);
  EXPECT_EQ(map, nullptr);
}

class BlockListConnectTest : public StateDirTest {};

TEST_F(BlockListConnectTest, NullArgumentsAndANullReleaseAreHarmless) {
  BlockListConnection connection = reinterpret_cast<BlockListConnection>(1);
  EXPECT_EQ(gBlockListInterface.connect(nullptr, "u", "p", &connection), BLOCKLIST_INVALID_REQUEST);
  EXPECT_EQ(connection, nullptr);
  gBlockListInterface.release(nullptr);
  EXPECT_EQ(GetApp()->GetWorkerPool()->GetEnterDepth(), 0);
}

TEST_F(BlockListConnectTest, AServerThatDoesNotAnswerFailsTheConnect) {
  BlockListConnection connection = reinterpret_cast<BlockListConnection>(1);
  // A port nobody listens on.
  EXPECT_EQ(gBlockListInterface.connect("127.0.0.1:1", "u", "p", &connection), BLOCKLIST_FAIL);
  EXPECT_EQ(connection, nullptr);
}

}  // namespace
