/* THIRDPARTY extents over the test image library: reads of each kind, the name and password
 * rules, the refusals, and the libraries' lifetimes while several images are open. */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "extentSupport.h"
#include "kestor/descriptor.h"
#include "kestor/descriptorInt.h"
#include "kestor/extentTables.h"
#include "kestor/kestorOpenFlags.h"
#include "keySafe/keySafe.h"
#include "misc/win32u.h"
#include "support/logLines.h"
#include "support/testImageLibrary.h"
#include "v2iutil/v2iutil.h"

namespace {

// The tests open THIRDPARTY image names through the extent interface and compare what comes back
// with what the test image library says it was asked. SetUp maps the vendor library names to one
// copied library file, and the tests steer it through its settings block: the password it wants,
// the backup it describes, the failures it is to give. OpenExtent and Read carry the usual path of
// open, asynchronous read and completion; one test goes through a descriptor and the disk library
// instead. The settings live in the library's memory, so they can be used only while some
// reference keeps it loaded, and tests about loading give up the fixture's reference first.
constexpr const char16_t *kLibraries[] = {u"sbimageapi.dll", u"V2iKestor.dll",
                                          u"acronis_api_vs.dll"};

// The tests compare the whole composed code, so a right sub-code under another module's number
// fails too.
KestorError ImageError(uint32_t sub) {
  return Kestor_ComposeError(KESTOR_THIRDPARTY, sub);
}

// Turns each char into one UTF-16 unit, which equals a real conversion for ASCII text only; keep
// the names and passwords used here to ASCII.
std::u16string Wide(const std::string &text) {
  return std::u16string(text.begin(), text.end());
}

/* A TIB backup: one point in time, disks 7 and 9, volumes of both interleaved. */
const KarvoDisk kDisks[] = {{7}, {9}};
// The last number of a TIB name is a rank among the volumes of one disk, not an index into this
// array. Disk index 1 is disk 9, whose volumes stand at positions 1, 2 and 4, so +0+1+2 means w2.
// Disk 7 has just v0 and v1, so its rank 2 does not exist.
const KarvoVolume kVolumes[] = {{7, u"v0"}, {9, u"w0"}, {9, u"w1"}, {7, u"v1"}, {9, u"w2"}};
// The counts 2 and 5 must follow the lengths of the two arrays, since the library gets bare
// pointers.
const KarvoPointInTime kPoint = {2, kDisks, 5, kVolumes};
// One point in time, so a name that starts with +1 is out of range.
const KarvoBackupInfo kBackup = {1, &kPoint};

/*
 * A fresh copy of the test image library per test, mapped to the three vendor names; the test
 * holds one reference, through which it reaches the library's settings.
 */
class ThirdPartyExtentTest : public OpenDiskTest {
 protected:
  void SetUp() override {
    OpenDiskTest::SetUp();
    LogLines_Attach();
    std::filesystem::copy_file(TEST_IMAGE_LIBRARY, Scratch() + "/images.so");
    std::string map;
    for (const char *name : {"sbimageapi.dll", "V2iKestor.dll", "acronis_api_vs.dll"}) {
      // The three names lead to the same file, so the settings reached through one name also
      // govern images opened through the others.
      map += std::string(name) + "=" + Scratch() + "/images.so\n";
    }
    // The map has to be in place before the load below, which looks the name up in it.
    ASSERT_TRUE(StandIn_WriteState("dlls.map", map));
    held_ = Win32U_LoadLibrary("V2iKestor.dll");
    ASSERT_NE(held_, nullptr);
    // The export is a variable that holds the address of the settings, hence the cast to a pointer
    // to a pointer and the one dereference.
    settings_ = *reinterpret_cast<TestImageLibrarySettings *const *>(
        GetProcAddress(held_, "TestImageLibrary_Settings"));
    settings_->tibInfo = &kBackup;
  }
  void TearDown() override {
    Release();
    OpenDiskTest::TearDown();
  }
  /* Drops the test's reference on the library. */
  void Release() {
    // Some tests release early and TearDown releases again, so a second call must do nothing; the
    // same check covers a SetUp that stopped before the load.
    if (held_ != nullptr) {
      FreeLibrary(held_);
    }
    held_ = nullptr;
    // The settings go away with the library, so the pointer is dropped together with the handle.
    settings_ = nullptr;
  }
  // Asking for the module handle takes no reference, so the question does not itself keep the
  // library loaded.
  static bool Loaded() { return GetModuleHandleW(u"acronis_api_vs.dll") != nullptr; }

