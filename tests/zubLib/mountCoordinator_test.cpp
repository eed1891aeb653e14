/*
 * The mount coordinator against the simulated server, the automatic unmounter of leftover
 * directories, and the "unmount.dat" file between them.
 */
#include "zubLib/mountCoordinator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/snapshotManager.h"
#include "mountTestSupport.h"

namespace {

using Tandrel::Ref;
using ZubLib::Mount::Coordinator;
using ZubLib::Mount::UnmountInfo;

namespace fs = std::filesystem;

/* The text of what the call throws, or "<none>". */
template <typename Call>
std::string Thrown(Call call) {
  try {
    call();
  } catch (const Tandrel::Exception &e) {
    return e.what();
  }
  return "<none>";
}

// Joins the four fields with bars so that one string comparison covers them all and a failure
// shows the whole record. An empty mode stays visible as a trailing bar, as in
// "diskhandle|uuid:U|any:|".
std::string Lines(const UnmountInfo &info) {
  return info.detachType + "|" + info.vmSpec + "|" + info.snapshotId + "|" + info.modeName;
}

// The exact bytes expected after a mount of the machine itself: without a snapshot the third line
// is "any:". With one, as in kSnapshotLines, it is "ssid:" and the snapshot's id.
const std::string kVmLines = std::string("diskhandle\r\nuuid:") + kVmUuid + "\r\nany:\r\nnbd\r\n";
const std::string kSnapshotLines =
    std::string("diskhandle\r\nuuid:") + kVmUuid + "\r\nssid:snapshot-21\r\nnbd\r\n";

/* ---- The unmount file --------------------------------------------------------------------- */

class UnmountFileTest : public StateDirTest {
 protected:
  std::string Win(const std::string &name) const { return WinScratch() + "\\" + name; }
};

// Checks the bytes as well as the values read back, since a writer and a reader that shared the
// same mistake would still agree with each other. In the last case the empty mode is written as an
// empty fourth line, so it comes back as "" and not as the default "san".
TEST_F(UnmountFileTest, FourCrLfLinesWrittenAndReadBack) {
  struct Case {
    UnmountInfo info;
    const char *bytes;
  };
  const Case kCases[] = {
      {{"diskhandle", "uuid:42a1", "any:", "nbd"}, "diskhandle\r\nuuid:42a1\r\nany:\r\nnbd\r\n"},
      {{"diskhandle", "uuid:42a1", "ssid:snapshot-7", "hotadd"},
       "diskhandle\r\nuuid:42a1\r\nssid:snapshot-7\r\nhotadd\r\n"},
      {{"diskhandle", "uuid:", "any:", ""}, "diskhandle\r\nuuid:\r\nany:\r\n\r\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.bytes);
    // Removes the previous case's file, so each case writes into a directory without one.
    // Replacing an existing file has its own test below.
    fs::remove(Scratch() + "/unmount.dat");
    ZubLib::Mount::WriteUnmountInfo(WinScratch(), c.info);
    EXPECT_EQ(ReadScratch("unmount.dat"), c.bytes);
    UnmountInfo read;
    ZubLib::Mount::ReadUnmountInfo(WinScratch(), read);
    EXPECT_EQ(Lines(read), Lines(c.info));
  }
}

TEST_F(UnmountFileTest, ReadTakesSanWithoutAFourthLineAndNeedsThree) {
  struct Case {
    const char *name;
    std::string bytes;
    const char *lines;  // nullptr: "Could not read unmount information"
  };
  // What counts is whether a line is there, not whether it holds text. Two lines followed by a
  // blank one make three, so the snapshot id is read as "" and the mode defaults to "san"; the
  // same two lines without the blank are an error. Ctrl-Z ends the text even when more follows:
  // that case has five lines in bytes but only two that count, which is too few.
  const Case kCases[] = {
      {"four lines", "diskhandle\r\nuuid:U\r\nany:\r\nhotadd\r\n", "diskhandle|uuid:U|any:|hotadd"},
      {"three lines", "diskhandle\r\nuuid:U\r\nssid:s-1\r\n", "diskhandle|uuid:U|ssid:s-1|san"},
      {"three without a line end", "diskhandle\r\nuuid:U\r\nany:", "diskhandle|uuid:U|any:|san"},
      {"line feeds only", "diskhandle\nuuid:U\nany:\nnbd\n", "diskhandle|uuid:U|any:|nbd"},
      {"an empty fourth line", "diskhandle\r\nuuid:U\r\nany:\r\n\r\n", "diskhandle|uuid:U|any:|"},
      {"more lines than four", "a\r\nb\r\nc\r\nd\r\ne\r\n", "a|b|c|d"},
      {"two lines", "diskhandle\r\nuuid:U\r\n", nullptr},
      {"two lines and a blank", "diskhandle\r\nuuid:U\r\n\r\n", "diskhandle|uuid:U||san"},
      {"empty", "", nullptr},
      {"Ctrl-Z ends the text", std::string("diskhandle\r\nuuid:U\r\n") + '\x1a' + "any:\r\nnbd\r\n",
       nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteScratch("unmount.dat", c.bytes);
    UnmountInfo info;
    std::string error = Thrown([&] { ZubLib::Mount::ReadUnmountInfo(WinScratch(), info); });
    if (c.lines == nullptr) {
      EXPECT_EQ(error, "Could not read unmount information");
    } else {
      EXPECT_EQ(error, "<none>");
      EXPECT_EQ(Lines(info), c.lines);
    }
  }
  // A missing file gives the same error as one that is too short, so callers cannot tell the two
  // apart by the message.
  fs::remove(Scratch() + "/unmount.dat");
  UnmountInfo info;
  EXPECT_EQ(Thrown([&] { ZubLib::Mount::ReadUnmountInfo(WinScratch(), info); }),
            "Could not read unmount information");
}

TEST_F(UnmountFileTest, ValuesThatWouldSplitALineAreRefused) {
  // The first value shows the harm: written as it stands it would give the lines "diskhandle",
  // "uuid:a", "hotadd", "any:", "nbd", and a reader would take "hotadd" for the snapshot id and
  // "any:" for the mode. The last value needs its explicit length of 8, because the plain
  // constructor would stop at the zero byte and pass the harmless "uuid:a".
  const std::string kValues[] = {"uuid:a\r\nhotadd", "uuid:a\nb", "uuid:a\rb",
                                 std::string("uuid:a\x1a", 7), std::string("uuid:a\0b", 8)};
  for (const std::string &value : kValues) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Thrown([&] {
                ZubLib::Mount::WriteUnmountInfo(WinScratch(), {"diskhandle", value, "any:", "nbd"});
              }),
              "Could not write unmount information");
    // The refusal must leave no file behind, not even one with the lines before the bad value.
    EXPECT_FALSE(fs::exists(Scratch() + "/unmount.dat"));
  }
}

TEST_F(UnmountFileTest, AnExistingFileIsReplacedByAMoveNeverRewrittenInPlace) {
  ZubLib::Mount::WriteUnmountInfo(WinScratch(), {"diskhandle", "uuid:A", "any:", "nbd"});
  // A second name of the first file shows whether that file was rewritten.
  fs::create_hard_link(Scratch() + "/unmount.dat", Scratch() + "/first");
  // A leftover under the temporary name must not block the next write. It is overwritten and then
  // moved away, which is why the name is gone at the end.
  WriteScratch("1-unmount.dat", "left by an interrupted write");
  ZubLib::Mount::WriteUnmountInfo(WinScratch(), {"diskhandle", "uuid:A", "ssid:s-2", "nbd"});
  EXPECT_EQ(ReadScratch("unmount.dat"), "diskhandle\r\nuuid:A\r\nssid:s-2\r\nnbd\r\n");
  // Rewriting in place would have changed the bytes under both names. A move only gives
  // "unmount.dat" a new file, so the old one lives on unchanged under "first", and an interruption
  // cannot leave a half-written record.
  EXPECT_EQ(ReadScratch("first"), "diskhandle\r\nuuid:A\r\nany:\r\nnbd\r\n");
  EXPECT_FALSE(fs::exists(Scratch() + "/1-unmount.dat"));
}

// The writer does not create the directory; whoever calls it must have made it already.
TEST_F(UnmountFileTest, WritingIntoAMissingDirectoryFails) {
  EXPECT_EQ(
      Thrown([&] {
        ZubLib::Mount::WriteUnmountInfo(Win("missing"), {"diskhandle", "uuid:A", "any:", "nbd"});
      }),
      "Could not write unmount information");
}

/* ---- The coordinator ---------------------------------------------------------------------- */

class CoordinatorTest : public AttachedServerTest {
 protected:
  // The base comes first because Make passes on session_ and access_, which belong to the base
  // fixture.
  void SetUp() override {
    AttachedServerTest::SetUp();
    coordinator_ = Make(false, false);
  }

