/*
 * The host's thumbprint table entries: the SHA-1 thumbprint of a hypervisor host's daemon,
 * registered in the process-wide thumbprint table under the host's key (an IPv6 literal without
 * its brackets). The disk library's NBD client takes the expected thumbprint from there when it
 * connects, and drops one registration as it does, so a host registers once per disk it opens.
 */
#pragma once

#include <string>

namespace QelKestorHost {

/* False, and nothing registered, when the text is no thumbprint. */
bool RegisterHostThumbprint(const std::string &host, const std::string &thumbprint);

}  // namespace QelKestorHost
