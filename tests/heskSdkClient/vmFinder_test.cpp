/* The virtual machine finder: one or all, walk or index, fault-tolerance secondaries, IP cache. */
#include "heskSdkClient/vmFinder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fakeInventory.h"
#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkTestSupport.h"
#include "support/simulatedServer.h"

namespace {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::Search::CreateVmFilter;
using HeskSdkClient::Search::CreateVmFinder;
using HeskSdkClient::Search::FindVm;
using HeskSdkClient::Search::FindVms;
using HeskSdkClient::Search::VmFilter;
using HeskSdkClient::Search::VmFinder;
using HeskSdkClient::Search::VmList;
using Oskan::DataArray;
using Oskan::MoRef;
using Oskan::Value;
using Tandrel::MakeRef;
using Tandrel::Ref;

// The list's order is kept, so callers can check walk order or the order of an index answer as
// well as membership.
std::vector<std::string> Ids(const VmList &vms) {
  std::vector<std::string> ids;
  for (const Ref<Qiv::VirtualMachine> &vm : vms) {
    ids.push_back(vm->GetMoRef()->GetId());
  }
  return ids;
}

/*
 * Root folder: fold-f1 (datacenter-1), datacenter-2. Datacenter 1's virtual machine folder holds
 * vm-1 "web" (on), vm-2 "db" (off) and a virtual application (pool pool-v1) with vm-3 "web"
 * (suspended), vm-4 and vm-5, the primary and secondary of a fault-tolerance pair named "ft".
 * Datacenter 2's folder holds vm-6 "app" (off).
 */
class VmFinderTest : public FakeInventoryTest {
 protected:
  // The base fixture runs first because the lines below already use inventory_. The four empty
  // index answers are the default, so an IP or UUID lookup finds nothing until a test registers
  // its own answer.
  void SetUp() override {
    FakeInventoryTest::SetUp();
    inventory_->Folder(FakeInventory::kRootFolder, {"fold-f1", "datacenter-2"});
    inventory_->Folder("fold-f1", {"datacenter-1"});
    inventory_->Datacenter("datacenter-1", "fold-v1", "fold-h1");
    inventory_->Datacenter("datacenter-2", "fold-v2", "fold-h2");
    inventory_->Folder("fold-v1", {"vm-1", "vm-2", "pool-v1"});
    inventory_->Pool("pool-v1", {"vm-3", "vm-4", "vm-5"}, {});
    inventory_->Folder("fold-v2", {"vm-6"});
    // Both members of the pair carry this same list and differ in their own instance ID: vm-4 is
    // inst-4, the first entry, and vm-5 is inst-5, the second. They also share bios-4, so a UUID
    // search can answer with both.
    const std::vector<std::string> pair = {"inst-4", "inst-5"};
    inventory_->VirtualMachine({"vm-1", "web", "bios-1", "poweredOn", "inst-1"});
    inventory_->VirtualMachine({"vm-2", "db", "bios-2", "poweredOff", "inst-2"});
    inventory_->VirtualMachine({"vm-3", "web", "bios-3", "suspended", "inst-3"});
    inventory_->VirtualMachine({"vm-4", "ft", "bios-4", "poweredOn", "inst-4", pair});
    inventory_->VirtualMachine({"vm-5", "ft", "bios-4", "poweredOn", "inst-5", pair});
    inventory_->VirtualMachine({"vm-6", "app", "bios-6", "poweredOff", "inst-6"});
    inventory_->Search("FindByIp", {});
    inventory_->Search("FindAllByIp", {});
    inventory_->Search("FindByUuid", {});
    inventory_->Search("FindAllByUuid", {});
  }

  /* The index's answers for the BIOS UUID. */
  void UuidAnswers(const std::vector<std::string> &ids) {
    // A UUID search calls both index methods, so both get the same answer. Setting just one would
    // leave the other at the empty default from SetUp.
    inventory_->Search("FindByUuid", ids);
    inventory_->Search("FindAllByUuid", ids);
  }

  Ref<VmFinder> Finder(const std::string &cachePath = "") {
    Ref<VmFinder> finder;
    CreateVmFinder(session_, cachePath, finder);
    return finder;
  }

