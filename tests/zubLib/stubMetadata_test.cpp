/*
 * Descriptor metadata of hot-added disks: the disk data base lines of descriptor texts, their
 * rewrite, datastore file URLs, and the caching over HTTP against the simulated management
 * server, whose "/folder/" files the tests set (vm-103 "gamma": the delta chain data-000002,
 * data-000001, data of unit 0, and two clones sharing the base file golden/golden.sprx).
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "heskSdkClient/backupInfo.h"
#include "support/simulatedServer.h"
#include "support/thrownText.h"
#include "zubLib/datastoreFile.h"
#include "zubLib/stubMetadata.h"

namespace {

using nlohmann::ordered_json;
using Tandrel::Ref;
using namespace ZubLib::HotAdd;

// A line counts when it begins with ddb. after leading blanks, so the entry behind a # is not
// read. Name and value are trimmed and one outer pair of quotes goes: the geometry line, with its
// tab, trailing blanks and carriage return, yields geometry.cylinders with 16. A line without an
// equals sign gives no entry.
TEST(DescriptorDdb, EntriesAreTrimmedUnquotedAndTheFirstOfANameWins) {
  DiskDatabase ddb;
  ParseDescriptorDdb(
      "# Disk DescriptorFile\n"
      "ddb.adapterType = \"lsilogic\"\n"
      "ddb.uuid=60 00\n"
      "  \tddb.geometry.cylinders = \"16\"  \r\n"
      "RW 2048 FLAT \"disk-flat.sprx\" 0\n"
      "#ddb.comment = \"no\"\n"
      "ddb.uuid = \"later\"\n"
      "ddb.noEquals\n"
      "ddb.empty = \"\"\n"
      "ddb.quote = \"say \"hi\"\"",
      ddb);
  // The ddb. prefix is not part of the name. The unquoted uuid comes first, so the later quoted
  // one is ignored, and the last line is read although no line break ends it.
  EXPECT_EQ(ddb, (DiskDatabase{{"adapterType", "lsilogic"},
                               {"empty", ""},
                               {"geometry.cylinders", "16"},
                               {"quote", "say \"hi\""},
                               {"uuid", "60 00"}}));
}

// The descriptor's entries are overlaid with the changes and written as one block behind the other
// lines. In the first case adapterType therefore moves below the extent line, and uuid turns from
// old to new in the same block.
TEST(DescriptorDdb, MergeKeepsEveryOtherLineAndAppendsTheDataBaseInNameOrder) {
  struct Case {
    const char *name;
    const char *descriptor;
    DiskDatabase changes;
    const char *merged;
  };
  // The second case pins down what counts as a data base line: the comment with a lower-case ddb.
  // is dropped, #DDB stays, and the extent survives although its file name contains ddb. in the
  // middle. Its input lacks the last line break, which must not glue entry b to entry a.
  const Case kCases[] = {
      {"a changed uuid",
       "# Disk DescriptorFile\nddb.adapterType = \"lsilogic\"\nRW 8 FLAT \"a-flat.sprx\" 0\n"
       "ddb.uuid = \"old\"\n",
       {{"uuid", "new"}},
       "# Disk DescriptorFile\nRW 8 FLAT \"a-flat.sprx\" 0\nddb.adapterType = \"lsilogic\"\n"
       "ddb.uuid = \"new\"\n"},
      {"a comment about the data base goes, an extent naming a ddb. file stays",
       "#DDB\n# ddb.uuid was here\nRW 8 FLAT \"my.ddb.files-flat.sprx\" 0\nddb.a = \"1\"",
       {{"b", "2"}},
       "#DDB\nRW 8 FLAT \"my.ddb.files-flat.sprx\" 0\nddb.a = \"1\"\nddb.b = \"2\"\n"},
      {"an inner quote is kept", "ddb.a = \"1\"\n", {{"a", "x\"y"}}, "ddb.a = \"x\"y\"\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeDdbIntoDescriptor(c.descriptor, c.changes), c.merged);
  }
}

// Values are written between quotes without escaping, as the inner quote case above shows, so a
// line break in one would start a descriptor line of its own. Here the first set would add an
// extent on ds2; the second puts a carriage return into a name.
TEST(DescriptorDdb, ALineBreakInAChangeIsRefusedNamingTheEntry) {
  const DiskDatabase kRefused[] = {
      {{"uuid", "x\"\nRW 8 FLAT \"[ds2] other-flat.sprx\" 0\nddb.y = \"z"}},
      {{"bad\rname", "1"}},
  };
  for (const DiskDatabase &changes : kRefused) {
    EXPECT_EQ(ThrownText([&] { MergeDdbIntoDescriptor("ddb.a = \"1\"\n", changes); }),
              "Disk database entry " + changes.begin()->first +
                  " holds a line break and cannot be written back");
  }
}

/* The basic fixture, with "lab" between the root folder and the datacenter when asked. */
class DatastoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(false); }

  void Start(bool labFolder) {
    std::vector<FixtureEdit> edits;
    if (labFolder) {
      // Putting a folder into the tree takes links that must agree in both directions: the new
      // folder's parent and child, the upper folder's child list and the datacenter's parent.
      edits.push_back([](ordered_json &fixture) {
        fixture["objects"].push_back({{"type", "Folder"},
                                      {"id", "fold-lab"},
                                      {"properties",
                                       {{"name", "lab"},
                                        {"parent", {{"_ref", "Folder:fold-d1"}}},
                                        {"childEntity", {{{"_ref", "Datacenter:datacenter-2"}}}}}}});
        SimulatedServer::Object(fixture, "fold-d1")["properties"]["childEntity"] = {
            {{"_ref", "Folder:fold-lab"}}};
        SimulatedServer::Object(fixture, "datacenter-2")["properties"]["parent"] = {
            {"_ref", "Folder:fold-lab"}};
      });
    }
    // The session goes first, because the assignment below destroys the server it is logged in at.
    session_.Reset();
    server_ = std::make_unique<SimulatedServer>("basic", edits);
    server_->StartPinned();
    session_ = server_->LogIn("alice", "secret");
  }
  Ref<Oskan::MoRef> VmRef(const std::string &id) {
    return Oskan::MakeMoRef(Qiv::VirtualMachine::kType, id,
                            session_->GetStubAdapter()->GetServerIdentity());
  }
  std::string Url(const std::string &path) {
    DatastoreFile file(session_, path, VmRef("vm-103"));
    return DatastoreFile::MakeUrl(file.GetUrlParts());
  }

  std::unique_ptr<SimulatedServer> server_;
  Ref<HeskSdkClient::RpcConnection> session_;
};

