/*
 * The stand-ins' settable state: one directory named by the environment variable
 * STANDIN_STATE_DIR, shared by every process and every copy of the stand-ins. Tests and the
 * testbed change the state only there. Each topic keeps its own file (for example "codepage",
 * "registry/..."); a missing directory or file means the topic's defaults.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

/* The state directory, or an empty string when STANDIN_STATE_DIR is not set. */
std::string StandIn_StateDir();

/* Reads the state file `name` (a relative path in the state directory); false when absent. */
bool StandIn_ReadState(const std::string &name, std::string *contents);

/* Writes the state file `name` atomically, creating its directories; for tests and the testbed. */
bool StandIn_WriteState(const std::string &name, const std::string &contents);

/* Removes the state file `name`; true when it is gone. */
bool StandIn_RemoveState(const std::string &name);

/* A count that every write and removal of this process raises, for caches of state files. */
uint64_t StandIn_StateGeneration();

/* Reads the state file `name` as "key=value" lines (blank lines and a "#" line are skipped); false
 * when absent. A later line of the same key replaces an earlier one. */
bool StandIn_ReadSettings(const std::string &name, std::map<std::string, std::string> *settings);