  // Goes through the finder object, not FindVm or FindVms, so finding nothing comes back as an
  // empty list instead of an exception. Each call makes a new finder, which reads the cache file
  // afresh.
  std::vector<std::string> Find(const std::string &specifier, const std::string &cachePath = "",
                                bool skipFt = true) {
    Ref<VmFinder> finder = Finder(cachePath);
    finder->SetSpecifier(specifier);
    VmList found;
    finder->Find(nullptr, skipFt, found);
    return Ids(found);
  }

  // Goes through FindVm, which throws on no match and on several. The "<null>" text turns a null
  // reference after a normal return into a readable mismatch instead of a crash.
  std::string FoundOne(const std::string &specifier, const std::string &cachePath = "") {
    Ref<MoRef> ref;
    FindVm(session_, specifier, cachePath, ref);
    return ref ? ref->GetId() : "<null>";
  }

  // The code under test gets the Windows form of the path, while CacheFile and CacheExists reach
  // the same file through the host's own file system.
  std::string CachePath() const { return WinScratch() + "\\ip.cache"; }
  std::string CacheFile() const { return ReadScratch("ip.cache"); }
  bool CacheExists() const { return std::filesystem::exists(Scratch() + "/ip.cache"); }
};

// vm-5 is missing from "any" because Find drops secondaries by default. Names compare with case,
// so "WEB" misses "web", but power states do not, so "Suspended" matches. "no" matches nothing,
// with or without a value.
TEST_F(VmFinderTest, WalkingSpecifiersFindEveryMatchInWalkOrder) {
  struct Case {
    const char *specifier;
    std::vector<std::string> found;
  };
  const Case kCases[] = {
      {"any", {"vm-1", "vm-2", "vm-3", "vm-4", "vm-6"}},
      {"name:web", {"vm-1", "vm-3"}},
      {"name:WEB", {}},
      {"powerstate:off", {"vm-2", "vm-6"}},
      {"powerstate:Suspended", {"vm-3"}},
      {"no", {}},
      {"no:vm-1", {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.specifier);
    EXPECT_EQ(Find(c.specifier), c.found);
  }
}

TEST_F(VmFinderTest, NoMatchWalksTheWholeInventoryAndFindVmThrows) {
  for (const char *specifier : {"no", "no:x", "name:nobody"}) {
    SCOPED_TRACE(specifier);
    // Without the reset, the second specifier's trace would still hold the five reads of the
    // first.
    inventory_->ClearCalls();
    EXPECT_EQ(ThrownText([&] { FoundOne(specifier); }),
              std::string("Could not find virtual machine specified by ") + specifier);
    // The walk goes depth first: all of datacenter-1's folder, including the virtual application's
    // pool, is read before fold-v2. The host folders fold-h1 and fold-h2 do not appear in the
    // trace.
    EXPECT_EQ(
        inventory_->Trace({"childEntity", "vm"}),
        (std::vector<std::string>{"fold-d1.childEntity", "fold-f1.childEntity",
                                  "fold-v1.childEntity", "pool-v1.vm", "fold-v2.childEntity"}));
  }
}

// With secondaries kept, "any" returns all six without reading a property of a virtual machine.
// With secondaries dropped, it reads one summary for each of the six candidates, vm-5 included,
// and returns five.
TEST_F(VmFinderTest, AnyCostsNoCallPerVirtualMachineBeyondTheFaultToleranceTest) {
  EXPECT_EQ(Find("any", "", false).size(), 6u);
  EXPECT_EQ(inventory_->Count("name") + inventory_->Count("runtime") + inventory_->Count("config") +
                inventory_->Count("summary"),
            0);
  inventory_->ClearCalls();
  EXPECT_EQ(Find("any").size(), 5u);
  EXPECT_EQ(inventory_->Count("summary"), 6);
}

TEST_F(VmFinderTest, TwoVirtualMachinesOfOneNameAreOneTooManyForFindVmAndBothForFindVms) {
  EXPECT_EQ(ThrownText([&] { FoundOne("name:web"); }),
            "Specifier name:web matches more than one VM.");
  // The stale entry shows that FindVms replaces the caller's array: the size afterwards is 2,
  // where appending would give 3.
  DataArray<MoRef> refs = {FakeInventory::Ref("VirtualMachine", "vm-stale")};
  FindVms(session_, "name:web", "", refs);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0]->GetId(), "vm-1");
  EXPECT_EQ(refs[1]->GetId(), "vm-3");
  EXPECT_EQ(ThrownText([&] { FindVms(session_, "name:nobody", "", refs); }),
            "Could not find virtual machine specified by name:nobody");
}

