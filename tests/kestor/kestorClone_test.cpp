/* Full clones: progress weighting to a flat destination, the content, content ID and data base
 * of the clone, a dry run, refusals made before anything is created, change tracking and
 * sidecars carried over, the target's object parameters, the object clone tried first for zrfs
 * targets, and the step after a raw-device-mapped disk was copied. */
#include "kestor/kestorClone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "kestor/createType.h"
#include "kestor/diskChain.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorSidecar.h"
#include "kestor/sidecar.h"
#include "objlib/objLib.h"
#include "public/memaligned.h"
#include "support/logLines.h"

namespace {

constexpr uint64_t kSectors = 1000;

class KestorCloneTest : public OpenDiskTest {
 protected:
  /* source.sprx: a version 6 descriptor over a patterned flat file, tracked when asked. */
  void MakeSource(bool tracked) {
    dest_ = Path("dest.sprx");
    WriteFlat("source.img", 's', kSectors);
    DescriptorSpec spec;
    spec.cid = 0x5eed5eed;
    spec.extents = "RW " + std::to_string(kSectors) + " FLAT \"source.img\" 0\n";
    spec.ddb = "ddb.logicalSectorSize = \"512\"\nddb.toolsVersion = \"77\"\n";
    std::string text = DescriptorText(spec);
    text.replace(text.find("version=1"), 9, "version=6");
    if (tracked) {
      text.insert(text.find("createType"), "changeTrackPath=\"source-ctk.sprx\"\n");
    }
    WriteScratch("source.sprx", text);
  }
  KestorCreateParam Params(KestorHandle *source, uint32_t allocation = 1) {
    KestorCreateParam params;
    EXPECT_EQ(Kestor_MakeCloneCreateParams(source, 2, dest_.c_str(), 3,
                                           CREATETYPE_MONOLITHIC_FLAT, allocation, nullptr,
                                           &params),
              KESTOR_SUCCESS);
    return params;
  }
  static bool Progress(void *data, uint64_t done, uint64_t total, uint64_t) {
    static_cast<KestorCloneTest *>(data)->calls_.push_back({done, total});
    return true;
  }
  std::string ReadAll(const std::string &name) {
    KestorHandle *handle = Open(name);
    std::string data(kSectors * 512, '?');
    if (handle != nullptr) {
      EXPECT_EQ(Kestor_ReadSectors(handle, 0, kSectors, data.data(), nullptr, nullptr),
                KESTOR_SUCCESS);
      Close(handle);
    }
    return data;
  }
  std::string dest_;
  std::vector<std::pair<uint64_t, uint64_t>> calls_;
};

TEST_F(KestorCloneTest, AFlatCloneWeighsCreationAFifthAndCarriesTheContentAndContentId) {
  MakeSource(false);
  KestorHandle *source = Open("source.sprx");
  std::string data = Pattern('w', 10, 5);
  ASSERT_EQ(Kestor_WriteSectors(source, 10, 5, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  KestorCreateParam params = Params(source, 5); /* a zeroed destination reports its creation */
  ASSERT_EQ(Kestor_CloneDiskDefault(source, &params, Progress, this), KESTOR_SUCCESS);
  ASSERT_FALSE(calls_.empty());
  EXPECT_NE(std::find(calls_.begin(), calls_.end(), std::make_pair(kSectors / 5, 2 * kSectors)),
            calls_.end())
      << "creation ends at a fifth of each sector";
  uint64_t last = 0;
  for (const auto &[done, total] : calls_) {
    EXPECT_EQ(total, 2 * kSectors) << "weighted: used sectors twice";
    EXPECT_GE(done, last);
    last = done;
  }
  EXPECT_EQ(last, 2 * kSectors);
  KestorInfo *info = nullptr;
  ASSERT_EQ(Kestor_GetInfo(source, &info), KESTOR_SUCCESS);
  uint32_t cid = info->cid;
  Kestor_FreeInfo(info);
  Close(source);
  EXPECT_EQ(ReadAll("dest.sprx"), ReadAll("source.sprx"));
  EXPECT_EQ(StoredHeader("dest.sprx", "CID"), StoredHeader("source.sprx", "CID"));
  char hex[16];
  snprintf(hex, sizeof hex, "%08x", cid);
  EXPECT_EQ(StoredHeader("dest.sprx", "CID"), hex);
  EXPECT_EQ(StoredKey("dest.sprx", "deletable"), "true");
  EXPECT_EQ(StoredKey("dest.sprx", "toolsVersion"), "77");
  std::string uuid = StoredKey("dest.sprx", "uuid");
  EXPECT_EQ(uuid.size(), 47u);
  EXPECT_EQ(uuid.substr(0, 10), "60 00 C2 9") << "the source has none: the new disk's stays";
  EXPECT_EQ(uuid[23], '-');
  EXPECT_EQ(StoredKey("dest.sprx", "adapterType"), "ide") << "the source's data base wins";
}

TEST_F(KestorCloneTest, ADryRunFillsAndDeletesTheDestination) {
  MakeSource(false);
  KestorHandle *source = Open("source.sprx");
  std::vector<std::string> before = Files();
  KestorCreateParam params = Params(source);
  params.childFlags |= KESTOR_CLONE_DRY_RUN;
  EXPECT_EQ(Kestor_Clone(source, &params, Progress, this, 0), KESTOR_SUCCESS);
  EXPECT_FALSE(calls_.empty()) << "the copy ran";
  EXPECT_EQ(Files(), before);
  Close(source);
}

TEST_F(KestorCloneTest, RefusalsComeBeforeAnythingIsCreated) {
  MakeSource(false);
  KestorHandle *source = Open("source.sprx");
  std::vector<std::string> before = Files();
  struct Case {
    const char *name;
    uint32_t createType;
    uint64_t capacity;
    KestorError want;
  };
  const Case kCases[] = {
      {"custom with another capacity", CREATETYPE_CUSTOM, kSectors + 1, KESTOR_INVAL},
      {"type 0", 0, kSectors, KESTOR_INVAL},
      {"type 29", 29, kSectors, KESTOR_INVAL},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    KestorCreateParam params = Params(source);
    params.createType = c.createType;
    params.capacity = c.capacity;
    EXPECT_EQ(Kestor_Clone(source, &params, nullptr, nullptr, 0), c.want);
    EXPECT_EQ(Files(), before);
  }
  KestorCreateParam params;
  EXPECT_EQ(Kestor_MakeCloneCreateParams(source, 3, dest_.c_str(), 3, 3, 1, nullptr, &params),
            KESTOR_INVAL);
  EXPECT_EQ(Kestor_MakeCloneCreateParams(source, 2, dest_.c_str(), 6, 3, 1, nullptr, &params),
            KESTOR_INVAL);
  EXPECT_EQ(Kestor_MakeCloneCreateParams(source, 2, dest_.c_str(), 3, 3, 6, nullptr, &params),
            KESTOR_INVAL);
  /* The legacy and plug-in types have no clone. */
  for (uint32_t type : {15u, static_cast<uint32_t>(CREATETYPE_ZRFS_LEGACY),
                        static_cast<uint32_t>(CREATETYPE_ZRFS_LEGACY_SPARSE),
                        static_cast<uint32_t>(CREATETYPE_PLUGIN)}) {
    SCOPED_TRACE(type);
    LogLines_Clear();
    EXPECT_EQ(Kestor_MakeCloneCreateParams(source, 2, dest_.c_str(), 3, type, 1, nullptr, &params),
              KESTOR_INVAL);
    EXPECT_TRUE(LogLines_Mention(type == CREATETYPE_PLUGIN ? "Unsupported plugin create type"
                                                           : "Unsupported legacy type"));
  }
  ASSERT_EQ(Kestor_MakeCloneCreateParams(source, 1, dest_.c_str(), 0, 0, 0, nullptr, &params),
            KESTOR_SUCCESS);
  EXPECT_EQ(params.createType, static_cast<uint32_t>(CREATETYPE_MONOLITHIC_FLAT));
  EXPECT_EQ(params.adapterType, 1u);
  EXPECT_EQ(params.capacity, kSectors);
  Close(source);
}

TEST_F(KestorCloneTest, ChangeTrackingAndSidecarsAreCarriedOver) {
  MakeSource(true);
  KestorHandle *source = Open("source.sprx");
  ObjLibHandle object = 0;
  ASSERT_EQ(KestorSidecarOpenInt(source, "A", 8192, SIDECAR_CREATE, &object), KESTOR_SUCCESS);
  uint8_t *buffer = static_cast<uint8_t *>(Aligned_Malloc(8192, 4096));
  memset(buffer, 'A', 8192);
  EXPECT_EQ(ObjLib_Write(object, buffer, 8192, 0), OBJLIB_SUCCESS);
  Aligned_Free(buffer);
  EXPECT_EQ(Kestor_SidecarClose(source, "A", object), KESTOR_SUCCESS);
  KestorCreateParam params = Params(source);
  ASSERT_EQ(Kestor_Clone(source, &params, nullptr, nullptr, 0), KESTOR_SUCCESS);
  Close(source);
  EXPECT_NE(ReadScratch("dest.sprx").find("changeTrackPath=\"dest-ctk.sprx\""),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/dest-ctk.sprx"));
  char *sidecar = KestorSidecarFileName(dest_.c_str(), "A");
  std::string name = strrchr(sidecar, '\\') + 1;
  free(sidecar);
  EXPECT_EQ(ReadScratch(name), std::string(8192, 'A'));
  EXPECT_NE(StoredKey("dest.sprx", "sidecars").find(name), std::string::npos);
  EXPECT_NE(StoredKey("source.sprx", "sidecars"), StoredKey("dest.sprx", "sidecars"));
}


TEST_F(KestorCloneTest, TheTargetsObjectParametersFollowTheSourceAndTheBackEndAsked) {
  MakeSource(false);
  KestorHandle *source = Open("source.sprx");
  DiskChainInfo *chain = nullptr;
  ASSERT_EQ(DiskChainGetInfo(source->chain, &chain), KESTOR_SUCCESS);
  struct Case {
    const char *name;
    int32_t objType;
    uint32_t createType;
    KestorError want;
  };
  const Case kCases[] = {
      {"no back end asked: the path's default", -1, CREATETYPE_MONOLITHIC_FLAT, KESTOR_SUCCESS},
      {"files", OBJLIB_BE_FILE, CREATETYPE_MONOLITHIC_FLAT, KESTOR_SUCCESS},
      {"a back end without the type", OBJLIB_BE_NIMBO, CREATETYPE_MONOLITHIC_FLAT, KESTOR_INVAL},
      {"an encrypting back end", OBJLIB_BE_ENCFILE, CREATETYPE_MONOLITHIC_FLAT, KESTOR_INVAL},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ObjLibExtParams *made = nullptr;
    EXPECT_EQ(Kestor_CloneObjExtParams(chain, dest_.c_str(), c.createType, c.objType, 0, nullptr,
                                       0, &made),
              c.want);
    EXPECT_EQ(made != nullptr, c.want == KESTOR_SUCCESS);
    if (made != nullptr) {
      EXPECT_EQ(made->beType, OBJLIB_BE_FILE);
    }
    ObjLib_FreeExtParams(&made);
  }
  ObjLibExtParams *made = nullptr;
  EXPECT_EQ(Kestor_CloneObjExtParams(nullptr, dest_.c_str(), 3, -1, 0, nullptr, 0, &made),
            KESTOR_INVAL);
  EXPECT_EQ(Kestor_CloneObjExtParams(chain, nullptr, 3, -1, 0, nullptr, 0, &made), KESTOR_INVAL);
  DiskChainFreeInfo(chain);
}

TEST_F(KestorCloneTest, AZrfsTargetTriesTheObjectCloneFirstAndLeavesNothingWhenItCannotBeMade) {
  MakeSource(false);
  KestorHandle *source = Open("source.sprx");
  std::vector<std::string> before = Files();
  KestorCreateParam params;
  ASSERT_EQ(Kestor_MakeCloneCreateParams(source, 2, dest_.c_str(), 3, CREATETYPE_ZRFS, 4, nullptr,
                                         &params),
            KESTOR_SUCCESS);
  LogLines_Clear();
  EXPECT_NE(Kestor_Clone(source, &params, nullptr, nullptr, 0), KESTOR_SUCCESS);
  EXPECT_TRUE(LogLines_Mention("Failed to object clone on non-Quarl platform."));
  EXPECT_TRUE(LogLines_Mention("Failed to clone disk using Object Cloning"));
  EXPECT_EQ(Files(), before);
}

TEST_F(KestorCloneTest, AfterARawDeviceMapCopyTheDestinationTakesTheIdentityAndTheSidecars) {
  MakeSource(false);
  const std::string kKeys =
      "ddb.uuid = \"60 00 C2 91 22 33 44 55-66 77 88 99 aa bb cc dd\"\n"
      "ddb.fcd.uuid = \"f1\"\nddb.fcd.name = \"first\"\nddb.fcd.createTime = \"1700\"\n"
      "ddb.iofilters.dirty = \"1\"\n";
  WriteScratch("source.sprx", ReadScratch("source.sprx") + kKeys);
  KestorHandle *source = Open("source.sprx");
  ObjLibHandle object = 0;
  ASSERT_EQ(KestorSidecarOpenInt(source, "B", 4096, SIDECAR_CREATE, &object), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_SidecarClose(source, "B", object), KESTOR_SUCCESS);
  Close(source);
  WriteFlat("other.img", 'o', kSectors);
  DescriptorSpec spec;
  spec.extents = "RW " + std::to_string(kSectors) + " FLAT \"other.img\" 0\n";
  spec.ddb = "ddb.logicalSectorSize = \"512\"\n";
  WriteDescriptor("other.sprx", spec);

  EXPECT_EQ(Kestor_PostCloneRDM(Path("source.sprx").c_str(), Path("other.sprx").c_str(), nullptr,
                                nullptr),
            KESTOR_SUCCESS);
  for (const char *key : {"uuid", "fcd.uuid", "fcd.name", "fcd.createTime", "iofilters.dirty"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(StoredKey("other.sprx", key), StoredKey("source.sprx", key));
  }
  char *sidecar = KestorSidecarFileName(Path("other.sprx").c_str(), "B");
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/" + (strrchr(sidecar, '\\') + 1)));
  free(sidecar);
  EXPECT_NE(StoredKey("other.sprx", "sidecars"), "(absent)");

  LogLines_Clear();
  EXPECT_NE(Kestor_PostCloneRDM(Path("source.sprx").c_str(), Path("missing.sprx").c_str(),
                                nullptr, nullptr),
            KESTOR_SUCCESS);
  EXPECT_TRUE(LogLines_Mention("Kestor_PostCloneRDM: Failed to open"));
}

}  // namespace
