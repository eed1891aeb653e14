/* The host's clone of a disk by path: the clone's content and type, its progress lines, and the
 * failures that end with status 1. */
#include "host/cloneDisk.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kestor/createType.h"
#include "kestor/diskSupport.h"
#include "kestor/kestorCreate.h"

namespace {

constexpr uint64_t kSectors = 4096;

class CloneDiskTest : public DiskTest {
 protected:
  /* source.sprx, a "monolithicFlat" disk full of a pattern, made by the library. */
  void MakeSource() {
    std::string path = Path("source.sprx");
    KestorCreateParam param = {};
    param.adapterType = 3;
    param.createType = CREATETYPE_MONOLITHIC_FLAT;
    param.descriptorPath = path.c_str();
    param.capacity = kSectors;
    param.allocation = 1;
    ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
    KestorHandle *handle = nullptr;
    ASSERT_EQ(Kestor_OpenByPath(path.c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS);
    ASSERT_EQ(Kestor_WriteSectors(handle, 0, kSectors, data_.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    ASSERT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  }
  /* Runs the clone with stdout in a file; the status and what was printed. */
  int Run(const std::string &dest, const std::string &type, const std::string &adapter,
          std::string *output) {
    fflush(stdout);
    std::string log = Scratch() + "/stdout.txt";
    FILE *saved = fdopen(dup(fileno(stdout)), "w");
    EXPECT_NE(freopen(log.c_str(), "w", stdout), nullptr);
    int status =
        QelKestorHost::CloneDisk(Scratch() + "/source.sprx", Scratch() + "/" + dest, type, adapter);
    fflush(stdout);
    dup2(fileno(saved), fileno(stdout));
    fclose(saved);
    *output = ReadScratch("stdout.txt");
    return status;
  }
  std::string ReadDisk(const std::string &name, std::string *type) {
    KestorHandle *handle = nullptr;
    KestorInfo *info = nullptr;
    std::string data(kSectors * 512, '?');
    EXPECT_EQ(Kestor_OpenByPathAndInfo(Path(name).c_str(), OPEN_LOCK, 0, &handle, &info),
              KESTOR_SUCCESS);
    if (handle != nullptr) {
      char *name = Kestor_CreateTypeName(static_cast<int32_t>(info->createType));
      *type = name;
      free(name);
      EXPECT_EQ(Kestor_ReadSectors(handle, 0, kSectors, data.data(), nullptr, nullptr),
                KESTOR_SUCCESS);
      Kestor_FreeInfo(info);
      EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    }
    return data;
  }
  std::string data_ = Pattern('p', 0, kSectors);
};

TEST_F(CloneDiskTest, TheCloneHoldsTheSourceInTheTypeAsked) {
  MakeSource();
  struct Case {
    const char *dest;
    const char *type;
    const char *adapter;
    const char *storedAdapter;
  };
  const Case kCases[] = {
      {"flat.sprx", "monolithicFlat", "", "lsilogic"},
      /* The source's data base comes over whole, its adapter included. */
      {"split.sprx", "twoGbMaxExtentFlat", "ide", "lsilogic"},
      {"stream.sprx", "streamOptimized", "", "lsilogic"},
      {"sparse.sprx", "monolithicSparse", "", "lsilogic"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.dest);
    std::string output;
    ASSERT_EQ(Run(c.dest, c.type, c.adapter, &output), 0) << output;
    EXPECT_NE(output.find("(100%)"), std::string::npos) << output;
    EXPECT_NE(output.find(std::string("cloned to ")), std::string::npos) << output;
    std::string type;
    EXPECT_EQ(ReadDisk(c.dest, &type), data_);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(StoredKey(c.dest, "adapterType"), c.storedAdapter);
  }
}

TEST_F(CloneDiskTest, FailuresEndWithStatusOne) {
  MakeSource();
  struct Case {
    const char *what;
    const char *dest;
    const char *type;
    const char *adapter;
    const char *line;
  };
  const Case kCases[] = {
      {"an unknown type", "a.sprx", "noSuchType", "", "FAILED: unknown create type"},
      {"an unknown adapter", "a.sprx", "monolithicFlat", "scsi9", "FAILED: unknown create type"},
      {"a type without a layout here", "a.sprx", "vhdx", "", "FAILED: cloning"},
      {"the source itself", "source.sprx", "monolithicFlat", "", "FAILED: cloning"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    std::string output;
    EXPECT_EQ(Run(c.dest, c.type, c.adapter, &output), 1);
    EXPECT_NE(output.find(c.line), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(Scratch() + "/a.sprx"));
  }
  std::string type;
  EXPECT_EQ(ReadDisk("source.sprx", &type), data_);
}

}  // namespace
