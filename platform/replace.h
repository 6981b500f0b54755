// Replacing a file whole: the new version is written to a temporary file beside it (same
// folder, so on the same volume), made durable, and renamed over the old one, whose name then
// names either the old content or the new, never a part of either.
#pragma once

#include <cstddef>
#include <string>

#include "platform/file.h"

namespace zyvrel::platform {

// Creates a new, empty temporary file in the folder of target, exclusively (an existing file of
// that name is never opened), named "<target>.<process id>.zyvrel-tmp", with the mode of target
// where it exists. *tempPath gets its name. kInvalidFile with *err set on failure.
FileHandle CreateTempBeside(const wchar_t* target, std::wstring* tempPath, int* err);
// Writes all of data; false with *err set on failure (a full disk included).
bool WriteFully(FileHandle file, const void* data, size_t len, int* err);
// The file's data and size on the device.
bool SyncFile(FileHandle file, int* err);
// Closes a file that was written; false with *err set when the system reports a late failure.
bool CloseWritten(FileHandle file, int* err);
// Renames temp over target, and makes the rename itself durable (the folder synced).
bool ReplaceWith(const wchar_t* temp, const wchar_t* target, int* err);
bool RemoveFile(const wchar_t* path);
// Removes the temporary files of target (as CreateTempBeside names them) that a process which is
// no longer running left behind; returns how many were removed.
int RemoveStaleTemps(const wchar_t* target);

}  // namespace zyvrel::platform
