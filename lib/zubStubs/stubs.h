/*
 * The stand-in for operations the system does not offer: a call site that reaches one stops the
 * process, so an unsupported path can never look like a success.
 */
#pragma once

/* Never returns: stops the process with "NOT_IMPLEMENTED %s:%d\n". The arguments are ignored. */
[[noreturn]] void Stubs_NotImplemented(const void *arg1, const void *arg2, const void *arg3,
                                       const void *arg4);
