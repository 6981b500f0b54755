// Files in the system cache digested from a mapping of them. A read out of the cache is a copy
// of every byte on the thread that asks for it; from the mapping, the digests (and BLAKE3's
// pool of threads, each on its own part of the file) take the bytes where the cache holds them.
#include "engine/digestfan.h"
#include "engine/hashjob.h"
#include "platform/filemap.h"
#include "platform/scope.h"
#include "support/text.h"

namespace zyvrel {

bool MapAndDigest(HashJob& job, platform::FileHandle file, uint64_t size, const wchar_t* name,
                  std::wstring* failure, int* failErr, bool* mapped) {
  *mapped = false;
  *failErr = 0;
  platform::MappedFile view;
  int err = 0;
  if (!platform::MapOpenFile(file, size, &view, &err)) return true;
  *mapped = true;
  // Whatever happens, the digests are done with the windows before the mapping goes.
  ScopeExit unmap([&] {
    SettleWindows(job);
    platform::UnmapOpenFile(&view);
  });

  const MapPlan plan = PlanMapping(job, size);
  const uint64_t w = plan.window;
  const uint32_t n = plan.inFlight;
  const uint64_t granule = platform::MapGranule();
  uint64_t dropped = 0;  // the pages before this offset are let go
  uint64_t offset = 0;
  for (uint64_t index = 0; offset < size; ++index) {
    const uint32_t slot = static_cast<uint32_t>(index % n);
    if (index >= n) {
      // The window this slot had is digested, and every one before it: its pages are let go,
      // while the digests go on with the windows after it.
      FreeWindow(job, slot);
      const uint64_t done = (index - n + 1) * w / granule * granule;
      if (done > dropped) {
        platform::DropMappedPages(view, dropped, done - dropped);
        dropped = done;
      }
    }
    const uint64_t rest = size - offset;
    const uint32_t len = static_cast<uint32_t>(rest < w ? rest : w);
    TakeWindow(job, slot, view.data + offset, len);
    offset += len;
  }
  SettleWindows(job);
  if (platform::MappingFaulted(view)) {
    // A page could not be had: the file was cut short under the mapping (the caller's check of
    // its stamp says so), or its device failed to give it.
    *failErr = platform::MappedPageError();
    *failure = FmtWStr(L"ReadFileWait err (%d) in \"%ls\"\n", *failErr, name);
    return false;
  }
  job.bytes += size;
  job.files += 1;
  return true;
}

MapPlan PlanMapping(const HashJob& job, uint64_t size) {
  const ReadPlan reads = PlanReads(job, size);
  MapPlan plan;
  plan.window = static_cast<uint64_t>(reads.unit) * kMapWindowUnits;
  if (plan.window > 0xFFFFFFFFull - 0xFFFF) plan.window = reads.unit;
  const uint64_t windows = (size + plan.window - 1) / plan.window;
  // The job's own digest takes each window before the next is handed over: only BLAKE3's pool
  // and the threads of several digests work on windows in flight, and only they keep pages
  // mapped behind the one being digested.
  plan.inFlight = job.treeOn || job.fan ? MapWindowsInFlight(job) : 1;
  if (windows < plan.inFlight) plan.inFlight = static_cast<uint32_t>(windows);
  return plan;
}

uint32_t MapWindowsInFlight(const HashJob& job) {
  return job.ovl > kMapWindowsInFlight ? job.ovl : kMapWindowsInFlight;
}

}  // namespace zyvrel
