/*
 * Preferences: settings an administrator or a user puts into text files (dictionary file form)
 * to change the system's defaults, loaded once per process and consulted by key with a default.
 *
 * Files, in lookup order (the first that defines a key answers): the global "settings.ini", the
 * user's "preferences.ini", the user's "config.ini", the global "config.ini". The user files are
 * skipped when the global "config.ini" sets "disableUserPreferences". A missing or unreadable
 * file is logged and counts as empty.
 *
 * Concurrency: the loaded state is installed and removed atomically; lookups hold the state's
 * recursive "preferenceLock" and, for their whole length, the read side of "preferenceUnloadLock",
 * whose write side Preference_Unload takes, so an unload never frees a state a lookup is using.
 * Lookups hand out copies only.
 */
#pragma once

/* Loads the preference files unless they are loaded; always true. */
bool Preference_Load();
/* Drops the loaded files (and the defaults recorded by lookups); the next load reads them again. */
void Preference_Unload();
/* A new copy of the key's text value, of the default when no file defines it, or NULL (NULL
 * default, key nowhere). Before a load the default is used and an early-lookup line logged. */
char *Preference_GetText(const char *defaultText, const char *key);