TEST_F(VmFinderTest, TheSecondaryOfAFaultTolerancePairIsDroppedAndLogged) {
  UuidAnswers({"vm-4", "vm-5"});
  struct Case {
    const char *specifier;
  };
  const Case kCases[] = {{"name:ft"}, {"uuid:bios-4"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.specifier);
    LogRecorder log;
    // With skipFt false both members are returned and nothing is logged, so the one log line
    // counted below comes from the FoundOne call.
    EXPECT_EQ(Find(c.specifier, "", false), (std::vector<std::string>{"vm-4", "vm-5"}));
    // The secondary is dropped before FindVm counts its matches. Two candidates, vm-4 and vm-5,
    // shrink to one, so there is no "more than one VM" error.
    EXPECT_EQ(FoundOne(c.specifier), "vm-4");
    EXPECT_EQ(CountLines(log,
                         "fakeSession|64|Ignoring virtual machine vm-5 since it is a secondary "
                         "for an FT VM."),
              1);
  }
}

// The test for a secondary needs the summary, and a null one is an error, not a "no". vm-2 is
// still found when skipFt is false, because the summary is then not needed.
TEST_F(VmFinderTest, AFoundVirtualMachineWithoutConfigurationFailsTheFaultToleranceTest) {
  inventory_->Property("vm-2", "summary", Value());
  EXPECT_EQ(ThrownText([&] { Find("powerstate:off"); }),
            "Encountered virtual machine without configuration info:vm-2");
  EXPECT_EQ(Find("powerstate:off", "", false), (std::vector<std::string>{"vm-2", "vm-6"}));
}

TEST_F(VmFinderTest, IndexAnswersBecomeVirtualMachineStubsWithoutAMatch) {
  // The answer is deliberately not in walk order, so the expected {"vm-6", "vm-1"} shows that the
  // finder keeps the index's order. The fake gives this answer for whatever UUID is asked, hence
  // the made-up bios-x below.
  UuidAnswers({"vm-6", "vm-1"});
  inventory_->Search("FindAllByIp", {"vm-2"});
  struct Case {
    const char *specifier;
    std::vector<std::string> found;
  };
  const Case kCases[] = {
      {"uuid:bios-x", {"vm-6", "vm-1"}},
      {"ipaddr:localhost", {"vm-2"}},
      {"moref:vm-3", {"vm-3"}},
      {"moref:vm-404", {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.specifier);
    inventory_->ClearCalls();
    EXPECT_EQ(Find(c.specifier, "", false), c.found);
    // Zero reads of childEntity mean no walk, and zero of name and runtime mean that the answers
    // are not matched again on the client side.
    EXPECT_EQ(
        inventory_->Count("childEntity") + inventory_->Count("name") + inventory_->Count("runtime"),
        0);
  }
}

// The prefix is accepted in either case. The exception quotes the specifier as the caller typed
// it, while the log line names just the ID after the colon.
TEST_F(VmFinderTest, FindVmByMoRefGivesTheReferenceOrSaysItIsNotValid) {
  LogRecorder log;
  EXPECT_EQ(FoundOne("moref:vm-6"), "vm-6");
  EXPECT_EQ(ThrownText([&] { FoundOne("MoRef:vm-404"); }),
            "Could not find virtual machine specified by MoRef:vm-404");
  EXPECT_EQ(CountLines(log, "fakeSession|16|MoRef vm-404 is not a valid virtual machine MoRef."),
            1);
}

// Both entry points must give the same text. In the last two cases the criterion after the colon
// is empty, so the message ends right after its trailing space.
TEST_F(VmFinderTest, BadSpecifiersAndCriteriaReachTheCaller) {
  struct Case {
    const char *specifier;
    std::string error;
  };
  const Case kCases[] = {
      {"host:x", "Invalid search specifier: host:x"},
      {"", "Invalid search specifier: "},
      {"powerstate:paused", "Invalid powerstate: paused"},
      {"uuid:", "Invalid search criteria specification "},
      {"ipaddr:", "Invalid search criteria specification "},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.specifier);
    Ref<MoRef> ref;
    EXPECT_EQ(ThrownText([&] { FindVm(session_, c.specifier, "", ref); }), c.error);
    DataArray<MoRef> refs;
    EXPECT_EQ(ThrownText([&] { FindVms(session_, c.specifier, "", refs); }), c.error);
  }
}

