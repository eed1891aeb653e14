/*
 * The host disk library stand-in: loads the plug-in as the host does and reports what it exports.
 */
#include <dlfcn.h>

#include <cstdio>

namespace {

const char *const kTables[] = {"TransportPlugin_EntryPoint", "QelKestorPlugin_EntryPoint"};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PLUGIN.so\n", argv[0]);
    return 2;
  }
  void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  std::printf("loaded %s\n", argv[1]);
  for (const char *name : kTables) {
    void *table = dlsym(plugin, name);
    std::printf("  %-28s %s\n", name, table != nullptr ? "exported" : "not exported");
  }
  dlclose(plugin);
  return 0;
}
