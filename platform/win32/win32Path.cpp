/* Windows paths at the stand-in's border. */
#include "win32/win32Path.h"

#include "win32/standinObject.h"
#include "win32/standinState.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

// Translates between Windows paths and host paths through a list of roots, and offers the path
// functions built on that. StandIn_HostPath makes a path absolute with FullPath, picks its root
// from ReadRoots and then resolves one component at a time against the real directories, falling
// back on short-name aliases. StandIn_WindowsPath goes the other way by the longest matching host
// prefix, and FullPath depends on it for the current directory. The state texts are read again on
// each use, so nothing is cached between calls. PathCanonicalizeW stands apart and works on the
// text alone.
struct Root {
  std::u16string windows;  // "C:" or "\\server\share", upper-case drive letter
  std::string host;        // without a trailing "/" (empty for "/")
};

bool IsSep(char16_t c) {
  return c == u'\\' || c == u'/';
}

// Folds only ASCII a to z. Names that differ in the case of another letter, such as an umlaut,
// therefore compare as different.
char16_t Upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool EqualNoCase(const std::u16string &a, const std::u16string &b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char16_t x, char16_t y) { return Upper(x) == Upper(y); });
}

bool EqualNoCase(const std::string &a, const std::string &b) {
  return EqualNoCase(StandIn_Widen(a), StandIn_Widen(b));
}

// Turns "/" into the empty string, so that appending "/" and a component never doubles the slash.
std::string TrimHost(std::string host) {
  while (!host.empty() && host.back() == '/') {
    host.pop_back();
  }
  return host;
}

std::vector<Root> ReadRoots() {
  std::vector<Root> roots;
  std::string text;
  if (StandIn_ReadState("drives", &text)) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      // Splits at the first blank: "D: /some/dir" gives "D:" and "/some/dir". The directory may
      // hold blanks, the root name may not. Lines without a blank, or starting with one, are
      // skipped.
      size_t blank = line.find(' ');
      if (blank == std::string::npos || blank == 0) {
        continue;
      }
      std::u16string name = StandIn_Widen(line.substr(0, blank));
      for (auto &c : name) {
        // Only two-unit names, the drives, are put in upper case; a share keeps its spelling. The
        // check for "C:" below compares exactly and relies on this.
        c = c == u'/' ? u'\\' : name.size() == 2 ? Upper(c) : c;
      }
      roots.push_back({name, TrimHost(line.substr(blank + 1))});
    }
  }
  // Ensures that a "C:" root exists. The empty host stands for "/", so it matches any absolute
  // host path when no longer root does.
  if (std::none_of(roots.begin(), roots.end(), [](const Root &r) { return r.windows == u"C:"; })) {
    roots.push_back({u"C:", ""});
  }
  return roots;
}

// Empty components are dropped, so "\a\\b\" gives just "a" and "b". Callers that care about a
// trailing separator have to look for it themselves.
std::vector<std::u16string> SplitComponents(const std::u16string &rest) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : rest) {
    if (IsSep(c)) {
      if (!part.empty()) {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) {
    parts.push_back(part);
  }
  return parts;
}

std::u16string CurrentDirectory() {
  char buf[4096];
  return StandIn_WindowsPath(getcwd(buf, sizeof buf) != nullptr ? buf : "/");
}

/* Length of the root of a full path: "C:" or "\\server\share" (0 when it has none). */
size_t RootLength(const std::u16string &path) {
  if (path.size() >= 2 && path[1] == u':') {
    return 2;
  }
  if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
    // For "\\server\share\dir" the separators found are at 8 and 14, and 14 is the length of
    // "\\server\share". Without a share, or with nothing after it, the whole path is the root.
    size_t server = path.find_first_of(u"\\/", 2);
    if (server == std::u16string::npos) {
      return path.size();
    }
    size_t share = path.find_first_of(u"\\/", server + 1);
    return share == std::u16string::npos ? path.size() : share;
  }
  return 0;
}

