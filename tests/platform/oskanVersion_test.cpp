#include "oskan/oskan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Oskan::Version;

const Version &V(const char *name) {
  const Version *version = Oskan::FindVersionByNuskName(name);
  if (version == nullptr) {
    ADD_FAILURE() << "no version " << name;
    return *Oskan::FindVersionByNuskName("qiv.version.version11");
  }
  return *version;
}

std::vector<std::string> Names(const std::vector<const Version *> &versions) {
  std::vector<std::string> names;
  for (const Version *version : versions) {
    names.push_back(version->GetName());
  }
  return names;
}

TEST(OskanVersion, LookupsByNameAndByNamespaceAndText) {
  struct Case {
    const char *name;
    const char *wsdlName;
    const char *versionText;
    const char *apiNamespace;
  };
  const Case kCases[] = {
      {"qiv.version.version1", "qiv25", "1.0", "qiv25/1.0"},
      {"qiv.version.version11", "qiv25", "11.0", "qiv25/11.0"},
      {"zela3.version.version2", "zela3", "2.0", "zela3/2.0"},
      {"nfc.version.version1", "nfc", "1.0", "nfc/1.0"},
      {"zel.version.version3", "zel", "3.0", "zel/3.0"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Version *version = Oskan::FindVersionByNuskName(c.name);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->GetName(), c.name);
    EXPECT_EQ(version->GetWsdlName(), c.wsdlName);
    EXPECT_EQ(version->GetVersionText(), c.versionText);
    EXPECT_EQ(version->GetNamespace(), c.apiNamespace);
    EXPECT_EQ(Oskan::FindVersion(c.wsdlName, c.versionText), version);
  }
  EXPECT_EQ(Oskan::FindVersionByNuskName("qiv.version.version12"), nullptr);
  EXPECT_EQ(Oskan::FindVersionByNuskName("latest"), nullptr);
  EXPECT_EQ(Oskan::FindVersion("qiv25", "12.0"), nullptr);
  EXPECT_EQ(Oskan::FindVersion("qiv", "11.0"), nullptr);
  EXPECT_EQ(Oskan::FindVersion("zel", "11.0"), nullptr);
}

TEST(OskanVersion, IndirectVersionStandsForVersion11) {
  const Version &internal = V("qiv.version.internal11");
  const Version &v11 = V("qiv.version.version11");
  EXPECT_EQ(internal.GetReferred(), &v11);
  EXPECT_EQ(v11.GetCounterpart(), &internal);
  EXPECT_EQ(v11.GetReferred(), nullptr);
  EXPECT_EQ(internal.GetCounterpart(), nullptr);
  EXPECT_EQ(V("qiv.version.version10").GetCounterpart(), nullptr);
  /* The text lookup finds the direct version only. */
  EXPECT_EQ(Oskan::FindVersion("qiv25", "11.0"), &v11);
  EXPECT_TRUE(internal.IsCompatible(V("qiv.version.version8")));
  EXPECT_TRUE(v11.IsCompatible(internal));
}

