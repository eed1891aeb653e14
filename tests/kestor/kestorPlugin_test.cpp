/*
 * The plug-in registry over the test disk plug-in: which libraries and descriptors are taken,
 * iteration with its references, calls back into the registry from Init and Exit, and the
 * unloading at the library's exit.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kestor/kestorMiscDisk.h"
#include "pluginSupport.h"

namespace {

/* The names of the registered plug-ins of a type, newest first. */
std::vector<std::string> Registered(uint32_t type) {
  std::vector<std::string> names;
  KestorPluginIter iter;
  for (KestorPluginNode *node = KestorPlugin_IterFirst(&iter, type); node != nullptr;
       node = KestorPlugin_IterNext(&iter)) {
    names.push_back(node->descriptor->name);
  }
  KestorPlugin_IterEnd(&iter, true);
  return names;
}

using Names = std::vector<std::string>;

class KestorPluginTest : public PluginTest {};

TEST_F(KestorPluginTest, LibraryNeedsDllEndingAndTheExport) {
  ASSERT_TRUE(StandIn_WriteState(
      "dlls.map",
      "testdisk.dll=" + Scratch() + "/testdisk.so\ncase.DLL=" + Scratch() + "/testdisk.so\n"));
  EXPECT_EQ(KestorPlugin_LoadLibrary(Path("case.DLL").c_str()), KESTOR_INVAL);
  EXPECT_TRUE(LogLines_Mention("KESTOR-PLUGIN : Not loading plugin " + Path("case.DLL") +
                               ": Not a shared library.\n"));
  EXPECT_EQ(KestorPlugin_LoadLibrary(Path("absent.dll").c_str()), KESTOR_INVAL);  // not loaded
  ASSERT_TRUE(StandIn_WriteState("dlls.off", "testdisk!QelKestorPlugin_EntryPoint\n"));
  EXPECT_EQ(Load(), KESTOR_INVAL);
  EXPECT_EQ(plugin_->initCalls, 0u);
  EXPECT_TRUE(Registered(KESTOR_PLUGIN_TYPE_DISK2).empty());
  EXPECT_TRUE(ReleaseUnloads());  // the registry gave its reference back
}

struct DescriptorCase {
  const char *what;
  void (*edit)(TestDiskPluginSettings *);
  Names disk;       // type 0, newest first
  Names disk2;      // type 2
  Names nas;        // type 1
  const char *log;  // a line the walk logs, or NULL for none of the registry
  bool keptLoaded;
};
const DescriptorCase kDescriptorCases[] = {
    {"active -1 is skipped silently",
     [](TestDiskPluginSettings *s) { s->slots[0].active = -1; },
     {},
     {},
     {},
     nullptr,
     false},
    {"version 2",
     [](TestDiskPluginSettings *s) { s->slots[0].version = 2; },
     {},
     {},
     {},
     "KESTOR-PLUGIN : Version mismatch: This version of kestor only supports plugins of "
     "version 1, but plugin \"tfile\" in library \"",
     false},
    {"no name",
     [](TestDiskPluginSettings *s) { s->slots[0].name = nullptr; },
     {},
     {},
     {},
     "does not specify a name; not registering the unnamed plugin.\n",
     false},
    {"type 7",
     [](TestDiskPluginSettings *s) { s->slots[0].type = 7; },
     {},
     {},
     {},
     "KESTOR-PLUGIN : Warning: Attempted to register plugin of unsupported type!\n",
     false},
    {"type 1 without PrintablePath",
     [](TestDiskPluginSettings *s) {
       s->slots[0].type = 1;
       s->slots[0].printablePath = nullptr;
     },
     {},
     {},
     {},
     nullptr,
     false},
    {"type 1 complete",
     [](TestDiskPluginSettings *s) { s->slots[0].type = 1; },
     {},
     {},
     {"tfile"},
     nullptr,
     true},
    {"type 2 without PrintablePath or optional slots",
     [](TestDiskPluginSettings *s) {
       s->slots[0].printablePath = nullptr;
       s->slots[0].readMetadata = nullptr;
       s->slots[0].init = nullptr;
     },
     {},
     {"tfile"},
     {},
     nullptr,
     true},
    {"type 0 without ReadWrite",
     [](TestDiskPluginSettings *s) {
       s->slots[0].type = 0;
       s->slots[0].readWrite = nullptr;
     },
     {},
     {},
     {},
     nullptr,
     false},
    {"failing Init",
     [](TestDiskPluginSettings *s) { s->initError = 16000; },
     {},
     {},
     {},
     nullptr,
     false},
    {"a second san of type 2 is refused; san of type 0 beside it is taken",
     [](TestDiskPluginSettings *s) {
       for (uint32_t i = 0; i < 3; i++) {
         s->slots[i] = s->slots[0];
         s->slots[i].name = "san";
         s->list[i] = &s->slots[i];
       }
       s->slots[2].type = 0;
     },
     {"san"},
     {"san"},
     {},
     nullptr,
     true},
    {"a failing descriptor keeps no other from registering",
     [](TestDiskPluginSettings *s) {
       s->slots[1] = s->slots[0];
       s->slots[1].name = "other";
       s->slots[0].version = 3;
       s->list[1] = &s->slots[1];
     },
     {},
     {"other"},
     {},
     "is version 3.\n",
     true},
};