// Works in two steps: it first puts a drive, share or current directory in front as needed, then
// resolves the components after the root. ".." can thus never remove the root.
std::u16string FullPath(const std::u16string &in) {
  if (in.rfind(u"\\\\?\\", 0) == 0) {
    return in;
  }
  std::u16string path;
  if (in.size() >= 2 && in[1] == u':') {
    std::u16string cwd = CurrentDirectory();
    bool rooted = in.size() > 2 && IsSep(in[2]);
    if (rooted) {
      path = in;
    } else if (Upper(cwd[0]) == Upper(in[0])) {
      // A drive-relative path continues from the current directory only when that is on the same
      // drive. With "D:\work" current, "D:a" becomes "D:\work\a"; with "C:\work" current it
      // becomes "D:\a", as no directory is remembered per drive.
      path = cwd + u"\\" + in.substr(2);
    } else {
      path = std::u16string(1, Upper(in[0])) + u":\\" + in.substr(2);
    }
  } else if (in.size() >= 2 && IsSep(in[0]) && IsSep(in[1])) {
    path = in;
  } else if (!in.empty() && IsSep(in[0])) {
    path = CurrentDirectory().substr(0, 2) + in;
  } else {
    path = CurrentDirectory() + u"\\" + in;
  }
  size_t rootLength = RootLength(path);
  std::u16string root = path.substr(0, rootLength);
  for (auto &c : root) {
    c = c == u'/' ? u'\\' : c;
  }
  if (rootLength == 2) {
    root[0] = Upper(root[0]);
  }
  std::vector<std::u16string> parts;
  for (std::u16string part : SplitComponents(path.substr(rootLength))) {
    if (part == u".") {
      continue;
    }
    if (part == u"..") {
      // A ".." with nothing left to remove is ignored: "C:\..\a" gives "C:\a".
      if (!parts.empty()) {
        parts.pop_back();
      }
      continue;
    }
    // Drops one trailing dot, as in "a.", but leaves "a.." alone here. If that is the last
    // component, the loop further down strips the rest.
    if (part.size() > 1 && part.back() == u'.' && part[part.size() - 2] != u'.') {
      part.pop_back();
    }
    parts.push_back(part);
  }
  // Judged on the path as joined, before trimming. After a closing separator the last component
  // keeps its trailing blanks, and the separator is put back at the end.
  bool endsInSep = IsSep(path.back()) && !parts.empty();
  if (!endsInSep && !parts.empty()) {
    std::u16string &last = parts.back();
    while (!last.empty() && (last.back() == u'.' || last.back() == u' ')) {
      last.pop_back();
    }
    // A last component made of dots and blanks alone vanishes: "C:\a\..." becomes "C:\a".
    if (last.empty()) {
      parts.pop_back();
    }
  }
  std::u16string out = root;
  for (const auto &part : parts) {
    out += u"\\" + part;
  }
  // A bare root needs its separator, since "C:" alone would mean the current directory of that
  // drive.
  if (parts.empty() || endsInSep) {
    out += u"\\";
  }
  return out;
}

struct Alias {
  std::u16string longPath;  // the long Windows path
  std::u16string shortName;
};

std::vector<Alias> ReadAliases() {
  std::vector<Alias> aliases;
  std::string text;
  if (StandIn_ReadState("shortnames", &text)) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      // The tab separates the two names because long paths may contain blanks. Lines without one
      // are skipped.
      size_t tab = line.find('\t');
      if (tab != std::string::npos) {
        aliases.push_back(
            {StandIn_Widen(line.substr(0, tab)), StandIn_Widen(line.substr(tab + 1))});
      }
    }
  }
  return aliases;
}

/* The long name an 8.3 alias of the state stands for in the directory `dirWindows`. */
bool LookUpAlias(const std::u16string &dirWindows, const std::u16string &name,
                 std::u16string *longName) {
  for (const Alias &alias : ReadAliases()) {
    // Compares the alias's parent directory with dirWindows, which carries no trailing separator.
    // For "C:\Program Files" the parent is "C:", the same form StandIn_HostPath starts from.
    size_t sep = alias.longPath.find_last_of(u"\\/");
    if (sep != std::u16string::npos && EqualNoCase(alias.longPath.substr(0, sep), dirWindows) &&
        EqualNoCase(alias.shortName, name)) {
      *longName = alias.longPath.substr(sep + 1);
      return true;
    }
  }
  return false;
}