  Ref<Coordinator> Make(bool createSnapshot, bool exportAndRelease,
                        const Ref<Oskan::MoRef> &vm = nullptr) {
    // A null vm stands for the fixture's own machine. Tests pass another reference only to see it
    // refused.
    return ZubLib::Mount::CreateCoordinator(session_, access_, vm ? vm : VmRef(), createSnapshot,
                                            exportAndRelease, false);
  }

  /* Mounts the machine's first disk read-only into the directory; the snapshot given or none. */
  void Mount(const std::string &dir, Ref<Oskan::MoRef> snapshot = nullptr) {
    // The coordinator takes the snapshot by reference and may fill it in, so it is kept in a
    // member that tests can inspect and hand to Unmount later. The final false keeps the
    // coordinator from looking for a backup snapshot; with true and a null reference it finds or
    // creates one, as the backup snapshot test shows.
    snapshot_ = std::move(snapshot);
    coordinator_->Mount("[ds1] gamma/gamma.sprx", dir, snapshot_, true, false);
  }

  // Asks the server rather than the coordinator, so the tests see what really exists. The empty
  // name filter lets every name through.
  std::vector<std::string> SnapshotNames() {
    Oskan::DataArray<Oskan::MoRef> refs;
    std::vector<std::string> names;
    HeskSdkClient::Snapshot::CreateManager(session_)->Find(
        VmStub(), HeskSdkClient::Snapshot::CreateNameFilter(""), refs, &names);
    return names;
  }

