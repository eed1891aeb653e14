/*
 * kestorHost: the host disk library stand-in as a program. It loads the plug-in, reports what it
 * exports and, given a server, runs one backup session through the transport table: Init,
 * Connect, the usable modes, a token for each disk, Unmount, Disconnect and Exit, printing each
 * step; SAN access stays allowed inside a virtual machine (SetOption kind 3), as the host may run
 * in the proxy. Given backup modes ("nbd", "nbdssl", "san", "hotadd"), it connects once more for
 * each of them, narrows the connection to that mode and backs up every disk through its token: a
 * network token opened by its own copy of the disk library (its network extent and NBD client,
 * "NBD_AIO" from the feature switch file), a "san" token by the same library with the plug-in's
 * "san" disk plug-in loaded into its registry, a "hotadd" token (a stub descriptor of the disk
 * attached to this machine) by the same library, the whole disk copied into a local raw file,
 * and the copy's SHA-256 compared with the checksum expected of the source. A "hotadd" backup
 * runs on two connections: the first with the strict check of the attached disks' states
 * (SetOption kind 5), the second also without NFC sessions (kind 4: the descriptors' metadata
 * through the server's file access). A failing step (or a checksum that differs) ends the program
 * with status 1 and says which step failed. With --open-disk it instead opens a disk by path
 * through its own copy of the disk library and prints the disk's SHA-256 (with
 * --ring-password-file a user ring of that file's password opens encrypted disks); with --clone
 * it makes a full clone of a disk by path through the same library, and with --delete-disk it
 * deletes a disk by path with every file that belongs to it. It prints its open descriptors and
 * threads before Init and after Exit ("resources before: ..." and "resources after: ..."), so
 * that a caller sees what a session leaves behind. With --tmp-dir the host's temporary directory
 * is that one, kept after the run, and with --cleanup yes the session runs the table's Cleanup
 * over it after Init and prints what it removed and what remains.
 */
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "featureState/featureState.h"
#include "host/cloneDisk.h"
#include "host/deleteDisk.h"
#include "host/hostThumbprint.h"
#include "host/networkDiskCopy.h"
#include "host/openDisk.h"
#include "host/hostPluginLoad.h"
#include "host/uidLogin.h"
#include "host/qelKestorHost.h"

namespace {

constexpr uint32_t kReadOnly = 0x4;
constexpr uint32_t kHostLogLevel = 3;

const char kUsage[] =
    "usage: kestorHost PLUGIN.so [--server NAME --port N --thumbprint T --user U --password P\n"
    "                             --vm SPEC [--snapshot ID] [--modes LIST] [--disk PATH]...\n"
    "                             [--backup MODES --host-thumbprint T --expect PATH|SHA256...\n"
    "                              [--backup-dir DIR]] [--tmp-dir DIR] [--cleanup yes]]\n"
    "       kestorHost --open-disk PATH [--copy-to FILE] [--expect SHA256]\n"
    "                              [--ring-password-file FILE]\n"
    "       kestorHost --clone SRC DST --create-type NAME [--adapter NAME]\n"
    "       kestorHost --delete-disk PATH\n";

struct Options {
  std::string plugin;
  std::map<std::string, std::string> values;
  std::vector<std::string> disks;
  std::map<std::string, std::string> expected;  // disk path -> SHA-256 of the source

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
    } else if (name == "--expect") {
      std::string value = argv[i + 1];
      size_t bar = value.rfind('|');
      if (bar == std::string::npos) {
        return false;
      }
      options->expected[value.substr(0, bar)] = value.substr(bar + 1);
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

/* The login and machine of the options, as the host hands them to Connect. */
class Login {
 public:
  explicit Login(const Options &options)
      : server_(options.Get("server")),
        thumbprint_(options.Get("thumbprint")),
        user_(options.Get("user")),
        password_(options.Get("password")),
        vmSpec_(options.Get("vm")),
        snapshot_(options.Get("snapshot")),
        params_(QelKestorHost::UidConnectParams(
            vmSpec_, server_, thumbprint_, user_, password_,
            static_cast<uint32_t>(std::strtoul(options.Get("port", "0").c_str(), nullptr, 10)))) {}

  /* A connection, or null with the reason in *why. */
  TransportConnection Connect(const TransportPluginTable &table, std::string *why) {
    char *error = nullptr;
    TransportConnection connection =
        table.connect(&params_, snapshot_.empty() ? nullptr : snapshot_.c_str(), 1, &error);
    *why = TakeText(error);
    if (connection != nullptr) {
      std::printf("Connect: %s on %s:%u%s%s\n", vmSpec_.c_str(), server_.c_str(), params_.port,
                  snapshot_.empty() ? "" : ", snapshot ", snapshot_.c_str());
    }
    return connection;
  }

  /* The table's Cleanup of what earlier sessions left in the temporary directory. */
  bool Cleanup(const TransportPluginTable &table, std::string *why) {
    uint32_t cleaned = 0;
    uint32_t remaining = 0;
    char *error = nullptr;
    QelError result = table.cleanup(&params_, &cleaned, &remaining, &error);
    std::string text = TakeText(error);
    if (result != QEL_OK) {
      *why = "code " + std::to_string(result) + (text.empty() ? "" : ": " + text);
      return false;
    }
    std::printf("Cleanup: %u cleaned up, %u remaining\n", cleaned, remaining);
    return true;
  }

  /* Unmount and Disconnect; false (after disconnecting) when Unmount failed. */
  bool End(const TransportPluginTable &table, TransportConnection connection, std::string *why) {
    char *error = nullptr;
    QelError unmounted = table.unmount(connection, vmSpec_.c_str(), &error);
    std::string text = TakeText(error);
    if (unmounted == QEL_OK) {
      std::printf("Unmount: %s\n", vmSpec_.c_str());
    } else {
      *why = "code " + std::to_string(unmounted) + (text.empty() ? "" : ": " + text);
    }
    table.disconnect(connection);
    std::printf("Disconnect\n");
    return unmounted == QEL_OK;
  }

 private:
  std::string server_;
  std::string thumbprint_;
  std::string user_;
  std::string password_;
  std::string vmSpec_;
  std::string snapshot_;
  ConnectParams params_;
};

/* A file name for the copy of a disk through a mode: each run of other characters of the path
 * than letters, digits, '.' and '-' becomes one '_'. */
std::string CopyFileName(const std::string &mode, const std::string &disk) {
  std::string name = mode + "-";
  for (char c : disk) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-') {
      name += c;
    } else if (name.back() != '_') {
      name += '_';
    }
  }
  return name + ".raw";
}

