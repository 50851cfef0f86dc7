#pragma once
// The one piece loop of the engine: a range of bytes moved in transfers of a fixed size (the
// last one shorter), each followed by the progress of the phase the loop runs in.
#include <algorithm>
#include <cstddef>

#include "base/progress.h"
#include "base/thread_flag.h"

namespace drover {

// Whether a piece loop gives up at the main dialog's stop request, asked before every piece.
enum class StopCheck : bool { kNone, kBeforePiece };

// Calls each(offset, size) for the pieces of [0, total) of at most `piece` bytes, in order,
// and after every piece that worked phase.Advance(offset + size, total). False at the first
// piece that failed or at a stop request; true when every piece worked (also for total 0).
template <class Each>
bool ForEachPiece(std::size_t total, std::size_t piece, const ProgressSpan& phase, StopCheck stop, Each&& each) {
  for (std::size_t offset = 0; offset < total; offset += piece) {
    if (stop == StopCheck::kBeforePiece && StopRequested()) return false;
    const std::size_t size = std::min(piece, total - offset);
    if (!each(offset, size)) return false;
    phase.Advance(offset + size, total);
  }
  return true;
}

}  // namespace drover