// A specifier that cannot be parsed must not replace the filter already set: after the failed
// "host:x", the finder still searches for "name:db".
TEST_F(VmFinderTest, ABadSpecifierLeavesTheFinderAsItWas) {
  Ref<VmFinder> finder = Finder();
  finder->SetSpecifier("name:db");
  EXPECT_EQ(ThrownText([&] { finder->SetSpecifier("host:x"); }),
            "Invalid search specifier: host:x");
  VmList found;
  finder->Find(nullptr, true, found);
  EXPECT_EQ(Ids(found), std::vector<std::string>{"vm-2"});

  Ref<VmFilter> filter;
  CreateVmFilter("powerstate:OFF", filter);
  finder->SetFilter(filter);
  // The list still holds vm-2 from the previous search. Expecting exactly vm-2 and vm-6 shows that
  // Find replaces its contents, since appending would list vm-2 twice.
  finder->Find(nullptr, true, found);
  EXPECT_EQ(Ids(found), (std::vector<std::string>{"vm-2", "vm-6"}));

  // A null filter clears the finder, and Find then throws instead of treating it as "any" or as no
  // match.
  finder->SetFilter(nullptr);
  EXPECT_EQ(ThrownText([&] { finder->Find(nullptr, true, found); }),
            "No virtual machine specifier was set.");
}

TEST_F(VmFinderTest, ServerFaultsOfTheSearchReachTheCaller) {
  // fold-v2 is the last folder of the walk, so the fault comes after datacenter-1's virtual
  // machines were reached. The search must throw and not return that partial list.
  inventory_->Fault("fold-v2", "childEntity", Qiv::Fault::NoPermission, "no access");
  EXPECT_THROW(Find("any"), Oskan::MethodFaultException);
}

TEST_F(VmFinderTest, ACancelEndsTheSearchWithItsReason) {
  // The cancel request names neither a session nor a finder, so it is made in a child run to keep
  // it away from the other tests.
  RunInChild([this] {
    HeskSdkClient::SetCancelEnabled(true);
    // The request is already pending when the search starts, and its text becomes the text of the
    // exception.
    HeskSdkClient::RequestCancel("Backup was stopped.");
    EXPECT_EQ(ThrownText([&] { Find("name:web"); }), "Backup was stopped.");
  });
}

/* ---- The IP cache ------------------------------------------------------------------------- */

/* A cache file of one record as the cache writes it. */
std::string CacheRecord(const std::string &key, const std::string &value) {
  // The number is fixed so that a file the cache leaves alone, or writes back without change,
  // compares equal byte for byte. A blank line ends each record, so records can be joined:
  // "ipaddr:zz" and "uuid:z" give "ipaddr:zz 1700000000 uuid:z" and two line ends.
  return key + " 1700000000 " + value + "\r\n\r\n";
}

TEST_F(VmFinderTest, WithoutACachePathAnUnreportedAddressIsNotFound) {
  EXPECT_EQ(ThrownText([&] { FoundOne("ipaddr:localhost"); }),
            "Could not find virtual machine specified by ipaddr:localhost");
}

// The key is the whole specifier, prefix included, and the value is itself a specifier that a
// later search can run. The file is read as soon as FindVm returns, so the record must have been
// written by then. The whole file has to match, so there is exactly one record.
TEST_F(VmFinderTest, OneMatchMapsTheSpecifierToItsBiosUuidAndFlushes) {
  inventory_->Search("FindAllByIp", {"vm-6"});
  EXPECT_EQ(FoundOne("ipaddr:localhost", CachePath()), "vm-6");
  EXPECT_TRUE(
      std::regex_match(CacheFile(), std::regex("ipaddr:localhost -?[0-9]+ uuid:bios-6\r\n\r\n")))
      << CacheFile();
}