  Ref<Coordinator> coordinator_;
  Ref<Oskan::MoRef> snapshot_;
};

TEST_F(CoordinatorTest, MountDropsATrailingSeparatorAndRecordsWhatToUndo) {
  struct Case {
    const char *given;
    const char *used;
  };
  // Both kinds of slash are dropped from the end, and the shortened path is the one that reaches
  // the directory, the credentials and the log.
  const Case kCases[] = {
      {"a\\nbd\\", "a\\nbd"},
      {"b\\nbd/", "b\\nbd"},
      {"c\\nbd", "c\\nbd"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.given);
    credentials_->calls.clear();
    // A fresh coordinator for each case, so that no case mounts on one that already has a
    // directory.
    coordinator_ = Make(false, false);
    Mount(WinScratch() + "\\" + c.given);
    std::string used = Win(c.used);
    EXPECT_TRUE(fs::is_directory(Host(c.used)));
    EXPECT_EQ(Read(std::string(c.used) + "/unmount.dat"), kVmLines);
    EXPECT_FALSE(snapshot_);
    EXPECT_EQ(credentials_->calls,
              std::vector<std::string>{"prepare [ds1] gamma/gamma.sprx " + used + " ro"});
    EXPECT_TRUE(Logged("transport", "16|Creating mount directory " + used + "."));
    EXPECT_TRUE(Logged("transport",
                       "16|Successfully mounted Virtual Machine :vm-201on mount point " + used));
  }
  // Asks the coordinator of the last case, which is still mounted; the backup information is there
  // only between a successful mount and its unmount.
  Ref<HeskSdkClient::Snapshot::BackupInfo> info;
  coordinator_->GetBackupInfo(info);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vm->GetMoRef()->GetId(), "vm-201");
  EXPECT_FALSE(info->snapshot);

