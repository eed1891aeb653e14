#include "kestor/kestorMisc.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kestor/createType.h"
#include "objlib/objLib.h"

namespace {

TEST(KestorMisc, SectorSizesMustBePowersOfTwoThatTheSizeFills) {
  struct Case {
    uint64_t size;
    uint32_t logical;
    uint32_t physical;
    bool valid;
  };
  const Case kCases[] = {
      {8 * 4096, 512, 4096, true},
      {4096, 4096, 4096, true},
      {512, 512, 512, true},
      {8 * 4096, 512, 1536, false},  // a ratio of 3
      {4096, 256, 4096, false},      // logical below 512
      {4096, 768, 1536, false},      // logical not a power of two
      {0, 512, 512, false},
      {4096 + 512, 512, 4096, false},  // not a multiple of physical
      {uint64_t(1) << 40, 512, 512u << 16, false},  // a ratio of 65,536
      {uint64_t(1) << 40, 512, 512u << 15, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.logical << "/" << c.physical);
    EXPECT_EQ(c.valid, Kestor_ValidateSectorSizes(c.size, c.logical, c.physical));
  }
}

TEST(KestorMisc, AdapterTypesAndProvisioningMapByTheirTables) {
  EXPECT_EQ(1u, KestorAdapterTypeFromName("ide"));
  EXPECT_EQ(2u, KestorAdapterTypeFromName("buslogic"));
  EXPECT_EQ(3u, KestorAdapterTypeFromName("lsilogic"));
  EXPECT_EQ(4u, KestorAdapterTypeFromName("legacyQuarl"));
  EXPECT_EQ(0u, KestorAdapterTypeFromName("scsi"));
  EXPECT_EQ(0u, KestorAdapterTypeFromName(nullptr));
  for (uint32_t type = 1; type <= 4; type++) {
    char *name = KestorAdapterTypeName(type);
    EXPECT_EQ(type, KestorAdapterTypeFromName(name));
    free(name);
  }
  const int32_t kProvisioning[] = {-1, 0, 1, 2, 3};
  const uint32_t kAlloc[] = {0, 4, 3, 1, 1};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(kAlloc[i], KestorProvisioningToAllocType(kProvisioning[i]));
  }
}

TEST(KestorMisc, CreateTypesFitTheirBackEnds) {
  KestorCreateTypeTableInit();
  ASSERT_TRUE(ObjLib_Init()); /* the back ends register there */
  struct Case {
    int32_t type;
    int32_t backEnd;
    bool supported;
  };
  const Case kCases[] = {
      {CREATETYPE_DROVA_SPARSE, OBJLIB_BE_DROVA, true},
      {CREATETYPE_DROVA_SPARSE, OBJLIB_BE_FILE, false},
      {CREATETYPE_DROVA_SPARSE, OBJLIB_BE_NIMBO, false},
      {CREATETYPE_ZRFS, OBJLIB_BE_OSTRA, true},
      {CREATETYPE_ZRFS_SPARSE, OBJLIB_BE_OSTRA, false},
      {CREATETYPE_ZRFS, OBJLIB_BE_PMEM, true},
      {CREATETYPE_MONOLITHIC_FLAT, OBJLIB_BE_FILE, true},
      {CREATETYPE_MONOLITHIC_FLAT, OBJLIB_BE_NIMBO, false},
      {CREATETYPE_ZRFS_SPARSE, OBJLIB_BE_NIMBO, true},
      {CREATETYPE_ZRFS_RAW, OBJLIB_BE_NIMBO, false},   /* a device */
      {CREATETYPE_ZRFS_LEGACY, OBJLIB_BE_NIMBO, false}, /* legacy */
      {CREATETYPE_SE_SPARSE, OBJLIB_BE_NIMBO, true},
      {CREATETYPE_SE_SPARSE, OBJLIB_BE_DROVA, false},
      {0, OBJLIB_BE_FILE, false},
      {29, OBJLIB_BE_FILE, false},
      {CREATETYPE_CUSTOM, 0, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.type << " on " << c.backEnd);
    EXPECT_EQ(Kestor_IsCreateTypeSupported(c.type, c.backEnd), c.supported);
  }
  ObjLib_Exit();
}

}  // namespace
