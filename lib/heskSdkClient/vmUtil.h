/*
 * Free functions the management client's modules and the transports share: splitting the
 * server's datastore paths, the base disk name of a snapshot delta file, resolving a host name to
 * an IPv4 text, waiting for a server task and telling whether a virtual machine is the secondary
 * of a fault-tolerance pair. They keep no state of their own beyond the task-poll setting and run
 * on the caller's thread.
 *
 * Server data is outside input: an answer that lacks a field is an error or a plain "no", never
 * a crash. The fields read (docs/soapWireFormat.md lists them for the testbed):
 *   TaskInfo: state ("queued", "running", "success", "error"), error (a fault data object whose
 *     type derives from MethodFault; its message is its field "localizedMessage"), result.
 *   VirtualMachineSummary: config (VirtualMachineConfigSummary: instanceUuid, ftInfo
 *     (FaultToleranceConfigInfo: instanceUuids, an array of texts, the primary's first)).
 */
#pragma once

#include <cstdint>
#include <string>

#include "heskSdkClient/rpcConnection.h"
#include "oskan/oskan.h"
#include "qiv/qiv.h"
#include "tandrel/tandrel.h"

namespace HeskSdkClient {

/*
 * "[datastore] relative/path": false (both outputs empty) when the opening bracket has no closing
 * one; a path without a leading "[" is all relative path. One blank after "]" is skipped.
 */
bool SplitDatastorePath(const std::string &path, std::string &datastore, std::string &relative);

/*
 * Splits at the last "/": false when the path ends in "/" (the directory is then the whole path
 * and the file name empty); without "/" the whole path is the file name.
 */
bool SplitDirFile(const std::string &path, std::string &directory, std::string &file);

/* The name without a snapshot delta's "-NNNNNN" before ".sprx" (disk-000001.sprx: disk.sprx). */
void BaseDiskName(const std::string &fileName, std::string &baseName);

/* The first IPv4 address of the host as "a.b.c.d"; throws HeskSdkException when none. */
void ResolveIpAddress(const std::string &hostName, std::string &address);

/*
 * Polls the task until it ends: success stores its result, error throws its fault as
 * Oskan::MethodFaultException. While the task is queued or running and cancellation has been
 * requested, the server is asked once to cancel it (a NotSupported answer only logs a warning).
 * Every exception passes through.
 */
void WaitCompletion(const Tandrel::Ref<RpcConnection> &session,
                    const Tandrel::Ref<Oskan::MoRef> &task, Oskan::Value &result);

/*
 * WaitCompletion with the server's faults turned into a text (ExceptionToMessage): true and the
 * result on success, false and the text on a fault; other exceptions pass through.
 */
bool WaitTask(const Tandrel::Ref<RpcConnection> &session, const Tandrel::Ref<Oskan::MoRef> &task,
              std::string &errorText, Oskan::Value &result);

/*
 * True when the virtual machine belongs to a fault-tolerance pair and its instance UUID is not the
 * primary's (the first of the pair's list). No fault-tolerance information, or an empty list, is
 * false. A summary without a configuration throws HeskSdkException.
 */
bool IsFaultToleranceSecondary(const Tandrel::Ref<Qiv::VirtualMachine> &vm);

/*
 * The pause between two reads of a task's state, in microseconds (default 100,000); a setting for
 * hosts and tests, read at each pause.
 */
void SetTaskPollInterval(int64_t microseconds);
int64_t GetTaskPollInterval();

}  // namespace HeskSdkClient