  credentials_->calls.clear();
  std::string token;
  coordinator_->GetDiskToken("[ds1] gamma/data.sprx", token, false);
  EXPECT_EQ(token, "token:[ds1] gamma/data.sprx");
  EXPECT_TRUE(coordinator_->IsMounted("[ds1] gamma/gamma.sprx"));
  // Both questions are answered by the credentials, not by the coordinator itself. The false given
  // to GetDiskToken arrives as "rw", just as the true given to Mount arrived as "ro".
  EXPECT_EQ(credentials_->calls, (std::vector<std::string>{"token [ds1] gamma/data.sprx rw",
                                                           "prepared? [ds1] gamma/gamma.sprx"}));
}

TEST_F(CoordinatorTest, MountOfASnapshotRecordsItsId) {
  Mount(Win("mnt\\nbd"), SnapshotRef());
  EXPECT_EQ(Read("mnt/nbd/unmount.dat"), kSnapshotLines);
  ASSERT_TRUE(snapshot_);
  EXPECT_EQ(snapshot_->GetId(), "snapshot-21");
  EXPECT_TRUE(Logged("transport",
                     "16|Successfully mounted snapshot ssid:snapshot-21 on mount "
                     "point " +
                         Win("mnt\\nbd")));
  Ref<HeskSdkClient::Snapshot::BackupInfo> info;
  coordinator_->GetBackupInfo(info);
  // An assertion and not an expectation, because the next line dereferences both.
  ASSERT_TRUE(info && info->snapshot);
  EXPECT_EQ(info->snapshot->GetMoRef()->GetId(), "snapshot-21");
  // The snapshot's own disks: its delta leads to the base file.
  std::string token;
  coordinator_->GetDiskToken("[ds1] gamma/data-000002.sprx", token, true);
  EXPECT_EQ(token, "");
}

TEST_F(CoordinatorTest, MountAgainOnItsDirectoryRewritesTheFileByAMove) {
  Mount(Win("mnt\\nbd"));
  fs::create_hard_link(Host("mnt/nbd/unmount.dat"), Host("first"));
  // The directory exists by now, yet the mount is accepted because it is this coordinator's own.
  // The trailing separator is dropped before the comparison, otherwise the path would look like a
  // different, existing directory.
  Mount(Win("mnt\\nbd\\"), SnapshotRef());
  EXPECT_EQ(Read("mnt/nbd/unmount.dat"), kSnapshotLines);
  EXPECT_EQ(Read("first"), kVmLines);
  EXPECT_FALSE(fs::exists(Host("mnt/nbd/1-unmount.dat")));
  // The second mount prepares the credentials again instead of relying on the first preparation.
  EXPECT_EQ(credentials_->calls.size(), 2u);
}

TEST_F(CoordinatorTest, MountRefusesADirectoryThatExistsAlready) {
  fs::create_directories(Host("taken"));
  // The message names the path without its separator, so the path is shortened before the check
  // for existence.
  EXPECT_EQ(Thrown([&] { Mount(Win("taken\\")); }),
            "Mount point \"" + Win("taken") + "\" already exists.");
  Mount(Win("mnt\\nbd"));
  // Once mounted, another existing directory is still refused.
  EXPECT_EQ(Thrown([&] { Mount(Win("taken")); }),
            "Mount point \"" + Win("taken") + "\" already exists.");
  // A refused mount must not put an unmount file into a directory it did not make, or a later
  // clean-up would delete somebody else's directory.
  EXPECT_TRUE(fs::is_empty(Host("taken")));
  EXPECT_EQ(credentials_->calls.size(), 1u);
}