TEST(OskanVersion, CompatibleListsAreOldestFirstAndEndInTheVersion) {
  struct Case {
    const char *name;
    std::vector<std::string> compatible;
  };
  const Case kCases[] = {
      {"qiv.version.version1", {"qiv.version.version1"}},
      {"qiv.version.version4",
       {"qiv.version.version1", "qiv.version.version2", "qiv.version.version3",
        "qiv.version.version4"}},
      {"qiv.version.version5", {"qiv.version.version3", "qiv.version.version5"}},
      {"qiv.version.version7",
       {"qiv.version.version5", "qiv.version.version6", "qiv.version.version7"}},
      {"zel.version.version1",
       {"zel.version.version1", "qiv.version.version5", "qiv.version.version6",
        "qiv.version.version7"}},
      {"nfc.version.version2", {"nfc.version.version1", "nfc.version.version2"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(V(c.name).GetCompatible()), c.compatible);
  }
}

/* The choice negotiation makes: same, local compatible, remote compatible, or the list walked
 * from its newest entry; written here from the rule, not from the client's code. */
const Version *Choose(const Version &remote, const Version &local) {
  if (&remote == &local) {
    return &local;
  }
  if (local.IsCompatible(remote)) {
    return &remote;
  }
  if (remote.IsCompatible(local)) {
    return &local;
  }
  const auto &list = local.GetCompatible();
  for (auto entry = list.rbegin(); entry != list.rend(); ++entry) {
    if (remote.IsCompatible(**entry)) {
      return *entry;
    }
  }
  return nullptr;
}

TEST(OskanVersion, TableReachesEveryNegotiationCase) {
  enum Step { kSame, kLocalCompatible, kRemoteCompatible, kWalk, kNone };
  struct Case {
    const char *local;
    const char *remote;
    Step step;
    const char *chosen;
  };
  const Case kCases[] = {
      {"qiv.version.version11", "qiv.version.version11", kSame, "qiv.version.version11"},
      {"qiv.version.version11", "qiv.version.version8", kLocalCompatible, "qiv.version.version8"},
      {"qiv.version.version5", "qiv.version.version3", kLocalCompatible, "qiv.version.version3"},
      {"qiv.version.version8", "qiv.version.version11", kRemoteCompatible, "qiv.version.version8"},
      {"qiv.version.version5", "qiv.version.version4", kWalk, "qiv.version.version3"},
      {"qiv.version.version11", "qiv.version.version3", kNone, nullptr},
      {"qiv.version.version6", "qiv.version.version3", kNone, nullptr},
      {"qiv.version.version4", "qiv.version.version5", kWalk, "qiv.version.version3"},
      {"zel.version.version3", "zel.version.version2", kLocalCompatible, "zel.version.version2"},
      {"zela3.version.version1", "zela3.version.version2", kRemoteCompatible,
       "zela3.version.version1"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.local) + " against " + c.remote);
    const Version &local = V(c.local);
    const Version &remote = V(c.remote);
    Step step = &local == &remote                  ? kSame
                : local.IsCompatible(remote)       ? kLocalCompatible
                : remote.IsCompatible(local)       ? kRemoteCompatible
                : Choose(remote, local) != nullptr ? kWalk
                                                   : kNone;
    EXPECT_EQ(step, c.step);
    const Version *chosen = Choose(remote, local);
    EXPECT_EQ(chosen != nullptr ? chosen->GetName() : "", c.chosen != nullptr ? c.chosen : "");
  }
}

/* Discovery through the qiv document, written from its rule: walk the lists downwards while the
 * current version lists the server's qiv version. */
const Version *Discover(const Version &local, const Version &remoteQiv) {
  const Version *current = &local;
  const Version *result = nullptr;
  for (int round = 0; round < 100; round++) {
    const Version *candidate = nullptr;
    bool found = false;
    for (const Version *entry : current->GetCompatible()) {
      if (entry->GetWsdlName() == local.GetWsdlName() && entry != current) {
        if (candidate == nullptr || entry->IsCompatible(*candidate)) {
          candidate = entry;
        }
      } else if (entry == &remoteQiv) {
        found = true;
        result = current;
      }
    }
    if (!found || candidate == nullptr) {
      return result;
    }
    current = candidate;
  }
  ADD_FAILURE() << "discovery does not end";
  return nullptr;
}

TEST(OskanVersion, ZelVersionsAreFoundThroughTheServersQivVersion) {
  struct Case {
    const char *local;
    const char *remoteQiv;
    const char *found;
  };
  const Case kCases[] = {
      {"zel.version.version3", "qiv.version.version11", "zel.version.version3"},
      {"zel.version.version3", "qiv.version.version9", "zel.version.version2"},
      {"zel.version.version3", "qiv.version.version6", "zel.version.version1"},
      {"zel.version.version2", "qiv.version.version11", nullptr},
      {"zel.version.version3", "qiv.version.version3", nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.local) + " with " + c.remoteQiv);
    const Version *found = Discover(V(c.local), V(c.remoteQiv));
    EXPECT_EQ(found != nullptr ? found->GetName() : "", c.found != nullptr ? c.found : "");
  }
}

}  // namespace