/* The entry of `dir` that stands for `name`: exact, the single one equal ignoring case, or an
 * alias; the name itself when none is found. */
std::string ResolveComponent(const std::string &dir, const std::u16string &dirWindows,
                             const std::u16string &name) {
  std::string exact = StandIn_Narrow(name);
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link still counts as an exact match.
  if (lstat((dir + "/" + exact).c_str(), &st) == 0) {
    return exact;
  }
  std::string match;
  int matches = 0;
  if (DIR *d = opendir(dir.empty() ? "/" : dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (EqualNoCase(std::string(e->d_name), exact)) {
        match = e->d_name;
        matches++;
      }
    }
    closedir(d);
  }
  // With both "README" and "ReadMe" present, "readme" has two matches and neither is chosen. The
  // alias is tried next, and then the name stays as given, so paths of files yet to be created can
  // be translated too.
  if (matches == 1) {
    return match;
  }
  std::u16string longName;
  return LookUpAlias(dirWindows, name, &longName) ? StandIn_Narrow(longName) : exact;
}

}  // namespace

DWORD GetFullPathNameW(const char16_t *fileName, DWORD bufferLength, char16_t *buffer,
                       char16_t **filePart) {
  if (fileName == nullptr || fileName[0] == 0) {
    SetLastError(fileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
    return 0;
  }
  std::u16string full = FullPath(fileName);
  // For "C:\a", a buffer of 4 units returns 5 and is left untouched, while one of 5 is filled and
  // returns 4. The caller detects the short buffer by a result larger than its size.
  if (full.size() + 1 > bufferLength) {
    return static_cast<DWORD>(full.size() + 1);
  }
  std::copy(full.begin(), full.end(), buffer);
  buffer[full.size()] = 0;
  if (filePart != nullptr) {
    size_t sep = full.find_last_of(u'\\');
    *filePart = sep + 1 < full.size() ? buffer + sep + 1 : nullptr;
  }
  return static_cast<DWORD>(full.size());
}

bool StandIn_HostPath(const char16_t *windowsPath, std::string *hostPath) {
  std::u16string path = windowsPath != nullptr ? windowsPath : u"";
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (path.rfind(u"\\\\?\\UNC\\", 0) == 0) {
    path = u"\\\\" + path.substr(8);
  } else if (path.rfind(u"\\\\?\\", 0) == 0) {
    // The limit applies to the path as given, before a relative one is extended by the current
    // directory. The "\\?\" forms above skip both this limit and FullPath.
    path = path.substr(4);
  } else if (path.size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  } else {
    path = FullPath(path);
  }
  size_t rootLength = RootLength(path);
  std::u16string root = path.substr(0, rootLength);
  for (auto &c : root) {
    c = c == u'/' ? u'\\' : c;
  }
  const std::vector<Root> roots = ReadRoots();
  auto it = std::find_if(roots.begin(), roots.end(),
                         [&](const Root &r) { return EqualNoCase(r.windows, root); });
  if (it == roots.end()) {
    SetLastError(rootLength == 2 ? ERROR_PATH_NOT_FOUND : ERROR_BAD_NETPATH);
    return false;
  }
  std::string host = it->host;
  std::u16string windows = it->windows;
  // host and windows grow in step, each with the resolved name. The next component is searched in
  // host, while its alias is looked up by windows, so both must describe the same directory.
  for (const auto &part : SplitComponents(path.substr(rootLength))) {
    std::string name = ResolveComponent(host, windows, part);
    host += '/';
    host += name;
    windows += u'\\';
    windows += StandIn_Widen(name);
  }
  *hostPath = host.empty() ? "/" : host;
  return true;
}

std::u16string StandIn_WindowsPath(const std::string &hostPath) {
  const std::vector<Root> roots = ReadRoots();
  const Root *best = nullptr;
  for (const Root &r : roots) {
    // The prefix must end at a component boundary: a root at "/some/dir" covers "/some/dir/x" but
    // not "/some/dirx".
    bool under = hostPath.rfind(r.host, 0) == 0 &&
                 (hostPath.size() == r.host.size() || hostPath[r.host.size()] == '/');
    if (under && (best == nullptr || r.host.size() > best->host.size())) {
      best = &r;
    }
  }
  if (best == nullptr) {
    return StandIn_Widen(hostPath);
  }
  std::u16string out = best->windows + StandIn_Widen(hostPath.substr(best->host.size()));
  for (auto &c : out) {
    c = c == u'/' ? u'\\' : c;
  }
  // A path equal to its root gets a separator, so the directory mapped to "D:" comes back as
  // "D:\".
  return out.size() == best->windows.size() ? out + u"\\" : out;
}

DWORD GetShortPathNameW(const char16_t *longPath, char16_t *shortPath, DWORD size) {
  std::string host;
  struct stat st;
  if (longPath == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!StandIn_HostPath(longPath, &host)) {
    return 0;
  }
  if (lstat(host.c_str(), &st) != 0) {
    SetLastError(StandIn_ErrorFromErrno(errno));
    return 0;
  }
  std::u16string in = longPath;
  // RootLength would misread "\\?\" as a server name, so the prefix is skipped for the root and
  // the alias lookup, yet kept in the output.
  size_t prefix = in.rfind(u"\\\\?\\", 0) == 0 ? 4 : 0;
  size_t rootLength = prefix + RootLength(in.substr(prefix));
  std::u16string soFar = in.substr(prefix, rootLength - prefix);
  std::u16string out = in.substr(0, rootLength);
  const std::vector<Alias> aliases = ReadAliases();
  size_t i = rootLength;
  while (i < in.size()) {
    size_t end = in.find_first_of(u"\\/", i);
    end = end == std::u16string::npos ? in.size() : end;
    std::u16string part = in.substr(i, end - i);
    if (!part.empty()) {
      // soFar keeps the long names even where out already took an alias, since aliases are listed
      // by long path. With "PROGRA~1" listed for "C:\Program Files", "C:\Program Files\x" becomes
      // "C:\PROGRA~1\x".
      soFar += u"\\" + part;
      auto alias = std::find_if(aliases.begin(), aliases.end(),
                                [&](const Alias &a) { return EqualNoCase(a.longPath, soFar); });
      out += alias != aliases.end() ? alias->shortName : part;
    }
    if (end < in.size()) {
      out += in[end];
    }
    i = end + 1;
  }
  if (shortPath == nullptr || size < out.size() + 1) {
    return static_cast<DWORD>(out.size() + 1);
  }
  std::copy(out.begin(), out.end(), shortPath);
  shortPath[out.size()] = 0;
  return static_cast<DWORD>(out.size());
}

BOOL PathCanonicalizeW(char16_t *out, const char16_t *path) {
  if (out == nullptr || path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string in(path);
  // The root stays: "X:\" or the leading backslashes.
  size_t rootEnd = in.size() >= 2 && in[1] == u':' ? 2 : 0;
  while (rootEnd < in.size() && in[rootEnd] == u'\\') {
    rootEnd++;
  }
  std::vector<std::u16string> parts;
  // Runs once more at i == in.size(), so that a trailing separator yields a last empty part. That
  // part is kept and restores the separator: "a\b\" stays "a\b\", while empty parts in the middle
  // are dropped.
  for (size_t i = rootEnd; i <= in.size();) {
    size_t end = std::min(in.find(u'\\', i), in.size());
    std::u16string part = in.substr(i, end - i);
    if (part == u"..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (part != u"." && !(part.empty() && end < in.size())) {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::u16string result = in.substr(0, rootEnd);
  for (size_t i = 0; i < parts.size(); i++) {
    result += (i == 0 ? u"" : u"\\") + parts[i];
  }
  // The size of out is not passed, so the result with its NUL must fit MAX_PATH units. On failure
  // out is left unwritten.
  if (result.size() + 1 > MAX_PATH) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(result.begin(), result.end(), out);
  out[result.size()] = 0;
  return TRUE;
}
