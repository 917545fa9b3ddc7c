// The sweeps' shared core: chunking, the word width, the per-tally tables, and the places of
// each record's survivors.
#include "merge_engine/sweep_core.h"

#include "merge_engine/panic.h"

namespace merge_engine {

namespace {

// Chunks big enough that a worker's share is worth waking it for, and a few per worker, so
// that one slow worker does not hold up the others.
constexpr std::size_t min_chunk_points = 1 << 15;
constexpr std::size_t chunks_per_thread = 4;

}  // namespace

Chunks SweepCore::chunks_for(std::size_t points, const CallRunner& runner) {
    return {
        std::clamp<std::size_t>(points / min_chunk_points, 1, runner.threads() * chunks_per_thread),
        points};
}

SweepCore::SweepCore(const SweepInputs& inputs, std::size_t tallies, std::size_t parts)
    : points_(inputs.points),
      groups_(inputs.groups),
      classes_(inputs.classes),
      runner_(inputs.runner),
      decide_(inputs.decide),
      wide_(inputs.points.rows() >= std::numeric_limits<std::uint32_t>::max() ||
            inputs.groups.group_count() >= std::numeric_limits<std::uint32_t>::max() / 2),
      chunks_(chunks_for(inputs.points.rows(), inputs.runner)),
      records_(inputs.records),
      tallies_(tallies),
      counts_(Scratch::class_counts, tallies * inputs.classes.class_count(), sizeof(std::size_t)),
      further_(inputs.classes.has_further() ? parts : 0),
      cursors_(Scratch::record_cursors, tallies * inputs.records, sizeof(std::size_t)) {
    std::fill_n(counts_.as<std::size_t>(), tallies * classes_.class_count(), 0);
}

std::size_t SweepCore::place() {
    std::size_t rows = 0;
    for (std::size_t record = 0; record < records_; ++record) {
        std::size_t row_class = classes_.class_of(record);
        for (std::size_t tally = 0; tally < tallies_; ++tally) {
            cursors_of(tally)[record] = rows;
            if (__builtin_add_overflow(rows, counts_of(tally)[row_class], &rows))
                throw OutOfMemory("the merged points would need more rows than can be counted");
        }
    }
    return rows;
}

}  // namespace merge_engine
