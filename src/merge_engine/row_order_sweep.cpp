// The sweep in row order: groups and fates point by point, then the copies chunk by chunk.
#include "merge_engine/row_order_sweep.h"

#include <cstdint>

namespace merge_engine {

// Sweeps the points twice in contiguous chunks, and each chunk is its own tally and part. decide()
// stores each point's group and first-class fate as one word in words_, and adds its survivors to
// the chunk's class counts and further bits. place() turns those counts into start rows per chunk.
// write() sweeps again from the stored words and copies each survivor to its records' next rows.
// The calls must come in that order, and in write() every point is settled by the stored words,
// not by the input.
RowOrderSweep::RowOrderSweep(const SweepInputs& inputs)
    : RowOrderSweep(inputs, SweepCore::chunks_for(inputs.points.rows(), inputs.runner).count) {}

// Tallies and parts both equal the chunk count. A word takes 8 bytes only when core_ reports that
// points or groups need more than 32 bits.
RowOrderSweep::RowOrderSweep(const SweepInputs& inputs, std::size_t chunks)
    : core_(inputs, chunks, chunks),
      words_(Scratch::point_words, inputs.points.rows(),
             core_.wide() ? sizeof(std::uint64_t) : sizeof(std::uint32_t)) {
    // This sweep needs no point_entries buffer, so the one an earlier call left in the cache is
    // freed.
    Scratch::give_back(Scratch::point_entries);
}

void RowOrderSweep::decide(WorkProgress& progress) {
    core_.with_word_and_decide([&]<class Word, bool Decide>() {
        core_.runner().for_each(core_.chunks().count, [&](std::size_t chunk) {
            decide_chunk<Word, Decide>(chunk, progress);
        });
    });
}

template <class Word, bool Decide>
void RowOrderSweep::decide_chunk(std::size_t chunk, WorkProgress& progress) {
    // Copies, which no store in the loop can be taken to change.
    MatrixView points = core_.points();
    const GroupFinder::Lookup groups = core_.groups().lookup();
    const RowClasses::FirstTests first = core_.classes().first_tests();
    GroupAndFate<Word>* words = words_.as<GroupAndFate<Word>>();
    std::size_t* counts = core_.counts_of(tally_of(chunk));
    for_each_point(core_.chunks(), chunk, progress, [&](std::size_t i) {
        const char* row = points.row(i);
        std::size_t group = groups.find(converted_pair(points.at(row, 0), points.at(row, 1)));
        // An ungrouped point is counted nowhere and pushes no further bits. write_chunk skips it
        // the same way, which keeps the bit order in step.
        if (group == GroupFinder::no_group) {
            words[i] = GroupAndFate<Word>::ungrouped();
            return;
        }
        Point point{};
        bool kept = true;
        // Without Decide, x and y are never read: kept stays true and point stays zero, so every
        // class keeps the point.
        if constexpr (Decide) {
            point = {points.at(row, 2), points.at(row, 3)};
            kept = first.keeps(group, point);
        }
        words[i] = GroupAndFate<Word>(group, kept);
        counts[RowClasses::first_class(group)] += kept;
        core_.decide_further<Decide>(group, point, chunk, counts);
    });
}

void RowOrderSweep::write(Matrix& result, WorkProgress& progress) {
    core_.with_word([&]<class Word>() {
        core_.with_copy([&](auto copy) { write_all<Word>(result, copy, progress); });
    });
}

template <class Word, class Copy>
void RowOrderSweep::write_all(Matrix& result, Copy copy, WorkProgress& progress) {
    core_.runner().for_each(core_.chunks().count, [&](std::size_t chunk) {
        write_chunk<Word>(chunk, result, copy, progress);
    });
}

template <class Word, class Copy>
void RowOrderSweep::write_chunk(std::size_t chunk, Matrix& result, Copy copy,
                                WorkProgress& progress) {
    MatrixView points = core_.points();
    const GroupAndFate<Word>* words = words_.as<GroupAndFate<Word>>();
    std::size_t* cursors = core_.cursors_of(tally_of(chunk));
    // Each chunk reads its own part's bits from the start, in the order decide_chunk pushed them.
    std::size_t further_bit = 0;
    for_each_point(core_.chunks(), chunk, progress, [&](std::size_t i) {
        GroupAndFate<Word> word = words[i];
        if (!word.grouped()) return;
        std::size_t group = word.group();
        const char* row = points.row(i);
        if (word.kept())
            emit(core_.classes(), RowClasses::first_class(group), row, cursors, result, copy);
        core_.write_further(group, row, chunk, further_bit, cursors, result, copy);
    });
}

}  // namespace merge_engine
