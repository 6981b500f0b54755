// Byte streams read from front to end with plain reads: standard input, whatever it is (a pipe,
// a terminal, a redirected file), or a named file. What is not hashed through the read pipeline
// goes this way: the data of standard input and the lists of names to hash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

namespace zyvrel::platform {

// Opens path for plain reading; null is standard input, which is used as it is and never closed.
// A folder is refused. kInvalidFile with *err set on failure.
FileHandle OpenInStream(const wchar_t* path, int* err);
// Reads up to cap bytes as they come (a pipe's or a terminal's reads may be short): the number
// read, 0 at the end (a terminal's end-of-file key, a pipe whose writers are gone), or -1 with
// *err set.
int64_t ReadInStream(FileHandle in, void* buf, size_t cap, int* err);
// Closes a stream that OpenInStream opened; standard input stays open.
void CloseInStream(FileHandle in);

}  // namespace zyvrel::platform
