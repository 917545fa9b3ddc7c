// The sweep in row order, for calls of few groups: each point decided as it is read, every
// survivor copied in a second sweep.
#pragma once

#include <cstddef>

#include "merge_engine/matrix.h"
#include "merge_engine/scratch.h"
#include "merge_engine/sweep_core.h"
#include "merge_engine/work_progress.h"

namespace merge_engine {

// With few groups, their tests and the places their survivors go stay in cache while the
// points stream past, so one sweep over the points decides each as it is read, and a second
// copies the survivors. Every later step takes a point's group and fate from what the first
// stored, never from the input again, since someone may write into it meanwhile.
class RowOrderSweep {
  public:
    explicit RowOrderSweep(const SweepInputs& inputs);

    // Finds every point's group and decides which classes keep it.
    void decide(WorkProgress& progress);
    // Works out where each record's survivors go, and returns how many rows the result has.
    std::size_t place() { return core_.place(); }
    // Copies every survivor into `result`, which has the rows place() said.
    void write(Matrix& result, WorkProgress& progress);

  private:
    RowOrderSweep(const SweepInputs& inputs, std::size_t chunks);

    // Each chunk is a tally and a part of its own: chunks are swept at once and any of them
    // may hold points of any record, so place() gives a record's survivors in each chunk a
    // run of their own, chunk after chunk, which keeps them in row order.
    static std::size_t tally_of(std::size_t chunk) { return chunk; }

    template <class Word, bool Decide>
    void decide_chunk(std::size_t chunk, WorkProgress& progress);
    template <class Word, class Copy>
    void write_chunk(std::size_t chunk, Matrix& result, Copy copy, WorkProgress& progress);
    template <class Word, class Copy>
    void write_all(Matrix& result, Copy copy, WorkProgress& progress);

    SweepCore core_;
    // Per point of points_in_rows: its group and fate (GroupAndFate).
    Scratch words_;
};

}  // namespace merge_engine