TEST_F(CoordinatorTest, AParentThatCannotBeMadeIsADirectoryProblem) {
  // A plain file where a parent directory is needed. The error names the parent that could not be
  // made, "file\sub", not the mount directory below it.
  std::ofstream(Host("file")) << "x";
  EXPECT_EQ(Thrown([&] { Mount(Win("file\\sub\\nbd")); }),
            Win("file\\sub") + ": directory problem.");
  EXPECT_TRUE(credentials_->calls.empty());
}

TEST_F(CoordinatorTest, FailuresAfterTheFileIsWrittenLeaveItForTheUnmount) {
  struct Case {
    const char *name;
    const char *snapshot;
    const char *prepareFailure;
    const char *cancel;
    const char *error;
    const char *third;
    bool prepared;
  };
  // The cases follow the order of a mount: the file is written first, then the snapshot is looked
  // up, and the credentials are prepared last. Only the third case gets as far as the credentials,
  // hence its single call. The third line is taken from the request, so it names "snapshot-99"
  // although the server does not know it.
  const Case kCases[] = {
      {"a snapshot the server does not know", "snapshot-99", "", nullptr,
       "Specified snapshot does not exist.", "ssid:snapshot-99", false},
      {"a cancellation", nullptr, "", "Operation canceled by user.", "Operation canceled by user.",
       "any:", false},
      {"credentials that refuse", nullptr, "no access", nullptr, "no access", "any:", true},
  };
  int n = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    credentials_->calls.clear();
    credentials_->prepareFailure = c.prepareFailure;
    coordinator_ = Make(false, false);
    if (c.cancel != nullptr) {
      // Cancelling is enabled only around this one mount and turned off right after it, so that
      // the unmount below and the next case are not cancelled too.
      HeskSdkClient::SetCancelEnabled(true);
      HeskSdkClient::RequestCancel(c.cancel);
    }
    std::string dir = "m" + std::to_string(n++);
    std::string error =
        Thrown([&] { Mount(Win(dir), c.snapshot != nullptr ? SnapshotRef(c.snapshot) : nullptr); });
    HeskSdkClient::SetCancelEnabled(false);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(Read(dir + "/unmount.dat"),
              std::string("diskhandle\r\nuuid:") + kVmUuid + "\r\n" + c.third + "\r\nnbd\r\n");
    EXPECT_EQ(credentials_->calls.size(), c.prepared ? 1u : 0u);
    // A failed mount leaves no backup information, even when the failure came after it could have
    // been fetched.
    Ref<HeskSdkClient::Snapshot::BackupInfo> info;
    coordinator_->GetBackupInfo(info);
    EXPECT_FALSE(info);

    credentials_->calls.clear();
    // The unmount must work although the mount never finished, which is the reason the file is
    // written before the steps that can fail.
    coordinator_->Unmount("", Win(dir), nullptr);
    EXPECT_FALSE(fs::exists(Host(dir)));
  }
}

TEST_F(CoordinatorTest, UnmountKeepsTheDirectoryWhileTheCredentialsHoldDisks) {
  Mount(Win("mnt\\nbd"), SnapshotRef());
  credentials_->calls.clear();
  credentials_->inUse = true;
  // Disks still in use are not an error: the call returns normally and keeps the directory with
  // its file, so that the unmount can be repeated.
  coordinator_->Unmount("uuid:x", Win("mnt\\nbd"), snapshot_);
  EXPECT_TRUE(fs::exists(Host("mnt/nbd/unmount.dat")));
  EXPECT_EQ(credentials_->calls,
            std::vector<std::string>{"end vm-201 snapshot-21 [uuid:x] " + Win("mnt\\nbd")});
  EXPECT_TRUE(Logged("transport", "16|Performing unmount of uuid:x on " + Win("mnt\\nbd")));

  credentials_->inUse = false;
  coordinator_->Unmount("", Win("mnt\\nbd"), snapshot_);
  EXPECT_FALSE(fs::exists(Host("mnt/nbd")));
  // Only the mount directory itself goes. The parent "mnt" stays, although the mount had to create
  // it.
  EXPECT_TRUE(fs::exists(Host("mnt")));
  EXPECT_TRUE(Logged("transport", "16|Deleted directory " + Win("mnt\\nbd")));
  Ref<HeskSdkClient::Snapshot::BackupInfo> info;
  coordinator_->GetBackupInfo(info);
  EXPECT_FALSE(info);
  // Without exportAndRelease the snapshot is the host's and stays.
  EXPECT_EQ(SnapshotNames(), std::vector<std::string>{"before-upgrade"});
}

