/*
 * kestorHost: the host disk library stand-in as a program. It loads the plug-in, reports what it
 * exports and, given a server, runs one backup session through the transport table: Init,
 * Connect, the usable modes, a token for each disk, Unmount, Disconnect and Exit, printing each
 * step. A failing step ends the program with status 1 and says which step failed.
 */
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/qelKestorHost.h"

namespace {

constexpr uint32_t kReadOnly = 0x4;
constexpr uint32_t kHostLogLevel = 3;

const char kUsage[] =
    "usage: kestorHost PLUGIN.so [--server NAME --port N --thumbprint T --user U --password P\n"
    "                             --vm SPEC [--snapshot ID] [--modes LIST] [--disk PATH]...]\n";

struct Options {
  std::string plugin;
  std::map<std::string, std::string> values;
  std::vector<std::string> disks;

  std::string Get(const std::string &name, const std::string &fallback = "") const {
    auto found = values.find(name);
    return found != values.end() ? found->second : fallback;
  }
};

bool ParseOptions(int argc, char **argv, Options *options) {
  if (argc < 2) {
    return false;
  }
  options->plugin = argv[1];
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) {
      return false;
    }
    if (name == "--disk") {
      options->disks.push_back(argv[i + 1]);
    } else {
      options->values[name.substr(2)] = argv[i + 1];
    }
  }
  return true;
}

/* The host shows a token only up to its server: what follows names the login. */
std::string PrintableToken(const char *token) {
  std::string text = token != nullptr ? token : "";
  size_t at = text.find('@');
  return at == std::string::npos ? text : text.substr(0, at) + "@<server and login hidden>";
}

std::string TakeText(char *text) {
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

int Fail(const std::string &step, const std::string &why) {
  std::fprintf(stderr, "kestorHost: %s failed%s%s\n", step.c_str(), why.empty() ? "" : ": ",
               why.c_str());
  return 1;
}

/* One session through the table; the temporary directory is the host's, in Windows form. */
int RunSession(const TransportPluginTable &table, const Options &options,
               const std::string &tmpDir) {
  const std::string modes = options.Get("modes", "nbd:nbdssl:san");
  const char *normalized =
      table.init(QelKestorHost::WindowsPath(tmpDir).c_str(), modes.c_str(), kHostLogLevel);
  if (normalized == nullptr) {
    return Fail("Init", "no mode list came back");
  }
  std::printf("Init: host modes \"%s\", normalised \"%s\"\n", modes.c_str(), normalized);

  const std::string server = options.Get("server");
  const std::string thumbprint = options.Get("thumbprint");
  const std::string user = options.Get("user");
  const std::string password = options.Get("password");
  const std::string vmSpec = options.Get("vm");
  const std::string snapshot = options.Get("snapshot");
  ConnectParams params{};
  params.vmSpec = const_cast<char *>(vmSpec.c_str());
  params.serverName = const_cast<char *>(server.c_str());
  params.thumbprint = thumbprint.empty() ? nullptr : const_cast<char *>(thumbprint.c_str());
  params.credType = 1;
  params.creds.uid.userName = const_cast<char *>(user.c_str());
  params.creds.uid.password = const_cast<char *>(password.c_str());
  params.port = static_cast<uint32_t>(std::strtoul(options.Get("port", "0").c_str(), nullptr, 10));
  char *error = nullptr;
  TransportConnection connection =
      table.connect(&params, snapshot.empty() ? nullptr : snapshot.c_str(), 1, &error);
  if (connection == nullptr) {
    std::string why = TakeText(error);
    table.exit();
    return Fail("Connect", why);
  }
  TakeText(error);
  std::printf("Connect: %s on %s:%u%s%s\n", vmSpec.c_str(), server.c_str(), params.port,
              snapshot.empty() ? "" : ", snapshot ", snapshot.c_str());
  const char *usable = table.getModes(connection);
  std::printf("GetModes: \"%s\"\n", usable != nullptr ? usable : "");

  for (const std::string &disk : options.disks) {
    DiskToken token{};
    error = nullptr;
    QelError result = table.getToken(connection, disk.c_str(), kReadOnly, &token, &error);
    std::string why = TakeText(error);
    if (result != QEL_OK) {
      std::printf("GetToken %s: no token (code %llu%s%s)\n", disk.c_str(),
                  static_cast<unsigned long long>(result), why.empty() ? "" : ": ", why.c_str());
      continue;
    }
    std::printf("GetToken %s: mode %s, token %s\n", disk.c_str(), token.modeName,
                PrintableToken(token.token).c_str());
    table.releaseToken(connection, &token);
    std::printf("ReleaseToken %s\n", disk.c_str());
  }

  error = nullptr;
  QelError unmounted = table.unmount(connection, vmSpec.c_str(), &error);
  std::string why = TakeText(error);
  if (unmounted != QEL_OK) {
    table.disconnect(connection);
    table.exit();
    return Fail("Unmount", "code " + std::to_string(unmounted) + (why.empty() ? "" : ": " + why));
  }
  std::printf("Unmount: %s\n", vmSpec.c_str());
  table.disconnect(connection);
  std::printf("Disconnect\n");
  table.exit();
  std::printf("Exit\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Steps and failures in the order they happen, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    QelKestorHost::Plugin plugin(options.plugin);
    std::printf("loaded %s\n", options.plugin.c_str());
    const TransportPluginTable *table = plugin.Transport();
    if (table != nullptr) {
      std::printf("  TransportPlugin_EntryPoint  exported: version %u, revision %u\n",
                  table->version, table->revision);
    } else {
      std::printf("  TransportPlugin_EntryPoint  not exported\n");
    }
    std::printf("  QelKestorPlugin_EntryPoint  %s\n",
                plugin.DiskPlugins() != nullptr ? "exported" : "not exported");
    if (options.Get("server").empty()) {
      return 0;
    }
    if (table == nullptr) {
      return Fail("Loading the transport table", "the plug-in does not export it");
    }

    char pattern[] = "/tmp/kestor-host-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      return Fail("Creating the temporary directory", "");
    }
    int status = RunSession(*table, options, pattern);
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return status;
  } catch (const std::exception &error) {
    return Fail("Loading the plug-in", error.what());
  }
}
