/*
 * Included last in every source of the system: the glibc functions whose behaviour differs from
 * the Windows runtime's (and printf, whose formats are not the system's) cannot be called by
 * mistake. Use the printf engine (lib/string/str.h) and the WinCrt_ functions instead, and
 * Util_Zero (lib/misc/util.h) to wipe secrets.
 */
#pragma once

#pragma GCC poison printf fprintf sprintf snprintf vprintf vfprintf vsprintf vsnprintf
#pragma GCC poison sscanf vsscanf strtol strtoul strerror wcrtomb ecvt fcvt ecvt_r fcvt_r
#pragma GCC poison localeconv
#pragma GCC poison open fopen stat lstat unlink
#pragma GCC poison explicit_bzero memset_explicit