TEST_F(VmFinderTest, AnUnreportedAddressIsFoundThroughTheCachedBiosUuid) {
  // The second record is there to show that a lookup neither drops nor rewrites its neighbours.
  const std::string file =
      CacheRecord("ipaddr:localhost", "uuid:bios-2") + CacheRecord("ipaddr:other", "uuid:x");
  WriteScratch("ip.cache", file);
  UuidAnswers({"vm-2"});
  LogRecorder log;
  // The index knows no such address, as set up by the fixture, so the finder takes "uuid:bios-2"
  // from the cache and searches for that instead. The log shows the key without its "ipaddr:"
  // prefix, though the file stores it with the prefix.
  EXPECT_EQ(FoundOne("ipaddr:localhost", CachePath()), "vm-2");
  EXPECT_EQ(inventory_->LastParam("FindAllByUuid", "uuid").AsString(), "bios-2");
  EXPECT_EQ(CountLines(log, "fakeSession|16|Looking up localhost in cache."), 1);
  EXPECT_EQ(CountLines(log, "fakeSession|16|Performing cached lookup: localhost -> uuid:bios-2"),
            1);
  // A match that came through the cache is not recorded again: even the number in the record stays
  // the same. The check below makes sure that no "ip.cache.new" is left beside the file.
  EXPECT_EQ(CacheFile(), file);
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/ip.cache.new"));
}

// The one cached record belongs to another address. Its UUID must not be used, so no UUID search
// may happen at all.
TEST_F(VmFinderTest, AKeyTheCacheLacksLeavesNothingFound) {
  WriteScratch("ip.cache", CacheRecord("ipaddr:other", "uuid:bios-2"));
  LogRecorder log;
  EXPECT_EQ(Find("ipaddr:localhost", CachePath()), std::vector<std::string>{});
  EXPECT_EQ(CountLines(log, "fakeSession|16|Key localhost not found in cache."), 1);
  EXPECT_EQ(inventory_->Count("FindByUuid"), 0);
}

// Running any cached value as a specifier would let "any" or "name:web" answer an address lookup
// with unrelated virtual machines. A value counts only if it is "uuid:" with something after it;
// otherwise it is logged and the result is empty.
TEST_F(VmFinderTest, ACachedValueThatIsNoBiosUuidSpecifierIsNotSearchedFor) {
  for (const char *cached : {"any", "name:web", "uuid:", "moref:vm-1"}) {
    SCOPED_TRACE(cached);
    WriteScratch("ip.cache", CacheRecord("ipaddr:localhost", cached));
    inventory_->ClearCalls();
    LogRecorder log;
    EXPECT_EQ(Find("ipaddr:localhost", CachePath()), std::vector<std::string>{});
    EXPECT_EQ(CountLines(log, std::string("fakeSession|8|Ignoring cache entry localhost -> ") +
                                  cached + ": not a BIOS UUID."),
              1);
    // No childEntity means no walk, no FindByUuid means no index search, and no config means no
    // attempt to update the cache.
    EXPECT_EQ(inventory_->Trace({"childEntity", "FindByUuid", "config"}),
              std::vector<std::string>{});
  }
}

