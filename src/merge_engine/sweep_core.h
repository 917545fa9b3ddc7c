// What the two point sweeps share: the chunks of the points, a point's group and fate in one
// word, counts and cursors per tally, the fates in further classes, where each record's
// survivors go, and the copies of a whole point row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "merge_engine/call_runner.h"
#include "merge_engine/group_finder.h"
#include "merge_engine/matrix.h"
#include "merge_engine/row_classes.h"
#include "merge_engine/scratch.h"
#include "merge_engine/work_progress.h"

namespace merge_engine {

// What the driver hands either sweep. With `decide` false every class keeps every point of
// its crop row (the points then need no x and y).
struct SweepInputs {
    const MatrixView& points;
    const GroupFinder& groups;
    const RowClasses& classes;
    std::size_t records;
    const CallRunner& runner;
    bool decide;
};

// Contiguous chunks of the points, in row order, each swept by one thread at a time.
struct Chunks {
    std::size_t count;
    std::size_t points;

    std::size_t begin(std::size_t chunk) const { return points * chunk / count; }
    std::size_t end(std::size_t chunk) const { return points * (chunk + 1) / count; }
};

// A point's group and its fate in the group's first class, in one word: the top bit says
// whether that class keeps the point, the other bits hold the group. All bits set mark a
// point whose crop row no record asks for; groups stay below half the word's range (see
// SweepCore::wide), so no group reaches that.
template <class Word>
class GroupAndFate {
  public:
    static GroupAndFate ungrouped() { return GroupAndFate(std::numeric_limits<Word>::max()); }
    GroupAndFate(std::size_t group, bool kept)
        : word_(static_cast<Word>(group) | (kept ? keep_bit : Word(0))) {}

    bool grouped() const { return word_ != std::numeric_limits<Word>::max(); }
    std::size_t group() const { return word_ & ~keep_bit; }
    // The group of a word whose fate is not set yet: the word itself, with no bit to clear.
    std::size_t group_before_fate() const { return word_; }
    bool kept() const { return word_ & keep_bit; }
    void keep() { word_ |= keep_bit; }

  private:
    static constexpr Word keep_bit = Word(1) << (std::numeric_limits<Word>::digits - 1);
    explicit GroupAndFate(Word word) : word_(word) {}

    Word word_;
};

// Copies of a whole point row: packed rows of a fixed or any width, or rows whose values lie
// at some other stride.
template <std::size_t Columns>
struct PackedCopy {
    std::size_t bytes;
    void operator()(double* target, const char* source) const {
        std::memcpy(target, source, Columns != 0 ? Columns * sizeof(double) : bytes);
    }
};

struct StridedCopy {
    const MatrixView& points;
    void operator()(double* target, const char* source) const {
        for (std::size_t c = 0; c < points.cols(); ++c) target[c] = points.at(source, c);
    }
};

// Copies the row `source` once for each record of `row_class`, to each record's next row.
template <class Copy>
void emit(const RowClasses& classes, std::size_t row_class, const char* source,
          std::size_t* cursors, Matrix& result, const Copy& copy);

// Counts (per class) and cursors (per record) are kept per tally: a run of points whose
// survivors are placed together. The further classes' fates are kept per part: what one
// thread sweeps at a time, and sweeps again, in the same order, when it copies.
class SweepCore {
  public:
    // The work units that the sweeps add to the progress.
    static std::uint64_t work_units(std::size_t points) { return 4 * std::uint64_t(points); }
    // Of a point's four work units, a sweep in row order does two.
    static constexpr std::uint64_t row_order_sweep_units = 2;

    SweepCore(const SweepInputs& inputs, std::size_t tallies, std::size_t parts);

    // The chunks a call of `points` points is swept in.
    static Chunks chunks_for(std::size_t points, const CallRunner& runner);

    // The sweeps' loops read a copy of it, one not declared const: GCC keeps a const copy
    // of a whole struct in memory and reads it again at every point.
    const MatrixView& points() const { return points_; }
    const GroupFinder& groups() const { return groups_; }
    const RowClasses& classes() const { return classes_; }
    const CallRunner& runner() const { return runner_; }
    const Chunks& chunks() const { return chunks_; }

    // Points and groups are numbered in 32 bits unless there are too many.
    bool wide() const { return wide_; }

    // f.template operator()<Word>(), with the word that numbers points and groups.
    template <class F>
    void with_word(F&& f) const {
        if (wide_)
            f.template operator()<std::uint64_t>();
        else
            f.template operator()<std::uint32_t>();
    }

    // f.template operator()<Word, Decide>(): the word, and whether x and y decide.
    template <class F>
    void with_word_and_decide(F&& f) const {
        if (wide_)
            decide_ ? f.template operator()<std::uint64_t, true>()
                    : f.template operator()<std::uint64_t, false>();
        else
            decide_ ? f.template operator()<std::uint32_t, true>()
                    : f.template operator()<std::uint32_t, false>();
    }

    // f(copy) with the copy that fits the points' layout.
    template <class F>
    void with_copy(F&& f) const;

