// The progress counters.
#include "engine/progress.h"

namespace zyvrel {

void ProgressBegin(FileProgress* slot, const wchar_t* name, uint64_t size) {
  if (!slot) return;
  std::lock_guard<std::mutex> hold(slot->lock);
  slot->name = name;
  slot->size = size;
  slot->done.store(0, std::memory_order_relaxed);
  slot->order = slot->ticket ? slot->ticket : 1;
}

void ProgressEnd(FileProgress* slot) {
  if (!slot) return;
  const uint64_t done = slot->done.load(std::memory_order_relaxed);
  if (slot->board) {
    slot->board->bytesDone.fetch_add(done, std::memory_order_relaxed);
    slot->board->filesDone.fetch_add(1, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> hold(slot->lock);
  slot->order = 0;
}

ProgressView ProgressBoard::Look() {
  ProgressView view;
  // The files being read first, then the totals (a file ends the other way round): a file that
  // ends meanwhile is counted twice for a moment, never left out.
  uint64_t oldest = 0;
  for (FileProgress& slot : slots_) {
    uint64_t order = 0, size = 0;
    {
      std::lock_guard<std::mutex> hold(slot.lock);
      order = slot.order;
      size = slot.size;
      if (order != 0 && (oldest == 0 || order < oldest)) view.name = slot.name;
    }
    if (order == 0) continue;
    uint64_t done = slot.done.load(std::memory_order_relaxed);
    if (done > size) done = size;  // the counter of the file after it, for a moment
    ++view.reading;
    view.bytesNow += done;
    if (oldest == 0 || order < oldest) {
      oldest = order;
      view.active = true;
      view.size = size;
      view.done = done;
    }
  }
  view.filesDone = filesDone.load(std::memory_order_relaxed);
  view.bytesDone = bytesDone.load(std::memory_order_relaxed);
  view.bytesNow += view.bytesDone;
  return view;
}

}  // namespace zyvrel
