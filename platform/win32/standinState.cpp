/* The stand-ins' state directory. */
#include "win32/standinState.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps each named state as a plain file below one directory taken from the environment, so
// separate processes see each other's changes through the file system. Reads load the whole file;
// writes fill a temporary file beside the target and rename it into place. Writes and removals
// raise a counter that a cache can compare to learn that its copy may be stale; changes made by
// other processes do not raise it.
std::atomic<uint64_t> stateGeneration{0};

// An empty result means that no directory is set; reading, writing and removing test for it and
// fail.
std::string StatePath(const std::string &name) {
  std::string dir = StandIn_StateDir();
  return dir.empty() ? std::string() : dir + "/" + name;
}

bool MakeParents(const std::string &path) {
  // The search starts at 1 to skip the root slash. For "/s/registry/a" it creates "/s" and
  // "/s/registry"; the last component is left to the caller.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string StandIn_StateDir() {
  const char *dir = getenv("STANDIN_STATE_DIR");
  return dir != nullptr ? std::string(dir) : std::string();
}

bool StandIn_ReadState(const std::string &name, std::string *contents) {
  std::string path = StatePath(name);
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  contents->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) {
      contents->append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  // n is 0 only at the end of the file. After a read error the result is false, though `*contents`
  // may already hold part of the text.
  return n == 0;
}

bool StandIn_WriteState(const std::string &name, const std::string &contents) {
  std::string path = StatePath(name);
  if (path.empty() || !MakeParents(path)) {
    return false;
  }
  // The temporary file lies in the target's directory because rename cannot cross file systems;
  // the process id keeps two writing processes apart.
  std::string temp = path + ".tmp." + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  bool renamed = rename(temp.c_str(), path.c_str()) == 0;
  stateGeneration.fetch_add(1, std::memory_order_acq_rel);
  return renamed;
}

bool StandIn_RemoveState(const std::string &name) {
  std::string path = StatePath(name);
  bool removed = !path.empty() && (unlink(path.c_str()) == 0 || errno == ENOENT);
  stateGeneration.fetch_add(1, std::memory_order_acq_rel);
  return removed;
}

uint64_t StandIn_StateGeneration() {
  return stateGeneration.load(std::memory_order_acquire);
}

bool StandIn_ReadSettings(const std::string &name, std::map<std::string, std::string> *settings) {
  std::string text;
  if (!StandIn_ReadState(name, &text)) {
    return false;
  }
  settings->clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c". Blanks around it
    // are kept.
    size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) {
      continue;
    }
    (*settings)[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return true;
}
