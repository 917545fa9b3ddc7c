// The sweep in blocks, for calls of many groups: the one sweep that reads the points sorts them
// into blocks of groups, and each block is decided and copied on its own.
#pragma once

#include <cstddef>
#include <vector>

#include "merge_engine/matrix.h"
#include "merge_engine/scratch.h"
#include "merge_engine/sweep_core.h"
#include "merge_engine/work_progress.h"

namespace merge_engine {

// With many groups, random visits to their tables would miss the cache at every point, so
// the one sweep over the points sorts them, stably, with their x and y, into blocks of a few
// thousand groups; each block is then decided and copied on its own, its tables in cache.
// Every later step takes a point's group and fate from its entry, never from the input
// again, since someone may write into it meanwhile.
class BlockedSweep {
  public:
    // Whether a call of `groups` groups is swept in blocks.
    static bool wanted(std::size_t groups);

    explicit BlockedSweep(const SweepInputs& inputs);

    // Sorts the points into blocks, then decides which classes keep each.
    void decide(WorkProgress& progress);
    // Works out where each record's survivors go, and returns how many rows the result has.
    std::size_t place() { return core_.place(); }
    // Copies every survivor into `result`, which has the rows place() said.
    void write(Matrix& result, WorkProgress& progress);

  private:
    // One tally serves all blocks: every point of a group, and so of its classes and
    // records, lies in one block, which one thread sweeps, reading its entries chunk after
    // chunk in row order. Each block is a part of its own.
    static constexpr std::size_t the_tally = 0;

    // The pages of one chunk's points in one block, in row order; every page is full but
    // the last, which holds `last_size` entries.
    struct BlockPages {
        std::vector<std::size_t> pages;
        std::size_t last_size = 0;
    };

    // Enough pages for a chunk of `points` points, however they fall into blocks. Every
    // page of a block but its last is full, so a block of n points takes at most
    // n / page_entries + 1 pages, and all blocks together at most points / page_entries +
    // blocks_.
    std::size_t pages_for_chunk(std::size_t points) const;
    // The first page of each chunk's run of pages, and one more: the end of the last run, so
    // the number of pages all chunks take.
    std::vector<std::size_t> first_pages() const;

    std::size_t block_of(std::size_t group) const { return group >> block_shift_; }

    template <class Word, bool Decide>
    void sort_into_blocks(std::size_t chunk, WorkProgress& progress);
    // body(entry, entry_ahead) for each entry of `block`, chunk after chunk, in row order.
    template <class Word, class Body>
    void for_each_entry(std::size_t block, Body&& body, WorkProgress& progress) const;
    template <class Word, bool Decide>
    void decide_block(std::size_t block, WorkProgress& progress);
    template <class Word, class Copy>
    void write_block(std::size_t block, Matrix& result, Copy copy, WorkProgress& progress);
    template <class Word, class Copy>
    void write_all(Matrix& result, Copy copy, WorkProgress& progress);

    std::size_t blocks_;
    unsigned block_shift_;
    SweepCore core_;
    // Per chunk, the first page of its run of pages in entries_, and one more, the end of the
    // last run (see first_pages()).
    std::vector<std::size_t> first_page_;
    // The points with a group, as entries (the point's row; its group and fate; its x and
    // y), in pages of page_entries, each page holding entries of one chunk and one block.
    Scratch entries_;
    // Per chunk and block, at chunk * blocks_ + block, the pages of that chunk's entries in
    // that block.
    std::vector<BlockPages> pages_;
};

}  // namespace merge_engine