  /* Opens the extent of `text` (the caller's own copy, which the open may change). */
  KestorError OpenExtent(std::string *text, ExtentHeader **extent, uint32_t flags = OPEN_RDONLY) {
    ExtentOpenParams params = {flags, 1, 0, 0, EXTENT_TYPE_THIRDPARTY};
    *extent = nullptr;
    // The open works on the string's own buffer, not on a copy, so the caller can look in `text`
    // afterwards for what was overwritten.
    return ThirdPartyExtentInterface.Open(&params, text->data(), WinScratch().c_str(),
                                          DESCRIPTOR_CALLER_AREA_SIZE, nullptr, extent);
  }
  // Takes the text by value, for tests that don't care what the open does to it.
  KestorError OpenExtent(std::string text, ExtentHeader **extent) {
    return OpenExtent(&text, extent);
  }
  /* Reads sectors [start, start + sectors) in two entries. */
  static KestorError Read(ExtentHeader *extent, int64_t start, int64_t sectors, std::string *data) {
    data->assign(static_cast<size_t>(sectors) * 512, '\0');
    // An odd count gives uneven entries: 7 sectors become 3 and 4, or 1536 and 2048 bytes, so a
    // read has to cross from one buffer entry to the next.
    int64_t first = sectors / 2;
    IOVec *range = IOVec_New(2);
    range->startSector = start;
    range->numSectors = sectors;
    range->numBytes = static_cast<uint64_t>(sectors) * 512;
    range->numEntries = 2;
    range->read = true;
    range->entries[0] = {data->data(), static_cast<uint64_t>(first) * 512};
    range->entries[1] = {data->data() + first * 512, static_cast<uint64_t>(sectors - first) * 512};
    // The result arrives through the completion, so the range and the data must stay alive until
    // Wait returns; the range is released only after that.
    WaitedCompletion done(range->numBytes);
    EXPECT_EQ(extent->interface->DoRWv(extent, nullptr, range, &done.record, 0), KESTOR_ASYNC);
    KestorError error = done.Wait();
    IOVec_Release(range);
    return error;
  }