/* One progress line for every tenth of the disk, and the last. */
QelKestorHost::CopyProgress ProgressLines() {
  auto printed = std::make_shared<uint64_t>(0);
  return [printed](uint64_t done, uint64_t total) {
    uint64_t tenth = total / 10 == 0 ? 1 : total / 10;
    if (done == total || done / tenth != *printed / tenth) {
      std::printf("  copied %llu of %llu bytes (%llu%%)\n", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total),
                  static_cast<unsigned long long>(total == 0 ? 100 : done * 100 / total));
      *printed = done;
    }
  };
}

/* The thumbprint the host checks the token's daemon against, and the server it names. */
struct HostIdentity {
  std::string server;
  std::string thumbprint;  // "" when none was given
};

/* Whether the copy's checksum is the source's, as the host prints it. */
bool SameAsSource(const std::string &file, const QelKestorHost::NetworkDiskCopy &copy,
                  const std::string &expected, std::string *why) {
  bool same = copy.sha256 == expected;
  std::printf("  %s: %llu bytes, sha256 %s, testbed's sha256 %s: %s\n", file.c_str(),
              static_cast<unsigned long long>(copy.capacity), copy.sha256.c_str(), expected.c_str(),
              same ? "equal" : "DIFFERENT");
  if (!same) {
    *why = "the copy's checksum differs from the source's";
  }
  return same;
}

/* The disk's copy through the token, checked against the source's checksum. */
bool BackUpDisk(const std::string &mode, const std::string &disk, const char *token,
                const std::string &expected, const std::string &backupDir,
                const HostIdentity &identity, const std::string &pluginFile, std::string *why) {
  const std::string file = backupDir + "/" + CopyFileName(mode, disk);
  QelKestorHost::NetworkDiskCopy copy;
  if (mode == "san") {
    // A "san://" path goes to the disk plug-in of that name, as the host's disk library does.
    if (!QelKestorHost::CopyNetworkDisk(
            token != nullptr ? token : "", file, ProgressLines(), &copy, why,
            [&](std::string *loadWhy) { return QelKestorHost::LoadSanPlugin(pluginFile, loadWhy); })) {
      return false;
    }
    return SameAsSource(file, copy, expected, why);
  }
  // A "hotadd" token is the path of a stub descriptor of the disk attached to this machine,
  // opened as any disk by path; a network token needs the daemon's thumbprint.
  if (mode != "nbd" && mode != "nbdssl" && mode != "hotadd") {
    *why = "not a disk token of a known mode";
    return false;
  }
  // The NBD client uses up one registration at each open.
  if (mode != "hotadd" && !identity.thumbprint.empty()) {
    if (!QelKestorHost::RegisterHostThumbprint(identity.server, identity.thumbprint)) {
      *why = "not a thumbprint: " + identity.thumbprint;
      return false;
    }
    std::printf("  host thumbprint registered for %s\n", identity.server.c_str());
  }
  if (!QelKestorHost::CopyNetworkDisk(token != nullptr ? token : "", file, ProgressLines(), &copy,
                                      why)) {
    return false;
  }
  return SameAsSource(file, copy, expected, why);
}