class KestorPluginDescriptorTest : public PluginTest,
                                   public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(KestorPluginDescriptorTest, IsTakenByItsRules) {
  const DescriptorCase &c = GetParam();
  SCOPED_TRACE(c.what);
  c.edit(plugin_);
  EXPECT_EQ(Load(), KESTOR_SUCCESS);  // the walk succeeds whatever it takes
  EXPECT_EQ(Registered(KESTOR_PLUGIN_TYPE_DISK), c.disk);
  EXPECT_EQ(Registered(KESTOR_PLUGIN_TYPE_DISK2), c.disk2);
  EXPECT_EQ(Registered(KESTOR_PLUGIN_TYPE_NAS), c.nas);
  if (c.log != nullptr) {
    EXPECT_TRUE(LogLines_Mention(c.log));
  } else {
    EXPECT_EQ(LogLines_Count("KESTOR-PLUGIN"), 0);
  }
  if (!c.keptLoaded) {
    EXPECT_TRUE(ReleaseUnloads());  // nothing registered: the library went again
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, KestorPluginDescriptorTest,
                         ::testing::ValuesIn(kDescriptorCases));

TEST_F(KestorPluginTest, SameNameAndTypeRegistersOnce) {
  ASSERT_EQ(Load(), KESTOR_SUCCESS);
  EXPECT_EQ(plugin_->initCalls, 1u);
  EXPECT_EQ(Load(), KESTOR_SUCCESS);  // the walk, not the refused descriptor
  EXPECT_EQ(KestorPlugin_Register(nullptr, &plugin_->slots[0]), KESTOR_INVAL);
  EXPECT_EQ(plugin_->initCalls, 1u);  // refused before Init
  EXPECT_EQ(Registered(KESTOR_PLUGIN_TYPE_DISK2), Names{"tfile"});
}

TEST_F(KestorPluginTest, FailingInitGivesThePluginsCode) {
  plugin_->initError = 16000;
  EXPECT_EQ(KestorPlugin_Register(nullptr, &plugin_->slots[0]), Kestor_PluginErrorToKestor(16000));
  EXPECT_TRUE(Registered(KESTOR_PLUGIN_TYPE_DISK2).empty());
}

/* What a plug-in's Init or Exit got back from the registry. */
struct Reentry {
  std::string dll;
  KestorError load = KESTOR_SUCCESS;
  bool locked = true;
  KestorPluginNode *iterated = nullptr;
  int calls = 0;
};
Reentry reentry;

void CallBackIntoRegistry() {
  reentry.calls++;
  reentry.load = KestorPlugin_LoadLibrary(reentry.dll.c_str());
  reentry.locked = KestorPlugin_Lock();
  if (reentry.locked) {
    KestorPlugin_Unlock();
  }
  KestorPluginIter iter;
  reentry.iterated = KestorPlugin_IterFirst(&iter, KESTOR_PLUGIN_TYPE_DISK2);
  KestorPlugin_IterEnd(&iter, true);
}

TEST_F(KestorPluginTest, InitAndExitCallingBackAreRefusedWithoutDeadlock) {
  reentry = Reentry{};
  reentry.dll = DllPath();
  plugin_->slots[0].type = 0;  // unloaded at exit
  plugin_->onInit = CallBackIntoRegistry;
  plugin_->onExit = CallBackIntoRegistry;
  ASSERT_EQ(Load(), KESTOR_SUCCESS);
  EXPECT_EQ(reentry.calls, 1);
  EXPECT_EQ(reentry.load, KESTOR_INVAL);
  EXPECT_FALSE(reentry.locked);
  EXPECT_EQ(reentry.iterated, nullptr);
  EXPECT_EQ(Registered(KESTOR_PLUGIN_TYPE_DISK), Names{"tfile"});
  reentry = Reentry{};
  reentry.dll = DllPath();
  Kestor_Exit();
  EXPECT_EQ(reentry.calls, 1);
  EXPECT_EQ(reentry.load, KESTOR_INVAL);
  EXPECT_FALSE(reentry.locked);
  EXPECT_EQ(plugin_->exitCalls, 1u);
  ASSERT_TRUE(Kestor_InitLibrary());  // for the fixture's exit
}

TEST_F(KestorPluginTest, IterationMovesItsReferenceAndEndDropsOrHandsItOn) {
  List(4);
  plugin_->slots[0].name = "a";
  plugin_->slots[1].name = "b";
  plugin_->slots[1].type = 0;
  plugin_->slots[2].name = "c";
  plugin_->slots[3].name = "d";
  plugin_->slots[3].type = 0;
  ASSERT_EQ(Load(), KESTOR_SUCCESS);
  EXPECT_EQ(Registered(KESTOR_PLUGIN_TYPE_DISK), (Names{"d", "b"}));
  EXPECT_EQ(Registered(KESTOR_PLUGIN_TYPE_DISK2), (Names{"c", "a"}));
  KestorPluginIter iter;
  KestorPluginNode *d = KestorPlugin_IterFirst(&iter, KESTOR_PLUGIN_TYPE_DISK);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->users, 1u);
  KestorPluginNode *b = KestorPlugin_IterNext(&iter);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(d->users, 0u);
  EXPECT_EQ(b->users, 1u);
  KestorPlugin_IterEnd(&iter, false);  // b's reference is now the caller's
  EXPECT_EQ(b->users, 1u);
  EXPECT_EQ(iter.current, nullptr);
  ASSERT_TRUE(KestorPlugin_Lock());
  KestorPluginNode **link = KestorPlugin_Find("b", KESTOR_PLUGIN_TYPE_DISK);
  EXPECT_EQ(link != nullptr ? *link : nullptr, b);
  EXPECT_EQ(KestorPlugin_Find("b", KESTOR_PLUGIN_TYPE_DISK2), nullptr);
  EXPECT_EQ(KestorPlugin_Find("B", KESTOR_PLUGIN_TYPE_DISK), nullptr);
  KestorPlugin_Unlock();
  // Held at exit: reported by name, its Exit not called; the others are unloaded.
  LogLines_Clear();
  Kestor_Exit();
  EXPECT_TRUE(
      LogLines_Mention("KESTOR-PLUGIN : Warning: plugin b is still in use when "
                       "unloading.\n"));
  EXPECT_EQ(LogLines_Count("KESTOR-PLUGIN"), 1);
  EXPECT_EQ(plugin_->exitCalls, 3u);
  ASSERT_TRUE(Kestor_InitLibrary());
  EXPECT_TRUE(Registered(KESTOR_PLUGIN_TYPE_DISK).empty());
}

