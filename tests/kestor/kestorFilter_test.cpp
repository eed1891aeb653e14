/* IO filters of open disks: which disks that list filters open, the filter context, and the
 * public attach and detach calls in a system without a filter library. */
#include <gtest/gtest.h>

#include <string>

#include "diskSupport.h"
#include "kestor/kestorFilter.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"
#include "support/logLines.h"

namespace {

class FilterTest : public OpenDiskTest {
 protected:
  void MakeDisk(const std::string &ddb) {
    WriteFlat("disk.img", 'a', 64);
    DescriptorSpec spec;
    spec.extents = "RW 64 FLAT \"disk.img\" 0\n";
    spec.ddb = ddb;
    WriteDescriptor("disk.sprx", spec);
  }
};

TEST_F(FilterTest, ADiskListingFiltersOpensForIOOnlyWhenTheySkipped) {
  struct Case {
    const char *what;
    std::string ddb;
    uint32_t flags;
    KestorError error;
    bool context;
  };
  const std::string two = "ddb.KMFilters = \"first,second\"\n";
  const Case kCases[] = {
      {"two filters, I/O", two, OPEN_LOCK, KESTOR_INVAL, false},
      {"two filters, read-only", two, OPEN_LOCK | OPEN_RDONLY, KESTOR_INVAL, false},
      {"two filters, skipped", two, OPEN_LOCK | OPEN_NO_FILTERS, KESTOR_SUCCESS, true},
      {"two filters, no I/O", two, OPEN_NOIO, KESTOR_SUCCESS, false},
      {"empty list", "ddb.KMFilters = \"\"\n", OPEN_LOCK, KESTOR_SUCCESS, true},
      {"no list", "", OPEN_LOCK, KESTOR_SUCCESS, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    LogLines_Clear();
    MakeDisk(c.ddb);
    KestorHandle *handle = nullptr;
    ASSERT_EQ(TryOpen("disk.sprx", c.flags, &handle), c.error);
    if (c.error != KESTOR_SUCCESS) {
      EXPECT_EQ(LogLines_Count("KESTOR-LIB_GRIB   : KestorGRIBFilterAttachOne: Filter name first "
                               "is invalid.\n"),
                1);
      EXPECT_FALSE(LogLines_Mention("second is invalid"));
      continue;
    }
    EXPECT_EQ(handle->filterContext != nullptr, c.context);
    EXPECT_FALSE(KestorGRIBIsActive(handle));
    Close(handle);
  }
}

TEST_F(FilterTest, DetachAllIsUnsupportedAndStillRemovesTheList) {
  MakeDisk("ddb.KMFilters = \"first\"\n");
  KestorHandle *handle = Open("disk.sprx", OPEN_LOCK | OPEN_NO_FILTERS);
  EXPECT_EQ(Kestor_GRIBFilterAttachAll(handle, nullptr), KESTOR_INVAL);
  EXPECT_EQ(Kestor_GRIBFilterDetachAll(handle, false), KESTOR_UNSUPPORTEDFEATURE);
  EXPECT_EQ(StoredKey("disk.sprx", "KMFilters"), "first");
  EXPECT_EQ(Kestor_GRIBFilterDetachAll(handle, true), KESTOR_UNSUPPORTEDFEATURE);
  EXPECT_TRUE(LogLines_Mention("GRIBlib_FilterDetachAll failed for some filter"));
  EXPECT_EQ(StoredKey("disk.sprx", "KMFilters"), "(absent)");
  /* Without a list, attaching all succeeds. */
  EXPECT_EQ(Kestor_GRIBFilterAttachAll(handle, nullptr), KESTOR_SUCCESS);
  /* Metadata changed: sidecars and the filter library start again. */
  EXPECT_EQ(KestorFilterAndSidecarExit(handle, nullptr, false), KESTOR_SUCCESS);
  EXPECT_NE(handle->sidecarContext, nullptr);
  Close(handle);

  handle = Open("disk.sprx", OPEN_NOIO);
  EXPECT_EQ(Kestor_GRIBFilterDetachAll(handle, true), KESTOR_INVAL);
  EXPECT_EQ(Kestor_GRIBFilterAttachAll(handle, nullptr), KESTOR_INVAL);
  EXPECT_EQ(Kestor_GRIBFilterDetachAll(nullptr, true), KESTOR_INVAL);
  Close(handle);
}

}  // namespace