/* A connection narrowed to the mode, and every disk backed up through its token. */
int BackUpThroughMode(const TransportPluginTable &table, const Options &options, Login &login,
                      const std::string &mode, const std::string &backupDir,
                      const HostIdentity &identity) {
  const std::string step = "Backup through " + mode;
  std::string why;
  TransportConnection connection = login.Connect(table, &why);
  if (connection == nullptr) {
    return Fail(step + ": Connect", why);
  }
  table.setModes(connection, mode.c_str());
  const char *usable = table.getModes(connection);
  std::printf("SetModes \"%s\": \"%s\"\n", mode.c_str(), usable != nullptr ? usable : "");
  bool ok = usable != nullptr && mode == usable;
  if (!ok) {
    why = "the connection does not offer the mode";
  }
  for (size_t i = 0; ok && i < options.disks.size(); i++) {
    const std::string &disk = options.disks[i];
    auto expected = options.expected.find(disk);
    if (expected == options.expected.end()) {
      why = "no checksum of " + disk + " to compare with";
      ok = false;
      break;
    }
    DiskToken token{};
    char *error = nullptr;
    QelError result = table.getToken(connection, disk.c_str(), kReadOnly, &token, &error);
    std::string text = TakeText(error);
    if (result != QEL_OK || mode != token.modeName) {
      why = "GetToken " + disk + " gave " +
            (result != QEL_OK ? "code " + std::to_string(result) + (text.empty() ? "" : ": " + text)
                              : std::string("a token of mode ") + token.modeName);
      if (result == QEL_OK) {
        table.releaseToken(connection, &token);
      }
      ok = false;
      break;
    }
    std::printf("GetToken %s: mode %s, token %s\n", disk.c_str(), token.modeName,
                PrintableToken(token.token).c_str());
    ok = BackUpDisk(mode, disk, token.token, expected->second, backupDir, identity,
                    options.plugin, &why);
    if (!ok) {
      why = disk + ": " + why;
    }
    table.releaseToken(connection, &token);
    std::printf("ReleaseToken %s\n", disk.c_str());
  }
  std::string endWhy;
  bool ended = login.End(table, connection, &endWhy);
  if (!ok) {
    return Fail(step, why);
  }
  return ended ? 0 : Fail(step + ": Unmount", endWhy);
}

/* Switches a process-wide option of the plug-in on (any value but NULL); false when refused. */
bool SwitchOn(const TransportPluginTable &table, uint32_t kind, const char *what) {
  static int on = 1;
  if (table.setOption(kind, &on) != QEL_OK) {
    return false;
  }
  std::printf("SetOption %u: %s\n", kind, what);
  return true;
}

/* This host may run inside the proxy virtual machine of its hot-add backups, and "san" stays a
 * mode of its connections there. */
bool AllowSanInProxy(const TransportPluginTable &table) {
  return SwitchOn(table, 3, "SAN allowed inside a virtual machine");
}

/* The hot-add backup, first with the strict check of the attached disks' states, then on a
 * second connection that reads the descriptors' metadata without NFC sessions too. */
int BackUpThroughHotAdd(const TransportPluginTable &table, const Options &options, Login &login,
                        const std::string &backupDir, const HostIdentity &identity) {
  if (!SwitchOn(table, 5, "strict disk status check")) {
    return Fail("SetOption 5", "the plug-in refused it");
  }
  if (int status = BackUpThroughMode(table, options, login, "hotadd", backupDir, identity)) {
    return status;
  }
  if (!SwitchOn(table, 4, "hot-add without NFC sessions")) {
    return Fail("SetOption 4", "the plug-in refused it");
  }
  return BackUpThroughMode(table, options, login, "hotadd", backupDir, identity);
}

/* What the process holds now: entries of a /proc/self directory. */
size_t CountEntries(const char *dir) {
  std::error_code error;
  size_t count = 0;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    count++;
  }
  return count;
}

void PrintResources(const char *when) {
  std::printf("resources %s: descriptors %zu threads %zu\n", when, CountEntries("/proc/self/fd"),
              CountEntries("/proc/self/task"));
}