/* A plug-in type and whether the exit unloads a library of two plug-ins of that type. */
class KestorPluginExitTest : public PluginTest,
                             public ::testing::WithParamInterface<std::pair<uint32_t, bool>> {};

TEST_P(KestorPluginExitTest, UnloadsTheLibraryUnlessAType2PluginCameFromIt) {
  auto [type, unloaded] = GetParam();
  List(2);
  plugin_->slots[1].name = "second";
  plugin_->slots[0].type = type;
  plugin_->slots[1].type = type;
  ASSERT_EQ(Load(), KESTOR_SUCCESS);
  ASSERT_EQ(Registered(type).size(), 2u);
  Kestor_Exit();
  EXPECT_EQ(plugin_->exitCalls, 2u);
  EXPECT_EQ(ReleaseUnloads(), unloaded);
  ASSERT_TRUE(Kestor_InitLibrary());  // for the fixture's exit
}

INSTANTIATE_TEST_SUITE_P(Types, KestorPluginExitTest,
                         ::testing::Values(std::pair<uint32_t, bool>{0, true},
                                           std::pair<uint32_t, bool>{1, true},
                                           std::pair<uint32_t, bool>{2, false}));

TEST_F(KestorPluginTest, LoadPluginsTakesAFile) {
  EXPECT_EQ(Kestor_LoadPlugins(DllPath().c_str()), KESTOR_SUCCESS);
  EXPECT_EQ(Registered(KESTOR_PLUGIN_TYPE_DISK2), Names{"tfile"});
}

}  // namespace
