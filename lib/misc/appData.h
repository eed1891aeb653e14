/*
 * The maker's application-data folders: the machine-wide one ("Orbalt" under the folder the
 * product's registry value "AppDataPath" names, else under the common application-data folder),
 * the product's folder inside it, and the per-user one ("Orbalt" under the user's roaming
 * application-data folder). Folders are created when missing. Results are new strings the
 * caller frees, NULL when the folder is not available.
 */
#pragma once

char *AppData_GetCommonDir();
/* The common folder, "\" and the product's short name. */
char *AppData_GetProductDir();
/* The folder, "\" and the file name; a NULL name gives the folder itself. */
char *AppData_CommonFilePath(const char *fileName);
char *AppData_ProductFilePath(const char *fileName);
char *AppData_UserFilePath(const char *fileName);