// An address that leads to several virtual machines cannot be mapped to one BIOS UUID, so its old
// record is removed while the search still returns its matches. The "ipaddr:zz" record shows that
// the other keys survive.
TEST_F(VmFinderTest, SeveralMatchesRemoveTheKeyAndFlush) {
  struct Case {
    const char *name;
    std::vector<std::string> answer;
    std::vector<std::string> found;
  };
  const Case kCases[] = {
      {"two virtual machines", {"vm-1", "vm-2"}, {"vm-1", "vm-2"}},
      // The pair's address counts twice: the update runs before the secondary is dropped.
      {"a fault-tolerance pair", {"vm-4", "vm-5"}, {"vm-4"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the case before has removed the key.
    WriteScratch("ip.cache", CacheRecord("ipaddr:localhost", "uuid:old") +
                                 CacheRecord("ipaddr:zz", "uuid:kept"));
    inventory_->Search("FindAllByIp", c.answer);
    EXPECT_EQ(Find("ipaddr:localhost", CachePath()), c.found);
    EXPECT_EQ(CacheFile(), CacheRecord("ipaddr:zz", "uuid:kept"));
  }
}

// The stale record is removed and written out before the error is thrown. Zero calls show that the
// host name is resolved before anything is asked of the server.
TEST_F(VmFinderTest, AnUnresolvableHostIsRemovedFromTheCacheAndItsErrorThrown) {
  const std::string key = "ipaddr:" + kUnresolvable;
  WriteScratch("ip.cache", CacheRecord(key, "uuid:bios-2") + CacheRecord("ipaddr:zz", "uuid:z"));
  LogRecorder log;
  EXPECT_EQ(ThrownText([&] { FoundOne("ipaddr:" + kUnresolvable, CachePath()); }),
            "Could not resolve IP address for " + kUnresolvable);
  EXPECT_EQ(CountLines(log, "fakeSession|16|Removing " + key + " from cache."), 1);
  EXPECT_EQ(CacheFile(), CacheRecord("ipaddr:zz", "uuid:z"));
  EXPECT_EQ(inventory_->CallCount(), 0u);
}

// The cache update is a side task: if it has no UUID to store, it logs a line, keeps the old
// record and does not change the search result.
TEST_F(VmFinderTest, AVirtualMachineWithoutBiosUuidLeavesTheCacheAsItWas) {
  inventory_->Search("FindAllByIp", {"vm-6"});
  struct Case {
    const char *name;
    Value config;
  };
  const Case kCases[] = {
      {"no configuration", Value()},
      {"no uuid", Value(FakeObject("VirtualMachineConfigInfo", {{"name", "app"}}))},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = CacheRecord("ipaddr:localhost", "uuid:old");
    WriteScratch("ip.cache", file);
    inventory_->Property("vm-6", "config", c.config);
    LogRecorder log;
    EXPECT_EQ(FoundOne("ipaddr:localhost", CachePath()), "vm-6");
    EXPECT_EQ(CountLines(log,
                         "fakeSession|8|Could not update cache: No config info for VM was "
                         "available. (Internal error)"),
              1);
    EXPECT_EQ(CacheFile(), file);
  }
}

// A fault while reading the configuration is swallowed, unlike one during the walk, which reaches
// the caller. The fault's own text, "no access", takes the place of "Internal error" in the log
// line.
TEST_F(VmFinderTest, AServerFaultReadingTheConfigurationOnlyLogs) {
  inventory_->Search("FindAllByIp", {"vm-6"});
  inventory_->Fault("vm-6", "config", Qiv::Fault::NoPermission, "no access");
  LogRecorder log;
  EXPECT_EQ(FoundOne("ipaddr:localhost", CachePath()), "vm-6");
  EXPECT_EQ(CountLines(log,
                       "fakeSession|8|Could not update cache: No config info for VM was "
                       "available. (no access)"),
            1);
}

TEST_F(VmFinderTest, ACacheThatCannotBeLoadedIsLoggedAndTheSearchRunsWithoutIt) {
  // Reading /proc/self/mem at its start fails at the device level.
  inventory_->Search("FindAllByIp", {"vm-6"});
  LogRecorder log;
  // The failure shows up twice in the log: once when the cache is attached, and again when the
  // single match would have been recorded. Neither stops the search.
  EXPECT_EQ(FoundOne("ipaddr:localhost", "C:\\proc\\self\\mem"), "vm-6");
  EXPECT_EQ(CountLines(log, "fakeSession|8|Could not attach to cache file C:\\proc\\self\\mem"), 1);
  EXPECT_EQ(CountLines(log, "fakeSession|8|Could not update cache."), 1);
}

TEST_F(VmFinderTest, OtherSpecifiersOnANewFinderNeverTouchTheCacheFile) {
  // The record's key is one of the specifiers searched for below, so a finder that consulted the
  // cache for UUID specifiers would have an entry to hit.
  const std::string file = CacheRecord("uuid:bios-2", "uuid:bios-6");
  WriteScratch("ip.cache", file);
  UuidAnswers({"vm-2"});
  for (const char *specifier : {"uuid:bios-2", "uuid:bios-x", "name:db", "moref:vm-1"}) {
    SCOPED_TRACE(specifier);
    LogRecorder log;
    Find(specifier, CachePath());
    EXPECT_EQ(CacheFile(), file);
    // An unchanged file does not rule out a read, so the log is also checked for any mention of
    // the cache.
    for (const std::string &line : log.Lines()) {
      EXPECT_EQ(line.find("cache"), std::string::npos) << line;
    }
  }
  // With the file gone, the last search shows that passing a cache path does not by itself create
  // one.
  std::filesystem::remove(Scratch() + "/ip.cache");
  Find("name:db", CachePath());
  EXPECT_FALSE(CacheExists());
}

}  // namespace

/* ---- Against the simulated server --------------------------------------------------------- */

/*
 * testbed/fixtures/finder.json: datacenter-1 in two nested folders, datacenter-2 under the root.
 * Datacenter 1's virtual machine folder holds vm-11 "web" (on, 192.0.2.11), a folder with vm-12
 * "db" (off, no address) and vm-13 "web" (suspended), and a virtual application with vm-14 and
 * vm-15, a fault-tolerance pair "ft" sharing a BIOS UUID and an address. Datacenter 2 holds vm-21
 * "app" (off, its BIOS UUID in upper case) and vm-22 "local" (127.0.0.1). The compute resources
 * and their pools are in the host folders, which a search does not walk.
 */
class VmFinderServerTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    server_ = std::make_unique<SimulatedServer>("finder");
    server_->StartPinned();
    session_ = server_->LogIn("alice", "s3cret-Pa55", "finder");
    // Logging in makes calls of its own. Clearing them here lets the tests count just what a
    // search costs.
    server_->ResetCalls();
  }
  void TearDown() override {
    // The session is released while its server still runs, and the state directory goes last.
    session_.Reset();
    server_.reset();
    StateDirTest::TearDown();
  }

  const Ref<HeskSdkClient::RpcConnection> &Session() const { return session_; }

  /* FindVms' ids, or the message it throws as "!<message>". */
  std::vector<std::string> FoundAll(const std::string &specifier, const std::string &cache = "") {
    DataArray<MoRef> refs;
    std::string error = ThrownText([&] { FindVms(Session(), specifier, cache, refs); });
    if (error != "<none>") {
      return {"!" + error};
    }
    std::vector<std::string> ids;
    for (const Ref<MoRef> &ref : refs) {
      ids.push_back(ref->GetId());
    }
    return ids;
  }

  // Members are destroyed in reverse order, so with this order the session also goes before the
  // server if TearDown has not released them.
  std::unique_ptr<SimulatedServer> server_;
  Ref<HeskSdkClient::RpcConnection> session_;
};