  HMODULE held_ = nullptr;
  TestImageLibrarySettings *settings_ = nullptr;
};

// What follows the last dot decides: x.v2i.tibx is TIB and a.spf.bak is unsupported. For TIB the
// text after "tib" does not matter, which lets the +0+1+2 suffix through.
TEST(ThirdPartyImageKindTest, TheExtensionAfterTheLastDotChoosesTheKindCaseSensitively) {
  const std::pair<const char *, ThirdPartyImageKind> kCases[] = {
      {"a.spf", THIRDPARTY_KIND_SHADOWPROTECT},
      {"a.spi", THIRDPARTY_KIND_SHADOWPROTECT},
      {"a.v2i", THIRDPARTY_KIND_V2I},
      {"a.sv2i", THIRDPARTY_KIND_V2I},
      {"a.iv2i", THIRDPARTY_KIND_V2I},
      {"a.tib", THIRDPARTY_KIND_TIB},
      {"a.tib+0+1+2", THIRDPARTY_KIND_TIB},
      {"x.v2i.tibx", THIRDPARTY_KIND_TIB},
      {"a.SPF", THIRDPARTY_KIND_UNSUPPORTED},
      {"a.V2I", THIRDPARTY_KIND_UNSUPPORTED},
      {"noextension", THIRDPARTY_KIND_UNSUPPORTED},
      {"a.spf.bak", THIRDPARTY_KIND_UNSUPPORTED},
  };
  for (const auto &[name, kind] : kCases) {
    EXPECT_EQ(ThirdPartyImage_Kind(name), kind) << name;
  }
}

TEST_F(ThirdPartyExtentTest, EachKindReadsItsImageThroughItsLibrary) {
  struct Case {
    const char *kind;
    const char *text;
    const char *file;       /* the image's data */
    std::string openedName; /* as the library was given it */
    // V2I expects 12 of its 24 sectors and the others all 24, so the slot cannot simply report the
    // image's size.
    uint64_t sectorsInUse;
  };
  const std::string dir = WinScratch();
  const Case kCases[] = {
      {"ShadowProtect", "base.spf|inc.spi", "base.spf", dir + "\\base.spf|" + dir + "\\inc.spi",
       24},
      {"V2I", "sub\\..\\disk.v2i", "disk.v2i", dir + "\\disk.v2i", 12},
      {"TIB rank 2 of disk index 1", "backup.tib+0+1+2", "w2", dir + "|w2", 24},
  };
  WriteFlat("inc.spi", 'i', 4);
  WriteFlat("backup.tib", 'b', 1);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.kind);
    // The tag is the first letter of the data file: 'b' for base.spf, 'd' for disk.v2i and 'w' for
    // w2. A read served from inc.spi or backup.tib would therefore show the wrong content, or for
    // the TIB case run out of sectors.
    WriteFlat(c.file, c.file[0], 24);
    ExtentHeader *extent = nullptr;
    ASSERT_EQ(OpenExtent(c.text, &extent), KESTOR_SUCCESS);
    EXPECT_EQ(std::u16string(settings_->lastName), Wide(c.openedName));
    std::string data;
    ASSERT_EQ(Read(extent, 3, 7, &data), KESTOR_SUCCESS);
    EXPECT_EQ(data, Pattern(c.file[0], 3, 7));
    EXPECT_EQ(Read(extent, 20, 8, &data), ImageError(V2I_V2ILIB));  // past the image's end
    ExtentInfo *info = nullptr;
    ASSERT_EQ(extent->interface->GetInfo(extent, &info), KESTOR_SUCCESS);
    EXPECT_EQ(info->sectors, 24u);
    EXPECT_EQ(info->type, static_cast<uint32_t>(EXTENT_TYPE_THIRDPARTY));
    ExtentFreeInfo(info);
    ExtentSpaceUsed used = {};
    ASSERT_EQ(extent->interface->GetSpaceUsed(extent, &used), KESTOR_SUCCESS);
    EXPECT_EQ(used.bytes, c.sectorsInUse * 512);
    free(used.fileName);
    // The counter runs on through the loop, so the check is on its growth by one.
    uint32_t closes = settings_->closes;
    EXPECT_EQ(extent->interface->Close(extent), KESTOR_SUCCESS);
    EXPECT_EQ(settings_->closes, closes + 1);
  }
  // Of the three images only the TIB one fetches backup information, and it must give it back
  // once.
  EXPECT_EQ(settings_->infoFrees, 1u);
}

