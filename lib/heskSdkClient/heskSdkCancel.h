/*
 * Process-wide cancellation and the event-handler script that long operations consult.
 *
 * Both are governed by process-wide settings that start off: cancellation is not enabled and the
 * script path is empty. Nothing in the system turns them on; the setters below exist for hosts
 * and tests that want the enabled behaviour.
 */
#pragma once

#include <string>

#include "heskSdkClient/heskSdkException.h"

namespace HeskSdkClient {

/* The cancellation switch, read without the lock. */
bool IsCancelEnabled();
/* True once a cancellation was requested (and stays true after it was raised). */
bool IsCancelRequested();
/* Throws HeskSdkException with the reason once after each request; otherwise returns. */
void CheckCancel();
/* Requests cancellation with the reason; does nothing while cancellation is not enabled. */
void RequestCancel(const std::string &reason);

/*
 * Runs the event-handler script through the command interpreter "<root>\system32\cmd.exe" with
 * the arguments "/C", the script path, each non-empty text in parameter order and a closing lone
 * double quotation mark, and waits for it. Returns at once when no script is set or nothing
 * exists at its path. Throws HeskSdkException when the interpreter cannot start or the script
 * exits with a code other than 0.
 */
void RunEventHandler(const std::string &eventName, const std::string &subject1,
                     const std::string &subject2, const std::string &result,
                     const std::string &extra);

/* Settings; no code of the system calls these. */
void SetCancelEnabled(bool enabled);
/* The script's Windows path; empty turns the event handler off. */
void SetEventHandlerScript(const std::string &scriptPath);
/* The Windows directory that holds the interpreter's "system32" folder. */
void SetEventHandlerRoot(const std::string &rootPath);

}  // namespace HeskSdkClient
