/* Mode list texts: splitting, the normalisation of the host's list, joining. */
#include "zubLib/modeList.h"

#include <algorithm>
#include <string>
#include <vector>

#include "zubLib/transportMode.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::Transport {

std::vector<std::string> SplitModeList(const std::string &text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t colon = text.find(':', start);
    size_t end = colon == std::string::npos ? text.size() : colon;
    if (end > start) {
      names.push_back(text.substr(start, end - start));
    }
    start = colon == std::string::npos ? text.size() : colon + 1;
  }
  return names;
}

std::string NormalizeModeList(const std::string &text) {
  std::vector<std::string> requested = SplitModeList(text);
  std::vector<std::string> accepted;
  TransportModeRegistry registry;
  FillTransportModeRegistry(registry);
  for (const TransportModeEntry &entry : registry) {
    if (!entry.needsPlugin) {
      // A mode without a plug-in of its own is always usable; the request is left as it is.
      accepted.push_back(entry.name);
      continue;
    }
    auto found = std::find(requested.begin(), requested.end(), entry.name);
    if (found != requested.end()) {
      requested.erase(found);
      accepted.push_back(entry.name);
    }
  }
  requested.insert(requested.end(), accepted.begin(), accepted.end());
  return JoinModeList(requested);
}

std::string JoinModeList(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) {
    text += name;
    text += ':';
  }
  if (!text.empty()) {
    text.pop_back();
  }
  return text;
}

}  // namespace ZubLib::Transport