TEST_F(VmFinderServerTest, EachSpecifierKindFindsItsVirtualMachines) {
  struct Case {
    const char *specifier;
    std::vector<std::string> found;  // or "!" and the message
  };
  const Case kCases[] = {
      {"any", {"vm-11", "vm-12", "vm-13", "vm-14", "vm-21", "vm-22"}},
      {"name:web", {"vm-11", "vm-13"}},
      {"name:ft", {"vm-14"}},
      {"powerstate:off", {"vm-12", "vm-21"}},
      {"powerstate:SUSPENDED", {"vm-13"}},
      {"moref:vm-13", {"vm-13"}},
      {"MoRef:vm-15", {"!Could not find virtual machine specified by MoRef:vm-15"}},
      {"moref:vm-999", {"!Could not find virtual machine specified by moref:vm-999"}},
      {"uuid:42000000-0000-4000-8000-000000000012", {"vm-12"}},
      {"uuid:67452301-ab89-efcd-0123-456789abcdef", {"vm-21"}},
      {"uuid:42000000-0000-4000-8000-000000000014", {"vm-14"}},
      {"uuid:42000000-0000-4000-8000-0000000000ff",
       {"!Could not find virtual machine specified by uuid:42000000-0000-4000-8000-0000000000ff"}},
      {"ipaddr:192.0.2.14", {"vm-14"}},
      {"ipaddr:localhost", {"vm-22"}},
      {"ipaddr:192.0.2.12", {"!Could not find virtual machine specified by ipaddr:192.0.2.12"}},
      {"kvr:[ds2] app/app.kvr", {"vm-21"}},
      {"kvr:[ds1] web/web.kvr", {"vm-11"}},
      {"kvr:[ds9] x/x.kvr", {"!Could not find virtual machine specified by kvr:[ds9] x/x.kvr"}},
      {"no", {"!Could not find virtual machine specified by no"}},
      {"host:x", {"!Invalid search specifier: host:x"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.specifier);
    EXPECT_EQ(FoundAll(c.specifier), c.found);
  }
}

TEST_F(VmFinderServerTest, FindVmTellsOneFromMany) {
  Ref<MoRef> ref;
  FindVm(Session(), "name:db", "", ref);
  EXPECT_EQ(ref->GetId(), "vm-12");
  EXPECT_EQ(ThrownText([&] { FindVm(Session(), "name:web", "", ref); }),
            "Specifier name:web matches more than one VM.");
  // A failed search leaves the caller's reference alone: it still holds vm-12 from the first call.
  EXPECT_EQ(ref->GetId(), "vm-12");
}

TEST_F(VmFinderServerTest, IndexSearchesCostAFixedFewCallsAndNoWalk) {
  struct Case {
    const char *specifier;
    std::vector<std::pair<std::string, int>> calls;
  };
  const Case kCases[] = {
      {"uuid:42000000-0000-4000-8000-000000000011",
       {{"RetrieveServiceContent", 1}, {"FindByUuid", 1}, {"FindAllByUuid", 1}}},
      {"ipaddr:192.0.2.11", {{"RetrieveServiceContent", 1}, {"FindAllByIp", 1}}},
      {"moref:vm-11", {{"RetrieveServiceContent", 1}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.specifier);
    // The same session serves all cases, so the counters restart for each one.
    server_->ResetCalls();
    EXPECT_EQ(FoundAll(c.specifier), std::vector<std::string>{"vm-11"});
    size_t expected = 0;
    for (const auto &[method, count] : c.calls) {
      EXPECT_EQ(server_->GetCallCount(method), count) << method;
      expected += static_cast<size_t>(count);
    }
    // Property reads: the check of a reference ("moref"), and per found virtual machine the
    // summary that tells whether it is a fault-tolerance secondary.
    const int32_t reads = std::string(c.specifier).starts_with("moref:") ? 2 : 1;
    EXPECT_EQ(server_->GetCallCount("RetrieveProperty"), reads);
    // The total rules out calls not listed in the table. For the UUID that is 3 + 1 = 4, for the
    // address 2 + 1 = 3 and for the reference 1 + 2 = 3.
    EXPECT_EQ(server_->GetCalls().size(), expected + static_cast<size_t>(reads));
  }
}

TEST_F(VmFinderServerTest, AnIndexFaultFindsNothingButALostConnectionFailsTheSearch) {
  // A fault answered by the index counts as "no match", so the caller sees the ordinary not-found
  // message and not the fault's text.
  server_->InjectFault("FindAllByIp", "InvalidArgument", "A specified parameter was not correct.");
  EXPECT_EQ(
      FoundAll("ipaddr:192.0.2.11"),
      std::vector<std::string>{"!Could not find virtual machine specified by ipaddr:192.0.2.11"});
  // A lost connection must not look like "not found". Handlers are tried in order, so the last,
  // empty one accepts just those exceptions that are neither a HeskSdkException nor a server
  // fault.
  server_->InjectDrop("FindAllByUuid");
  DataArray<MoRef> refs;
  try {
    FindVms(Session(), "uuid:42000000-0000-4000-8000-000000000011", "", refs);
    ADD_FAILURE() << "no exception";
  } catch (const HeskSdkException &e) {
    ADD_FAILURE() << e.GetMessage();
  } catch (const Oskan::MethodFaultException &e) {
    ADD_FAILURE() << e.GetMessage();
  } catch (const Tandrel::Exception &) {
  }
  // The drop affects one call only, and the same session can search again afterwards.
  EXPECT_EQ(FoundAll("uuid:42000000-0000-4000-8000-000000000011"),
            std::vector<std::string>{"vm-11"});
}

TEST_F(VmFinderServerTest, AnAddressTheServerNoLongerReportsIsFoundThroughTheCache) {
  const std::string cache = WinScratch() + "\\ip.cache";
  EXPECT_EQ(FoundAll("ipaddr:192.0.2.11", cache), std::vector<std::string>{"vm-11"});
  EXPECT_TRUE(std::regex_match(
      ReadScratch("ip.cache"),
      std::regex("ipaddr:192.0.2.11 [0-9]+ uuid:42000000-0000-4000-8000-000000000011\r\n\r\n")))
      << ReadScratch("ip.cache");

  // Replaces the file with a record for an address that no virtual machine reports, so vm-12 can
  // be found solely through its cached BIOS UUID.
  WriteScratch("ip.cache",
               CacheRecord("ipaddr:192.0.2.12", "uuid:42000000-0000-4000-8000-000000000012"));
  EXPECT_EQ(FoundAll("ipaddr:192.0.2.12", cache), std::vector<std::string>{"vm-12"});
  // The index answers with both vm-14 and vm-15 for this address, so the update removes the key
  // instead of recording it. The file has no such key, so it stays as written above.
  EXPECT_EQ(FoundAll("ipaddr:192.0.2.14", cache), std::vector<std::string>{"vm-14"});
  EXPECT_EQ(ReadScratch("ip.cache"),
            CacheRecord("ipaddr:192.0.2.12", "uuid:42000000-0000-4000-8000-000000000012"));
}