// The type is checked before the unmount file is written, so a wrong reference leaves no record
// for a clean-up.
TEST_F(CoordinatorTest, AReferenceThatIsNotAVirtualMachineIsATypeMismatch) {
  coordinator_ = Make(false, false, MoRef(Qiv::Folder::kType, "fold-d1"));
  EXPECT_THROW(Mount(Win("mnt")), Tandrel::TypeMismatchException);
  EXPECT_FALSE(fs::exists(Host("mnt/unmount.dat")));
}

/* The machine's configuration without its BIOS UUID. */
class CoordinatorWithoutUuidTest : public CoordinatorTest {
 protected:
  std::vector<FixtureEdit> Edits() override {
    return {[](nlohmann::ordered_json &fixture) {
      // Only the UUID is taken out and the rest of the configuration stays, so the refusal can
      // have no other cause.
      SimulatedServer::Object(fixture, kVmId)["properties"]["config"].erase("uuid");
    }};
  }
};

TEST_F(CoordinatorWithoutUuidTest, AMachineWithoutUuidCannotBeMounted) {
  // The clean-up could never find the machine again by its UUID.
  EXPECT_EQ(Thrown([&] { Mount(Win("mnt")); }),
            "Virtual Machine with MoRef \"vm-201\" is missing configuration data.");
  EXPECT_FALSE(fs::exists(Host("mnt/unmount.dat")));
  EXPECT_TRUE(credentials_->calls.empty());
}

TEST_F(CoordinatorTest, ReleaseDetachesAndRemovesTheDirectory) {
  // Without a mount there is nothing to detach, and the credentials are not called.
  coordinator_->Release();
  EXPECT_TRUE(credentials_->calls.empty());

  Mount(Win("mnt\\nbd"));
  credentials_->calls.clear();
  credentials_->endFailure = "still busy";
  // Unlike Unmount, Release does not pass the failure on: it logs it, stops and keeps the
  // directory. The coordinator still knows its mount, so the second Release below can finish the
  // work.
  coordinator_->Release();
  EXPECT_TRUE(Logged("transport", "4|Could not perform unmount, stopping cleanup."));
  EXPECT_TRUE(fs::exists(Host("mnt/nbd/unmount.dat")));

  credentials_->endFailure.clear();
  credentials_->calls.clear();
  coordinator_->Release();
  EXPECT_EQ(credentials_->calls, std::vector<std::string>{"end vm-201 NULL [] " + Win("mnt\\nbd")});
  EXPECT_FALSE(fs::exists(Host("mnt/nbd")));
  EXPECT_TRUE(Logged("transport", "16|Deleted directory " + Win("mnt\\nbd")));
}

/* ---- The backup snapshot (no mode of the system enables it) ------------------------------- */

