// The lists of names.
#include "app/filelist.h"

#include <cstring>
#include <cwchar>
#include <memory>

#include "platform/instream.h"
#include "platform/scope.h"
#include "support/console.h"
#include "support/text.h"

namespace zyvrel {

namespace {

// Reads a list of names piece by piece and hands the names one at a time to a caller's walk.
// ReadNameList opens the list and loops on Next, which refills one fixed buffer through the read
// function and cuts the bytes at the separator, so memory depends on that buffer and the longest
// entry, not on the list's length. Next reports an unusable entry as a code; ReadNameList turns it
// into a note on the sink and asks StopOnError whether to go on.
constexpr size_t kListChunk = 64 * 1024;

}  // namespace

NameListReader::NameListReader(ReadFn read, bool nulSeparated, size_t most)
    : read_(std::move(read)),
      separator_(nulSeparated ? '\0' : '\n'),
      most_(most),
      buf_(kListChunk) {}

NameListReader::NameListReader(platform::FileHandle in, bool nulSeparated, size_t most)
    : NameListReader(
          [in](char* buf, size_t cap, int* e) { return platform::ReadInStream(in, buf, cap, e); },
          nulSeparated, most) {}

NameListReader::Got NameListReader::Next(std::string* name, int* err) {
  for (;;) {
    name->clear();
    bool tooLong = false;
    bool any = false;  // an entry has begun: bytes or its separator were read
    // An entry may straddle refills, so pieces are appended until a separator or the end: "ab"
    // closing one buffer and "c\n" opening the next give "abc".
    for (;;) {
      if (at_ == end_) {
        if (atEnd_) break;
        const int64_t got = read_(buf_.data(), buf_.size(), err);
        if (got < 0) {
          // Latched, so that a call after a failure gives End instead of reading again.
          atEnd_ = true;
          return Got::Failed;
        }
        if (got == 0) {
          atEnd_ = true;
          break;
        }
        at_ = 0;
        end_ = static_cast<size_t>(got);
      }
      any = true;
      const char* start = buf_.data() + at_;
      const void* hit = std::memchr(start, separator_, end_ - at_);
      const size_t take =
          hit ? static_cast<size_t>(static_cast<const char*>(hit) - start) : end_ - at_;
      // Tested before the append, so name never outgrows most_. The rest of a long entry is still
      // consumed, which leaves at_ at the next entry.
      if (!tooLong && name->size() + take > most_) {
        tooLong = true;
        name->clear();
      }
      if (!tooLong) name->append(start, take);
      at_ += take;
      if (hit) {
        ++at_;
        break;
      }
    }
    // Tells an empty entry from the end: "a\n\nb" gives a as entry 1, counts and skips entry 2,
    // gives b as entry 3, then End.
    if (!any) return Got::End;
    ++entry_;
    if (tooLong) return Got::TooLong;
    if (separator_ == '\n') {
      if (!name->empty() && name->back() == '\r') name->pop_back();
      if (name->find('\0') != std::string::npos) return Got::HoldsNul;
    }
    if (!name->empty()) return Got::Name;
  }
}

bool ReadNameList(const wchar_t* path, bool nulSeparated, WalkSink& sink,
                  const std::function<bool(const wchar_t* name)>& walk) {
  const bool stdIn = wcscmp(path, L"-") == 0;
  const ShownText shownList(path);
  int err = 0;
  const platform::FileHandle in = platform::OpenInStream(stdIn ? nullptr : path, &err);
  if (in == platform::kInvalidFile) {
    sink.Note(FmtWStr(L"Can't open the list \"%ls\" (%d)\n", shownList.get(), err).c_str(), true);
    return !StopOnError;
  }
  ScopeExit close([&] { platform::CloseInStream(in); });
  NameListReader reader(in, nulSeparated);
  std::string name;
  for (;;) {
    const NameListReader::Got got = reader.Next(&name, &err);
    const unsigned long long entry = reader.entry();
    switch (got) {
      case NameListReader::Got::End:
        return true;
      case NameListReader::Got::Failed:
        sink.Note(FmtWStr(L"Can't read the list \"%ls\" (%d)\n", shownList.get(), err).c_str(),
                  true);
        return !StopOnError;
      case NameListReader::Got::TooLong:
        sink.Note(
            FmtWStr(L"\"%ls\" name %llu: longer than any path\n", shownList.get(), entry).c_str(),
            true);
        if (StopOnError) return false;
        continue;
      case NameListReader::Got::HoldsNul:
        sink.Note(FmtWStr(L"\"%ls\" line %llu: holds a NUL (--null reads NUL-separated names)\n",
                          shownList.get(), entry)
                      .c_str(),
                  true);
        if (StopOnError) return false;
        continue;
      case NameListReader::Got::Name:
        break;
    }
    // c_str() carries the whole name, as Next gives none with a NUL inside. The wide text is freed
    // after each round, so walk must not keep the pointer.
    std::unique_ptr<wchar_t[]> wide(U8toW(name.c_str()));
    if (!wide) {
      sink.Note(
          FmtWStr(L"\"%ls\" name %llu: not readable as text\n", shownList.get(), entry).c_str(),
          true);
      if (StopOnError) return false;
      continue;
    }
    if (!walk(wide.get())) return false;
  }
}

}  // namespace zyvrel