    std::size_t* counts_of(std::size_t tally) const {
        return counts_.as<std::size_t>() + tally * classes_.class_count();
    }
    std::size_t* cursors_of(std::size_t tally) const {
        return cursors_.as<std::size_t>() + tally * records_;
    }

    // The fates of a point in the further classes of its group, kept as bits per part. The
    // order contract: decide_further appends one bit per further class, in class order, for
    // each point of the part that has a group, in the order the deciding sweep visits them;
    // write_further reads them back with a running `bit`, taking the same classes in the same
    // order. So a part's copying sweep visits the same points in the same order as its
    // deciding sweep, and skips the same ones, those without a group.
    template <bool Decide>
    void decide_further(std::size_t group, Point point, std::size_t part, std::size_t* counts);
    template <class Copy>
    void write_further(std::size_t group, const char* row, std::size_t part, std::size_t& bit,
                       std::size_t* cursors, Matrix& result, const Copy& copy) const;

    // Works out where each record's survivors go, record after record and for each its
    // tallies in order, so that a record's survivors take consecutive rows in row order.
    // Returns how many rows the result has.
    std::size_t place();

  private:
    // A growing list of bits, in the order they are pushed.
    struct Bits {
        std::vector<std::uint64_t> words;
        std::size_t size = 0;
        void push(bool bit) {
            if (size % 64 == 0) words.push_back(0);
            words.back() |= std::uint64_t(bit) << (size % 64);
            ++size;
        }
        bool operator[](std::size_t i) const { return (words[i / 64] >> (i % 64)) & 1; }
    };

    const MatrixView& points_;
    const GroupFinder& groups_;
    const RowClasses& classes_;
    const CallRunner& runner_;
    bool decide_;
    bool wide_;
    Chunks chunks_;
    std::size_t records_;
    std::size_t tallies_;
    // Per tally and class: how many points the class keeps. place() reads them.
    Scratch counts_;
    // Per part, when some group has further classes: their fates (the order contract).
    std::vector<Bits> further_;
    // Per tally and record: the row of the result that the record's next survivor goes to.
    Scratch cursors_;
};

// body(i) for each point of `chunk`, in row order, counting progress as it goes.
template <class Body>
void for_each_point(const Chunks& chunks, std::size_t chunk, WorkProgress& progress, Body&& body) {
    // Progress is counted this many points at a time.
    constexpr std::size_t progress_piece = 1 << 14;
    std::size_t end = chunks.end(chunk);
    for (std::size_t piece = chunks.begin(chunk); piece < end; piece += progress_piece) {
        std::size_t piece_end = std::min(end, piece + progress_piece);
        for (std::size_t i = piece; i < piece_end; ++i) body(i);
        progress.add(SweepCore::row_order_sweep_units * (piece_end - piece));
    }
}

// The function templates above are defined here, out of line: the sweeps' loops call them
// per point, and the compiler weighs inlining one that is not declared inline by its size
// alone, which keeps the rarely taken paths out of those loops.

template <class Copy>
void emit(const RowClasses& classes, std::size_t row_class, const char* source,
          std::size_t* cursors, Matrix& result, const Copy& copy) {
    std::size_t record = classes.only_record(row_class);
    if (record != RowClasses::several_records) {
        copy(result.row(cursors[record]++), source);
        return;
    }
    for (std::size_t each : classes.records(row_class)) copy(result.row(cursors[each]++), source);
}

// Rows of a few columns are copied with a width known to the compiler, which makes each copy
// a couple of moves instead of a call.
template <class F>
void SweepCore::with_copy(F&& f) const {
    std::size_t bytes = points_.cols() * sizeof(double);
    if (!points_.rows_are_packed()) return f(StridedCopy{points_});
    switch (points_.cols()) {
        case 4:
            return f(PackedCopy<4>{bytes});
        case 5:
            return f(PackedCopy<5>{bytes});
        case 6:
            return f(PackedCopy<6>{bytes});
        case 7:
            return f(PackedCopy<7>{bytes});
        case 8:
            return f(PackedCopy<8>{bytes});
        default:
            return f(PackedCopy<0>{bytes});
    }
}

// Never inlined: most calls have no further classes, and this loop inside the per-point loop
// would take registers that loop needs.
template <bool Decide>
[[gnu::noinline]] void SweepCore::decide_further(std::size_t group, Point point, std::size_t part,
                                                 std::size_t* counts) {
    if (!classes_.has_further()) return;
    for (std::size_t c = classes_.further_begin(group); c < classes_.further_end(group); ++c) {
        bool kept = !Decide || classes_.keeps(c, point);
        further_[part].push(kept);
        counts[c] += kept;
    }
}

template <class Copy>
void SweepCore::write_further(std::size_t group, const char* row, std::size_t part,
                              std::size_t& bit, std::size_t* cursors, Matrix& result,
                              const Copy& copy) const {
    if (!classes_.has_further()) return;
    for (std::size_t c = classes_.further_begin(group); c < classes_.further_end(group); ++c)
        if (further_[part][bit++]) emit(classes_, c, row, cursors, result, copy);
}

}  // namespace merge_engine