TEST_F(ThirdPartyExtentTest, ADiskWhoseDescriptorNamesAnImageOpensThroughTheRingsPassword) {
  WriteFlat("disk.v2i", 'd', 16);
  DescriptorSpec spec;
  spec.extents = "RDONLY 16 V2I \"disk.v2i\"\n";
  WriteDescriptor("image.sprx", spec);
  // Copies four units and no terminator; what follows them in the buffer is whatever the library
  // started with.
  Wide("pass").copy(settings_->password, 4);
  KeySafeUserRing *ring = nullptr;
  ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_SUCCESS);
  ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "pass", "AES-128"), KEYSAFE_SUCCESS);
  KestorHandle *handle = nullptr;
  KestorError opened = Kestor_OpenByPath(Path("image.sprx").c_str(), OPEN_RDONLY | OPEN_LOCK,
                                         reinterpret_cast<uintptr_t>(ring), &handle);
  // The ring goes before the first read, so the open disk must manage without it. It is also freed
  // before the assertion, which could leave the test.
  KeySafeUserRing_Destroy(ring);
  ASSERT_EQ(opened, KESTOR_SUCCESS) << ::testing::PrintToString(LogLines_All());
  std::string data(4 * 512, '\0');
  EXPECT_EQ(Kestor_ReadSectors(handle, 5, 4, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(data, Pattern('d', 5, 4));
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  // The search is for the bare letters "pass", so a log message that contains the word "password"
  // fails here as well.
  for (const std::string &line : LogLines_All()) {
    EXPECT_EQ(line.find("pass"), std::string::npos) << line;
  }
}

TEST_F(ThirdPartyExtentTest, APasswordIsZeroedInTheTextAndReachesTheLibraryInUtf16Only) {
  WriteFlat("disk.v2i", 'd', 8);
  Wide("s3cret").copy(settings_->password, 6);
  // The text is the quoted name, a newline, then the password up to the end.
  std::string text = "\"" + Path("disk.v2i") + "\"\ns3cret";
  const size_t nameLength = text.find('\n');
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(OpenExtent(&text, &extent), KESTOR_SUCCESS);
  EXPECT_EQ(std::u16string(settings_->lastName), Wide(Path("disk.v2i")));
  EXPECT_EQ(std::u16string(settings_->lastPassword), u"s3cret");
  // The six password bytes are overwritten in place and the length stays the same.
  EXPECT_EQ(text.substr(nameLength + 1), std::string(6, '\0'));
  EXPECT_EQ(extent->interface->Close(extent), KESTOR_SUCCESS);

  text = "disk.v2i\nwrong";
  EXPECT_EQ(OpenExtent(&text, &extent), ImageError(V2I_V2ILIB));
  // "disk.v2i" and the newline take 9 bytes, so the password starts at 9. It is zeroed after a
  // refused open too.
  EXPECT_EQ(text.substr(9), std::string(5, '\0'));
  for (const std::string &line : LogLines_All()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
  }
}

TEST_F(ThirdPartyExtentTest, NamesTheBridgesCannotServeAreRefusedWithTheirCodes) {
  WriteFlat("a.SPF", 'a', 4);
  WriteFlat("backup.tib", 'b', 1);
  // The file w2 exists, so backup.tib+0+0+2 is refused because disk 7 has no rank 2, not because a
  // file is missing.
  WriteFlat("w2", 'w', 4);
  // In turn the TIB names lack a third number, ask for point in time 1 of 1, disk 2 of 2 and rank
  // 2 of two volumes, and hold a letter for a number. The last case has a password that is not
  // valid UTF-8, which gets its own code.
  const std::pair<const char *, uint32_t> kCases[] = {
      {"a.SPF", V2I_NOT_IMPLEMENTED},        {"noextension", V2I_NOT_IMPLEMENTED},
      {"missing.v2i", V2I_V2ILIB},           {"backup.tib+0+1", V2I_V2ILIB},
      {"backup.tib+1+0+0", V2I_V2ILIB},      {"backup.tib+0+2+0", V2I_V2ILIB},
      {"backup.tib+0+0+2", V2I_V2ILIB},      {"backup.tib+0+x+2", V2I_V2ILIB},
      {"\"disk.v2i\n\xff\xfe", V2I_CHARSET},
  };
  for (const auto &[text, sub] : kCases) {
    SCOPED_TRACE(text);
    ExtentHeader *extent = nullptr;
    EXPECT_EQ(OpenExtent(text, &extent), ImageError(sub));
    EXPECT_EQ(extent, nullptr);
  }
  for (const char *line :
       {"KESTOR-THIRDPARTY: Failed to get handle numbers from sprx.rdonly file.\n",
        "KESTOR-THIRDPARTY: PIT index is out of range.\n",
        "KESTOR-THIRDPARTY: Disk index is out of range.\n"}) {
    EXPECT_TRUE(LogLines_Mention(line)) << line;
  }
  EXPECT_TRUE(LogLines_Mention("Failed to find the requested partition in .TIB image"));
  // The refusals leave the library's count of opened images at zero.
  EXPECT_EQ(settings_->opens, 0u);
}

TEST_F(ThirdPartyExtentTest, AWritableOpenIsRefusedBeforeAnyLibraryIsLoaded) {
  WriteFlat("disk.v2i", 'd', 8);
  ASSERT_TRUE(StandIn_RemoveState("dlls.map"));
  // Without the map and without this reference neither a new load nor an already loaded copy can
  // serve the name.
  Release();
  ExtentHeader *extent = nullptr;
  std::string text = "disk.v2i\npw";
  // With flags 0 the answer is the write refusal although no library could load, which shows that
  // the check for writing comes first. The same name opened read-only then reports the failed
  // load.
  EXPECT_EQ(OpenExtent(&text, &extent, 0), ImageError(V2I_NO_WRITE));
  EXPECT_EQ(OpenExtent("disk.v2i", &extent), ImageError(V2I_DLL_LOAD_FAILED));
  EXPECT_EQ(OpenExtent("backup.tib+0+0+0", &extent), ImageError(V2I_DLL_LOAD_FAILED));
  EXPECT_TRUE(LogLines_Mention("KESTOR-THIRDPARTY: Failed to load TIB image library.\n"));
}

TEST_F(ThirdPartyExtentTest, AV2iReadTheLibraryAsksToReopenIsTriedOnceMore) {
  WriteFlat("disk.v2i", 'd', 8);
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(OpenExtent("disk.v2i\npw", &extent), KESTOR_SUCCESS);
  std::string data;
  settings_->reopenFailures = 1;
  EXPECT_EQ(Read(extent, 0, 2, &data), KESTOR_SUCCESS);
  EXPECT_EQ(data, Pattern('d', 0, 2));
  // The reopen has to present the same password again, so the extent must keep it beyond the open.
  EXPECT_EQ(std::u16string(settings_->lastPassword), u"pw");
  EXPECT_TRUE(LogLines_Mention("Reopening file: " + Path("disk.v2i")));
  // Two failures outlast the single retry, so the library's error reaches the reader; the extent
  // can still be closed.
  settings_->reopenFailures = 2;
  EXPECT_EQ(Read(extent, 0, 2, &data), ImageError(V2I_V2ILIB));
  EXPECT_TRUE(LogLines_Mention("V2IKestor failed to re-read from"));
  EXPECT_EQ(extent->interface->Close(extent), KESTOR_SUCCESS);
  EXPECT_TRUE(LogLines_Mention("Closing V2I image"));
}

TEST_F(ThirdPartyExtentTest, TwoTibImagesKeepTheLibraryUntilTheLastCloseInEitherOrder) {
  WriteFlat("backup.tib", 'b', 1);
  WriteFlat("v0", 'v', 8);
  WriteFlat("w0", 'w', 8);
  // The fixture's reference would keep the library loaded and make the final check fail.
  Release();
  for (bool firstClosesFirst : {true, false}) {
    SCOPED_TRACE(firstClosesFirst ? "first closes first" : "second closes first");
    // Each load starts from the library's defaults: the backup is set, then the test's
    // reference goes once the images hold theirs.
    HMODULE held = Win32U_LoadLibrary("acronis_api_vs.dll");
    ASSERT_NE(held, nullptr);
    (*reinterpret_cast<TestImageLibrarySettings *const *>(
         GetProcAddress(held, "TestImageLibrary_Settings")))
        ->tibInfo = &kBackup;
    ExtentHeader *images[2] = {};
    ASSERT_EQ(OpenExtent("backup.tib+0+0+0", &images[0]), KESTOR_SUCCESS);
    ASSERT_EQ(OpenExtent("backup.tib+0+1+0", &images[1]), KESTOR_SUCCESS);
    // From here on only the two open images hold the library.
    FreeLibrary(held);
    ExtentHeader *closed = images[firstClosesFirst ? 0 : 1];
    ExtentHeader *kept = images[firstClosesFirst ? 1 : 0];
    EXPECT_EQ(closed->interface->Close(closed), KESTOR_SUCCESS);
    EXPECT_TRUE(Loaded());
    std::string data;
    EXPECT_EQ(Read(kept, 1, 4, &data), KESTOR_SUCCESS);
    // The first image is v0 and the second w0, so the one that stays open shows 'w' when the first
    // was closed and 'v' otherwise.
    EXPECT_EQ(data, Pattern(firstClosesFirst ? 'w' : 'v', 1, 4));
    EXPECT_EQ(kept->interface->Close(kept), KESTOR_SUCCESS);
    // The last close must unload it, which also gives the second pass a library with fresh
    // defaults.
    EXPECT_FALSE(Loaded());
  }
}

}  // namespace
