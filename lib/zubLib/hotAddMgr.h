/*
 * The process-wide hot-add manager through which every hot-add and hot-remove passes. Hot-add
 * itself arrives with its transport; until then no manager is ever created, and shutting it down
 * has nothing to stop.
 */
#pragma once

namespace ZubLib::HotAdd {

/* Stops the process's manager and forgets it; nothing when there is none. Called at Exit. */
void DestroyHotAddMgr();

}  // namespace ZubLib::HotAdd
