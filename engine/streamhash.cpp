// The stream hasher.
#include "engine/streamhash.h"

#include <memory>
#include <vector>

#include "engine/hashjob.h"
#include "platform/instream.h"
#include "platform/scope.h"
#include "support/text.h"

namespace zyvrel {

namespace {

// A pipe gives at most its buffer (64 KiB on Linux) per read; a redirected file fills the whole
// chunk from the cache.
constexpr size_t kStreamChunk = 256 * 1024;

}  // namespace

// Feeds each chunk to all the digests before reading the next, since a pipe's data can't be read
// twice. The sink gets either one failure or a digest per algorithm, never a mix. `in` stays open:
// closing it is the caller's part.
bool HashStream(std::span<const HashAlgo> algos, platform::FileHandle in, const WalkFile& file,
                WalkSink& sink, uint64_t* bytes) {
  *bytes = 0;
  const ShownText shown(file.path + file.nameIndex);
  std::vector<std::unique_ptr<DigestCtx>> digests;
  for (const HashAlgo algo : algos) {
    digests.push_back(std::make_unique<DigestCtx>());
    // Every digest is started before the first read, so a failure here leaves the stream unread
    // and *bytes at 0.
    if (!digests.back()->Init(algo)) {
      sink.FileFailed(file, FmtWStr(L"Can't start the digest of \"%ls\"\n", shown.get()).c_str(),
                      0);
      return false;
    }
  }
  std::vector<uint8_t> chunk(kStreamChunk);
  for (;;) {
    int err = 0;
    const int64_t got = platform::ReadInStream(in, chunk.data(), chunk.size(), &err);
    if (got == 0) break;
    // *bytes keeps the count read before the failure; no digest is finished.
    if (got < 0) {
      sink.FileFailed(file, ReadStartFailure(err, shown.get()).c_str(), err);
      return false;
    }
    // The cast loses nothing: a read asks for at most 262144 bytes.
    for (auto& digest : digests) digest->Update(chunk.data(), static_cast<uint32_t>(got));
    *bytes += static_cast<uint64_t>(got);
  }
  // Reached only at the stream's end; an empty stream comes here too, with *bytes 0.
  for (auto& digest : digests) {
    uint8_t result[kMaxDigestBytes];
    digest->Final(result);
    sink.Digest(file, digest->algo(), result, *bytes);
  }
  return true;
}

namespace {

// path null: standard input, named kStdInName.
bool HashOpenedStream(std::span<const HashAlgo> algos, const wchar_t* path, WalkSink& sink,
                      uint64_t* bytes) {
  *bytes = 0;
  // With nameIndex 0, HashStream's messages show the whole path.
  const WalkFile file{path ? path : kStdInName, 0, 0};
  int err = 0;
  // Takes path itself, not file.path: a null must stay null here, "-" being only the shown name.
  const platform::FileHandle in = platform::OpenInStream(path, &err);
  if (in == platform::kInvalidFile) {
    const ShownText shown(file.path);
    sink.FileFailed(file, FmtWStr(L"Can't open \"%ls\" (%d)\n", shown.get(), err).c_str(), err);
    return false;
  }
  ScopeExit close([&] { platform::CloseInStream(in); });
  return HashStream(algos, in, file, sink, bytes);
}

}  // namespace

bool HashStandardInput(std::span<const HashAlgo> algos, WalkSink& sink, uint64_t* bytes) {
  return HashOpenedStream(algos, nullptr, sink, bytes);
}

bool HashNamedStream(std::span<const HashAlgo> algos, const wchar_t* path, WalkSink& sink,
                     uint64_t* bytes) {
  return HashOpenedStream(algos, path, sink, bytes);
}

}  // namespace zyvrel