TEST_F(CoordinatorTest, ABackupSnapshotIsCreatedFoundAndRefusedTwice) {
  struct Step {
    bool createSnapshot;
    const char *error;
  };
  // The steps build on each other through the server's state. The first fails although
  // "before-upgrade" exists, because only a snapshot with the backup name counts; the second
  // creates one, the third refuses to make another, and the fourth finds the one from the second.
  const Step kSteps[] = {
      {false, "No snapshots found."},
      {true, nullptr},
      {true, "Backup snapshot already exists."},
      {false, nullptr},
  };
  std::string created;
  int n = 0;
  for (const Step &step : kSteps) {
    SCOPED_TRACE(n);
    coordinator_ = Make(step.createSnapshot, false);
    Ref<Oskan::MoRef> snapshot;
    std::string dir = Win("b" + std::to_string(n++));
    std::string error =
        Thrown([&] { coordinator_->Mount("[ds1] gamma/gamma.sprx", dir, snapshot, true, true); });
    if (step.error != nullptr) {
      EXPECT_EQ(error, step.error);
      EXPECT_FALSE(snapshot);
      continue;
    }
    ASSERT_EQ(error, "<none>");
    ASSERT_TRUE(snapshot);
    if (created.empty()) {
      created = snapshot->GetId();
    }
    EXPECT_EQ(snapshot->GetId(), created);
    // Cuts off the scratch directory and the backslash after it, which turns the Windows path back
    // into a name such as "b1".
    EXPECT_EQ(Read(dir.substr(WinScratch().size() + 1) + "/unmount.dat"),
              std::string("diskhandle\r\nuuid:") + kVmUuid + "\r\nssid:" + created + "\r\nnbd\r\n");
  }
  // One call over all four steps shows that the third was refused before the server was asked to
  // create anything.
  EXPECT_EQ(server_->GetCallCount("CreateSnapshotTask"), 1);
  EXPECT_EQ(SnapshotNames(), (std::vector<std::string>{"before-upgrade", "_ZUB-BACKUP_"}));
  EXPECT_TRUE(Logged("transport", "16|Mount operation created snapshot."));

  // The description names this host and the UTC time in the asctime form.
  char host[256] = {};
  // One byte less than the buffer, which was zeroed, so the name is terminated even if it is cut
  // short.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string request = server_->GetLastRequest("CreateSnapshotTask");
  std::smatch match;
  // The pattern allows a space as the first character of the day, since asctime pads days below 10
  // that way, and expects the line feed with which asctime ends its text before " (UTC)".
  EXPECT_TRUE(std::regex_search(
      request, match,
      std::regex(std::string("Automatically created by ZUB Framework on host ") + host +
                 " at [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
                 "[0-9]{4}\n \\(UTC\\)\\.")))
      << request;

  // A second one of that name makes the choice ambiguous.
  TakeSnapshot("_ZUB-BACKUP_");
  coordinator_ = Make(false, false);
  Ref<Oskan::MoRef> snapshot;
  EXPECT_EQ(Thrown([&] {
              coordinator_->Mount("[ds1] gamma/gamma.sprx", Win("b9"), snapshot, true, true);
            }),
            "More than one backup snapshot found.");
}

TEST_F(CoordinatorTest, ExportAndReleaseDeletesTheSnapshotAtUnmountCleaningUpWhenItFails) {
  struct Case {
    const char *name;
    int removeFaults;
    const char *error;
    int removals;
    std::vector<std::string> left;
  };
  // In the second case the first removal fails, a clean-up snapshot is taken, and then it and the
  // backup are both removed: three calls. In the third the first removal of the clean-up fails as
  // well, so there are two calls and both snapshots remain. That case must stay last, because its
  // leftovers would spoil the list of any case after it.
  const Case kCases[] = {
      {"removed at once", 0, nullptr, 1, {"before-upgrade"}},
      {"removed after the clean-up snapshot", 1, nullptr, 3, {"before-upgrade"}},
      {"the clean-up fails too", 2, "busy", 2, {"before-upgrade", "_ZUB-BACKUP_", "_ZUB-CLEANUP_"}},
  };
  int n = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<Oskan::MoRef> backup = TakeSnapshot("_ZUB-BACKUP_");
    coordinator_ = Make(false, true);
    std::string dir = "e" + std::to_string(n++);
    Mount(Win(dir), backup);
    // Resets the counts so that they cover the unmount alone.
    server_->ResetCalls();
    if (c.removeFaults > 0) {
      server_->InjectFault("RemoveSnapshotTask", "SystemError", "busy", {}, c.removeFaults);
    }
    std::string error = Thrown([&] { coordinator_->Unmount("", Win(dir), backup); });
    EXPECT_EQ(error, c.error != nullptr ? c.error : "<none>");
    EXPECT_EQ(server_->GetCallCount("RemoveSnapshotTask"), c.removals);
    EXPECT_EQ(SnapshotNames(), c.left);
    // When the snapshot could not be deleted the directory is kept with its file, as the record of
    // what is still to be undone.
    EXPECT_EQ(fs::exists(Host(dir)), c.error != nullptr);
    EXPECT_TRUE(Logged("transport", "16|Deleting snapshot " + backup->GetId()));
    EXPECT_EQ(Logged("transport",
                     "8|Snapshot deletion failed. Attempting to clean up snapshot database..."),
              c.removeFaults > 0);
  }
  EXPECT_TRUE(Logged("transport", "8|Snapshot database cleanup was successful."));
}