/* The session through the table; the temporary directory is the host's, in Windows form. */
int RunSession(const TransportPluginTable &table, const Options &options,
               const std::string &tmpDir) {
  const std::string modes = options.Get("modes", "nbd:nbdssl:san");
  const char *normalized =
      table.init(QelKestorHost::WindowsPath(tmpDir).c_str(), modes.c_str(), kHostLogLevel);
  if (normalized == nullptr) {
    return Fail("Init", "no mode list came back");
  }
  std::printf("Init: host modes \"%s\", normalised \"%s\"\n", modes.c_str(), normalized);
  if (!AllowSanInProxy(table)) {
    table.exit();
    return Fail("SetOption 3", "the plug-in refused it");
  }

  Login login(options);
  std::string why;
  if (options.Get("cleanup") == "yes" && !login.Cleanup(table, &why)) {
    table.exit();
    return Fail("Cleanup", why);
  }
  TransportConnection connection = login.Connect(table, &why);
  if (connection == nullptr) {
    table.exit();
    return Fail("Connect", why);
  }
  const char *usable = table.getModes(connection);
  std::printf("GetModes: \"%s\"\n", usable != nullptr ? usable : "");

  for (const std::string &disk : options.disks) {
    DiskToken token{};
    char *error = nullptr;
    QelError result = table.getToken(connection, disk.c_str(), kReadOnly, &token, &error);
    std::string text = TakeText(error);
    if (result != QEL_OK) {
      std::printf("GetToken %s: no token (code %llu%s%s)\n", disk.c_str(),
                  static_cast<unsigned long long>(result), text.empty() ? "" : ": ", text.c_str());
      continue;
    }
    std::printf("GetToken %s: mode %s, token %s\n", disk.c_str(), token.modeName,
                PrintableToken(token.token).c_str());
    table.releaseToken(connection, &token);
    std::printf("ReleaseToken %s\n", disk.c_str());
  }
  if (!login.End(table, connection, &why)) {
    table.exit();
    return Fail("Unmount", why);
  }

  // The daemon of the host the tickets name is checked against the thumbprint the table holds
  // for it, where the host's NBD client finds it.
  const HostIdentity identity{options.Get("server"), options.Get("host-thumbprint")};
  const std::string backupDir = options.Get("backup-dir", tmpDir);
  const std::string backupModes = options.Get("backup");
  if (!backupModes.empty()) {
    FeatureStateLib_Load();
    std::printf("Feature switch NBD_AIO: %s\n",
                *FeatureStateLib_NBD_AIO.load() ? "enabled" : "disabled");
  }
  for (size_t start = 0; !backupModes.empty() && start <= backupModes.size();) {
    size_t end = std::min(backupModes.find(':', start), backupModes.size());
    const std::string mode = backupModes.substr(start, end - start);
    int status = mode == "hotadd"
                     ? BackUpThroughHotAdd(table, options, login, backupDir, identity)
                     : BackUpThroughMode(table, options, login, mode, backupDir, identity);
    if (status != 0) {
      table.exit();
      return status;
    }
    start = end + 1;
  }
  table.exit();
  std::printf("Exit\n");
  return 0;
}
}  // namespace

int main(int argc, char **argv) {
  // Steps and failures in the order they happen, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  if (argc >= 3 && std::string(argv[1]) == "--open-disk") {
    std::map<std::string, std::string> values;
    for (int i = 3; i + 1 < argc && (argc - i) % 2 == 0; i += 2) {
      values[argv[i]] = argv[i + 1];
    }
    size_t known = values.count("--copy-to") + values.count("--expect") +
                   values.count("--ring-password-file");
    if ((argc - 3) % 2 != 0 || values.size() != known) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return QelKestorHost::OpenDiskAndDigest(argv[2], values["--copy-to"], values["--expect"],
                                            values["--ring-password-file"]);
  }
  if (argc >= 4 && std::string(argv[1]) == "--clone") {
    std::map<std::string, std::string> values;
    for (int i = 4; i + 1 < argc; i += 2) {
      values[argv[i]] = argv[i + 1];
    }
    if ((argc - 4) % 2 != 0 || values.count("--create-type") == 0 ||
        values.size() != 1 + values.count("--adapter")) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return QelKestorHost::CloneDisk(argv[2], argv[3], values["--create-type"], values["--adapter"]);
  }
  if (argc >= 2 && std::string(argv[1]) == "--delete-disk") {
    if (argc != 3) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return QelKestorHost::DeleteDisk(argv[2]);
  }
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
    const std::string kept = options.Get("tmp-dir");
    if (kept.empty() && mkdtemp(pattern) == nullptr) {
      return Fail("Creating the temporary directory", "");
    }
    PrintResources("before");
    int status = RunSession(*table, options, kept.empty() ? pattern : kept);
    PrintResources("after");
    if (kept.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(pattern, ignored);
    }
    return status;
  } catch (const std::exception &error) {
    return Fail("Loading the plug-in", error.what());
  }
}
