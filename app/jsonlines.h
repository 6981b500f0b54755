// JSON Lines manifests (--format=json): one object per file, with its name, its facts (size,
// times, number on its volume) and its digests; and the same objects read back as sums entries.
//
// Names. "name" is the name's text. A name that is not valid UTF-8 (POSIX: any bytes; Windows:
// UTF-16 with an unpaired surrogate, whose bytes are its WTF-8 form, the surrogate as the three
// bytes UTF-8 would give it) has each invalid byte replaced by U+FFFD in "name", and its exact
// bytes in "name_b64" (standard base64, with padding); a reader takes "name_b64" where it is.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/sums.h"
#include "engine/digest.h"

namespace zyvrel {

// A name's bytes as the manifest holds them (see above), and back.
std::string NameBytes(const wchar_t* name);
std::wstring NameFromBytes(std::string_view bytes);

// True for valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsUtf8(std::string_view text);
// The text with every byte that is not part of a valid UTF-8 character replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

std::string Base64(std::string_view bytes);
// False for anything but standard base64 with its padding.
bool FromBase64(std::string_view text, std::string* out);

// A moment in nanoseconds since 1970-01-01 UTC as "2027-01-01T05:45:00.123456789Z", and back
// (exactly that form: nine digits of the second, a final Z).
std::string UtcNanosText(int64_t nanos);
bool ReadUtcNanos(std::string_view text, int64_t* nanos);

// A file's facts as a line gives them.
struct JsonFacts {
  uint64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since 1970-01-01 UTC
  int64_t ctime = 0;
  uint64_t ino = 0;
};

// One digest of a file, for the writer.
struct JsonDigestRef {
  HashAlgo algo;
  const uint8_t* bytes;
};

// A file's object and its LF: name (and name_b64), then its facts where it has them (null:
// none, as for standard input), "algo" and "digest" of its first digest, and with several
// digests "digests" of them all, label to hex, in their order.
std::string JsonFileLine(const std::string& nameBytes, const JsonFacts* facts,
                         std::span<const JsonDigestRef> digests);
// A file that failed: name (and name_b64) and "error", the reason.
std::string JsonErrorLine(const std::string& nameBytes, const std::string& error);

// A line that starts with '{' as a sums entry. wanted: the algorithm option (None: the line's
// own "algo"); the entry's digest is that one. An object with an "error" and no digest is
// Ignored; anything that is no such object, or names no digest to take, is Malformed.
SumsLine ReadJsonLine(std::string_view line, HashAlgo wanted, SumsEntry* entry);

}  // namespace zyvrel
