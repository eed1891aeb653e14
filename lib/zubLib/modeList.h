/* Mode list texts: names separated by ':', compared byte for byte. */
#pragma once

#include <string>
#include <vector>

namespace ZubLib::Transport {

/* The non-empty names in order; repeated names stay. */
std::vector<std::string> SplitModeList(const std::string &text);
/* The names the registry does not accept, in the request's order, then the accepted ones. */
std::string NormalizeModeList(const std::string &text);
/* The names joined with ':'; "" for none. */
std::string JoinModeList(const std::vector<std::string> &names);

}  // namespace ZubLib::Transport