TEST_F(DatastoreFileTest, UrlsNameThePathTheDatacenterAndTheDatastore) {
  EXPECT_EQ(Url("[ds1] vm one/disk 1.sprx"), "/folder/vm%20one/disk%201.sprx?dcPath=dc1&dsName=ds1");
  // Blanks around the datastore name are dropped, as are the blanks and the single slash before
  // the path, but the double slash inside the path stays.
  EXPECT_EQ(Url("[ ds1 ]   /a//b%.sprx"), "/folder/a//b%25.sprx?dcPath=dc1&dsName=ds1");
  for (const char *malformed : {"ds1 vm/disk.sprx", "]ds1[ vm/disk.sprx", "[ds1 vm/disk.sprx"}) {
    SCOPED_TRACE(malformed);
    EXPECT_EQ(ThrownText([&] { Url(malformed); }), "Fail to get datastore name");
  }
  // A folder between the root and the datacenter becomes part of dcPath, joined by a slash that is
  // encoded as %2F; the root folder itself is not named.
  Start(true);
  EXPECT_EQ(Url("[ds1] gamma/data.sprx"), "/folder/gamma/data.sprx?dcPath=lab%2Fdc1&dsName=ds1");
}

TEST_F(DatastoreFileTest, FilesAreReadAndWrittenWholeAndAnEmptyOneIsRefused) {
  DatastoreFile file(session_, "[ds1] gamma/notes.sprx", VmRef("vm-103"));
  file.Upload("ddb.a = \"1\"\n");
  EXPECT_EQ(server_->GetFile("/folder/gamma/notes.sprx"), "ddb.a = \"1\"\n");
  EXPECT_EQ(server_->GetCallCount("PUT /folder/gamma/notes.sprx"), 1);
  EXPECT_EQ(file.Retrieve(), "ddb.a = \"1\"\n");
  // An empty file counts as a failed read, not as a descriptor without entries.
  server_->SetFile("/folder/gamma/notes.sprx", "");
  EXPECT_EQ(ThrownText([&] { file.Retrieve(); }), "Could not retrieve sprx file.");
}

TEST_F(DatastoreFileTest, HttpCachingWalksEachChainOnceAndTheNearestFileWins) {
  server_->SetFile("/folder/gamma/data-000002.sprx", "ddb.uuid = \"top\"\nddb.x = \"2\"\n");
  server_->SetFile("/folder/gamma/data-000001.sprx", "ddb.x = \"1\"\nddb.mid = \"m\"\n");
  server_->SetFile("/folder/gamma/data.sprx", "ddb.uuid = \"base\"\nddb.grain = \"128\"\n");
  server_->SetFile("/folder/golden/golden.sprx", "ddb.golden = \"g\"\n");
  Ref<HeskSdkClient::Snapshot::BackupInfo> info;
  HeskSdkClient::Snapshot::CreateBackupInfo(
      session_,
      Oskan::NarrowStub<Qiv::VirtualMachine>(
          Qiv::VirtualMachine::kType.CreateStub(VmRef("vm-103"), session_->GetStubAdapter())),
      nullptr, false, info);
  MetadataCache cache;
  CacheSprxMetadataOverHttp(session_, VmRef("vm-103"), info->disks, cache);
  HeskSdkClient::DiskKey unit0;
  for (const auto &[key, files] : info->disks) {
    if (files.front().path == "[ds1] gamma/data-000002.sprx") {
      unit0 = key;
    }
  }
  // Each of these files has its own cache entry, merged from itself and its ancestors: uuid and x
  // come from the top file, mid from data-000001 and grain from the base.
  EXPECT_EQ(cache[MetadataCacheKey(unit0, "[ds1] gamma/data-000002.sprx")],
            (DiskDatabase{{"grain", "128"}, {"mid", "m"}, {"uuid", "top"}, {"x", "2"}}));
  // Seen from data-000001 the top file plays no part, so uuid is the base's and x is 1.
  EXPECT_EQ(cache[MetadataCacheKey(unit0, "[ds1] gamma/data-000001.sprx")],
            (DiskDatabase{{"grain", "128"}, {"mid", "m"}, {"uuid", "base"}, {"x", "1"}}));
  // One GET per file is enough, even though data.sprx feeds several entries and golden.sprx is the
  // base of two disks.
  for (const char *path : {"/folder/gamma/data-000002.sprx", "/folder/gamma/data-000001.sprx",
                           "/folder/gamma/data.sprx", "/folder/golden/golden.sprx"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(server_->GetCallCount(std::string("GET ") + path), 1);
  }
  // Cached keys are never read again.
  server_->ResetCalls();
  CacheSprxMetadataOverHttp(session_, VmRef("vm-103"), info->disks, cache);
  EXPECT_EQ(server_->GetCallCount("GET /folder/gamma/data.sprx"), 0);
}

}  // namespace