/* ---- The automatic unmount of a leftover directory ---------------------------------------- */

TEST_F(CoordinatorTest, AutoUnmountUndoesWhatTheFileRecords) {
  struct Case {
    const char *name;
    UnmountInfo info;
    bool deleteSnapshot;
    const char *error;
    const char *logged;
  };
  const std::string vmSpec = std::string("uuid:") + kVmUuid;
  // A machine that is gone is no error: nothing can be detached any more, so the directory is
  // simply removed. A detach type or snapshot id that is not understood throws instead and keeps
  // the directory.
  const Case kCases[] = {
      {"the machine is found",
       {"diskhandle", vmSpec, "any:", "nbd"},
       false,
       nullptr,
       "16|Found VM to unmount for."},
      {"the machine is gone",
       {"diskhandle", "uuid:00000000-0000-4000-8000-000000000000", "any:", "nbd"},
       false,
       nullptr,
       "16|Could not find VM to unmount."},
      {"a snapshot is kept",
       {"diskhandle", vmSpec, "ssid:snapshot-21", "san"},
       false,
       nullptr,
       "16|Found VM to unmount for."},
      {"a snapshot is deleted when asked",
       {"diskhandle", vmSpec, "ssid:<made>", "nbd"},
       true,
       nullptr,
       "16|Deleting snapshot <made>"},
      {"an unknown detach type",
       {"export", vmSpec, "any:", "nbd"},
       false,
       "Unknown detach type: export",
       nullptr},
      {"an unknown snapshot id",
       {"diskhandle", vmSpec, "snap:1", "nbd"},
       false,
       "Unknown snapshot ID: snap:1",
       nullptr},
  };
  int n = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    UnmountInfo info = c.info;
    std::string logged = c.logged != nullptr ? c.logged : "";
    // The id of a new snapshot is known only at run time, so the table holds a marker that is
    // replaced here in both the record and the expected log line.
    if (info.snapshotId == "ssid:<made>") {
      Ref<Oskan::MoRef> made = TakeSnapshot("_ZUB-BACKUP_");
      info.snapshotId = "ssid:" + made->GetId();
      logged = "16|Deleting snapshot " + made->GetId();
    }
    std::string dir = "left" + std::to_string(n++);
    fs::create_directories(Host(dir));
    ZubLib::Mount::WriteUnmountInfo(Win(dir), info);
    std::string error = Thrown([&] {
      // The machine text is empty because everything needed comes from the file in the directory.
      ZubLib::Mount::CreateAutoUnmount(session_, c.deleteSnapshot)->Unmount("", Win(dir));
    });
    EXPECT_EQ(error, c.error != nullptr ? c.error : "<none>");
    EXPECT_EQ(fs::exists(Host(dir)), c.error != nullptr);
    if (!logged.empty()) {
      EXPECT_TRUE(Logged("transport", logged));
    }
    // Holds for every case: the snapshot made for the deletion is gone again, and the one recorded
    // with deletion switched off is still there.
    EXPECT_EQ(SnapshotNames(), std::vector<std::string>{"before-upgrade"});
  }

  // Without an unmount file the directory is left alone, even though it is empty.
  fs::create_directories(Host("empty"));
  EXPECT_EQ(
      Thrown([&] { ZubLib::Mount::CreateAutoUnmount(session_, false)->Unmount("", Win("empty")); }),
      "Could not read unmount information");
  EXPECT_TRUE(fs::exists(Host("empty")));
}

}  // namespace
