// The sweep in blocks: points sorted into pages per chunk and block, then each block decided and
// copied from its entries.
#include "merge_engine/blocked_sweep.h"

#include <algorithm>
#include <cstdint>

namespace merge_engine {

namespace {

// Up to this many groups, their tests (a cache line each) and the places their survivors go
// fit the caches while the points stream past.
constexpr std::size_t max_groups_without_blocks = 1 << 14;
// Groups per block: a block's tables stay in a core's own cache.
constexpr unsigned block_shift = 11;

// Entries per page of a block: big enough to be read as a stream, small enough that the
// part-full last pages of all blocks cost little.
constexpr std::size_t page_entries = 1 << 10;

// Rows read in block order lie anywhere in points_in_rows: asking for them this far ahead
// keeps several reads in flight.
constexpr std::size_t prefetch_distance = 16;

// Of a point's four work units, each sweep over block entries (deciding, then copying) does
// one; the sort, a sweep in row order, does the other two.
constexpr std::uint64_t entry_sweep_units = 1;

// A point sorted into its block, with its x and y, so that deciding a block reads its
// entries in order instead of rows all over the points.
template <class Word>
struct Entry {
    Word point;
    GroupAndFate<Word> group;
    Point xy;
};

}  // namespace

bool BlockedSweep::wanted(std::size_t groups) {
    return groups > max_groups_without_blocks;
}

BlockedSweep::BlockedSweep(const SweepInputs& inputs)
    : blocks_((inputs.groups.group_count() >> block_shift) + 1),
      block_shift_(block_shift),
      core_(inputs, 1, blocks_),
      first_page_(first_pages()),
      entries_(Scratch::point_entries, first_page_.back() * page_entries,
               core_.wide() ? sizeof(Entry<std::uint64_t>) : sizeof(Entry<std::uint32_t>)),
      pages_(core_.chunks().count * blocks_) {
    Scratch::give_back(Scratch::point_words);
}

std::size_t BlockedSweep::pages_for_chunk(std::size_t points) const {
    return points / page_entries + blocks_;
}

std::vector<std::size_t> BlockedSweep::first_pages() const {
    const Chunks& chunks = core_.chunks();
    std::vector<std::size_t> first(chunks.count + 1, 0);
    for (std::size_t chunk = 0; chunk < chunks.count; ++chunk)
        first[chunk + 1] = first[chunk] + pages_for_chunk(chunks.end(chunk) - chunks.begin(chunk));
    return first;
}

void BlockedSweep::decide(WorkProgress& progress) {
    core_.with_word_and_decide([&]<class Word, bool Decide>() {
        core_.runner().for_each(core_.chunks().count, [&](std::size_t chunk) {
            sort_into_blocks<Word, Decide>(chunk, progress);
        });
        core_.runner().for_each(
            blocks_, [&](std::size_t block) { decide_block<Word, Decide>(block, progress); });
    });
}

template <class Word, bool Decide>
void BlockedSweep::sort_into_blocks(std::size_t chunk, WorkProgress& progress) {
    MatrixView points = core_.points();
    const GroupFinder::Lookup groups = core_.groups().lookup();
    Entry<Word>* entries = entries_.as<Entry<Word>>();
    BlockPages* pages = pages_.data() + chunk * blocks_;
    std::size_t next_page = first_page_[chunk];
    for_each_point(core_.chunks(), chunk, progress, [&](std::size_t i) {
        const char* row = points.row(i);
        std::size_t group = groups.find(converted_pair(points.at(row, 0), points.at(row, 1)));
        if (group == GroupFinder::no_group) return;
        Point xy{};
        if constexpr (Decide) xy = {points.at(row, 2), points.at(row, 3)};
        BlockPages& block = pages[block_of(group)];
        if (block.pages.empty() || block.last_size == page_entries) {
            block.pages.push_back(next_page++);
            block.last_size = 0;
        }
        entries[block.pages.back() * page_entries + block.last_size++] = {
            static_cast<Word>(i), GroupAndFate<Word>(group, false), xy};
    });
}

// Inlined into both sweeps of a block: called out of line, it would take the body's captures
// by address, and the body would read them again at every entry.
template <class Word, class Body>
[[gnu::always_inline]] inline void BlockedSweep::for_each_entry(std::size_t block, Body&& body,
                                                                WorkProgress& progress) const {
    Entry<Word>* entries = entries_.as<Entry<Word>>();
    for (std::size_t chunk = 0; chunk < core_.chunks().count; ++chunk) {
        const BlockPages& block_pages = pages_[chunk * blocks_ + block];
        for (std::size_t p = 0; p < block_pages.pages.size(); ++p) {
            Entry<Word>* page = entries + block_pages.pages[p] * page_entries;
            std::size_t size =
                p + 1 == block_pages.pages.size() ? block_pages.last_size : page_entries;
            for (std::size_t j = 0; j < size; ++j)
                body(page[j], page[std::min(j + prefetch_distance, size - 1)]);
            progress.add(entry_sweep_units * size);
        }
    }
}

template <class Word, bool Decide>
void BlockedSweep::decide_block(std::size_t block, WorkProgress& progress) {
    const RowClasses::FirstTests first = core_.classes().first_tests();
    std::size_t* counts = core_.counts_of(the_tally);
    auto decide = [&](Entry<Word>& entry, const Entry<Word>&) {
        std::size_t group = entry.group.group_before_fate();
        bool kept = !Decide || first.keeps(group, entry.xy);
        if (kept) entry.group.keep();
        counts[RowClasses::first_class(group)] += kept;
        core_.decide_further<Decide>(group, entry.xy, block, counts);
    };
    for_each_entry<Word>(block, decide, progress);
}

void BlockedSweep::write(Matrix& result, WorkProgress& progress) {
    core_.with_word([&]<class Word>() {
        core_.with_copy([&](auto copy) { write_all<Word>(result, copy, progress); });
    });
}

template <class Word, class Copy>
void BlockedSweep::write_all(Matrix& result, Copy copy, WorkProgress& progress) {
    core_.runner().for_each(
        blocks_, [&](std::size_t block) { write_block<Word>(block, result, copy, progress); });
}

template <class Word, class Copy>
void BlockedSweep::write_block(std::size_t block, Matrix& result, Copy copy,
                               WorkProgress& progress) {
    MatrixView points = core_.points();
    std::size_t* cursors = core_.cursors_of(the_tally);
    std::size_t further_bit = 0;
    auto write = [&](const Entry<Word>& entry, const Entry<Word>& ahead) {
        __builtin_prefetch(points.row(ahead.point));
        std::size_t group = entry.group.group();
        const char* row = points.row(entry.point);
        if (entry.group.kept())
            emit(core_.classes(), RowClasses::first_class(group), row, cursors, result, copy);
        core_.write_further(group, row, block, further_bit, cursors, result, copy);
    };
    for_each_entry<Word>(block, write, progress);
}

}  // namespace merge_engine
