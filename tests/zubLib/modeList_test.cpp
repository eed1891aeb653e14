/* Mode list texts: splitting, the normalisation of the host's list, joining. */
#include "zubLib/modeList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ZubLib::Transport::JoinModeList;
using ZubLib::Transport::NormalizeModeList;
using ZubLib::Transport::SplitModeList;

TEST(ModeList, SplitDropsEmptyNamesAndKeepsEverythingElse) {
  struct Case {
    const char *text;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {"", {}},
      {":", {}},
      {":nbd::san:", {"nbd", "san"}},
      {"nbd", {"nbd"}},
      {"nbd:nbd", {"nbd", "nbd"}},
      // Nothing is trimmed and case is kept.
      {" nbd :NBD", {" nbd ", "NBD"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitModeList(c.text), c.names);
  }
}

TEST(ModeList, NormalizePutsLeftoversFirstThenTheRegistryOrder) {
  struct Case {
    const char *requested;
    const char *normalized;
  };
  const Case kCases[] = {
      {"nbd:san", "san:hotadd:nbd"},
      {"", "hotadd"},
      // "hotadd" needs no plug-in: the request keeps it as a leftover and the registry adds it.
      {"hotadd", "hotadd:hotadd"},
      {"vendor:nbd", "vendor:hotadd:nbd"},
      {"nbd:nbd", "nbd:hotadd:nbd"},
      {"NBD", "NBD:hotadd"},
      {"nbdssl:nbd:san", "san:hotadd:nbdssl:nbd"},
      {"::x::", "x:hotadd"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(NormalizeModeList(c.requested), c.normalized);
  }
}

TEST(ModeList, JoinPutsOneColonBetweenNames) {
  EXPECT_EQ(JoinModeList({}), "");
  EXPECT_EQ(JoinModeList({"san"}), "san");
  EXPECT_EQ(JoinModeList({"san", "nbd"}), "san:nbd");
  // An empty name still takes its place.
  EXPECT_EQ(JoinModeList({"san", "", "nbd"}), "san::nbd");
}

}  // namespace
