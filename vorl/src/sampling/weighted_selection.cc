// Weighted draws and draws with replacement on an AdjacencyIndex.
//
// Both draw from a range [begin, end) of one block's entries (the block, or
// its part up to a time bound), never from the masked entry, so that any rule
// that narrows a block to a range composes with them.
//
// A weighted draw picks a point uniformly in the range's total weight and
// searches the cumulative weights for the entry whose interval holds it: the
// first entry whose running sum exceeds the point. A zero weight is an empty
// interval, which that search never returns (the sums are non-decreasing, so
// an entry that ties with the one before it is never the first to exceed
// anything). The masked entry's interval is cut out of the draw: the point is
// drawn in the rest of the weight and moved past that interval.
//
// Without replacement, picks are successive sampling: each next pick is a
// weighted draw among the entries not picked yet. For a few picks out of many
// entries that is a draw redrawn when it repeats a pick. Many picks out of a
// short range are made one after another by a running sum over the weights
// not picked yet. When redraws pile up (the picks hold most of the weight) or
// many picks are wanted from a long range, the rest is picked by exponential
// keys instead: each remaining entry gets the key log(u) / weight and the
// largest keys win, in key order, which has the same distribution as
// successive sampling. Changing method between picks keeps the distribution
// exact, as successive sampling depends only on what was picked before, not
// on how.
//
// Running sums in float64 cannot hold every set of weights: an entry of 1
// after one of 1e16 adds nothing to the sum, and without replacement it
// could then never be picked once the heavy one is. Each block is summed
// scaled by a power of two (which changes no ratio), so that sums cannot
// overflow and subnormal weights become normal; and a block in which a
// positive weight is less than kHeldShare of the block's total keeps its
// weights beside its sums (KeptWeightBlock). The sums serve a draw from
// such a block as long as the weight left to draw from is large enough for
// their rounding not to matter (RangeWeights::SumsHoldWithout); past that
// point the draw reads the kept weights: keys computed from their
// logarithms without replacement (which no magnitude overflows), running
// sums of the range's weights rescaled for the draw with replacement.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/keyed_rng.h"
#include "vorl/src/sampling/mersenne_twister.h"
#include "vorl/src/sampling/uniform.h"
#include "vorl/src/util/prefetch.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// Redrawing keeps the drawn positions in a fixed array of this size and
// searches it linearly, so it is only used for this many picks or fewer.
constexpr uint64_t kMaxRedrawPicks = 15;
// Redraws allowed per pick before exponential keys pick the rest: enough that
// the switch is rare unless the picks hold most of the weight.
constexpr uint64_t kMaxRedrawsPerPick = 4;
// Ranges of at most this many entries, when redraws do not suit them, are
// picked from by running sums: a pass over at most this many weights per
// pick costs less than a logarithm and a division per entry, as keys take.
constexpr uint64_t kMaxScannedRange = 64;
// A weighted draw that lands outside the candidates this many times in a row
// gives up. Only rounding does that, on weights 2^52 or more times apart.
constexpr int kMaxRoundingRedraws = 64;
// A block's running sums, and the point a draw compares with them, each
// round by at most 2^-53 of the block's total, so a weight of at least this
// share of the total keeps its share of a draw to within 2^-23 of itself.
// A block with a lighter positive weight keeps its weights (see the top).
constexpr double kHeldShare = 0x1p-28;

// Multiplies weights by the power of two that brings `largest` (positive and
// finite) into [1, 2), as std::ldexp would, by two factors that are normal
// doubles even where the power is not (2^1074 for a subnormal largest): the
// first product is exact, the second rounds at most once.
class Scale {
 public:
  explicit Scale(double largest) {
    const int shift = -std::ilogb(largest);
    up_ = {std::ldexp(1.0, shift / 2), std::ldexp(1.0, shift - shift / 2)};
    down_ = {1.0 / up_.first, 1.0 / up_.second};
  }
  double operator()(double weight) const { return weight * up_.first * up_.second; }
  /// Whether `weight` scales exactly, so that its sums can hold it.
  bool Exact(double weight) const {
    return (*this)(weight) * down_.first * down_.second == weight;
  }

 private:
  std::pair<double, double> up_;
  std::pair<double, double> down_;
};

// A double uniform in [0, 1) from the top 53 bits of one generator output.
template <typename Rng>
double UniformUnit(Rng* rng) {
  return static_cast<double>((*rng)() >> 11) * 0x1.0p-53;
}

// For each of xs[0 .. count - 1], the first position p in [begin, end)
// (origin <= begin < end) whose running sum sums[p - origin] is above xs[i],
// or end, into out[i]. Searches without data-dependent branches: in large
// blocks the outcome of each halving is a coin flip that a branch would
// mispredict half the time. The searches run
// side by side, level by level, and both halves' next midpoints are
// requested ahead, so that the misses of all of them overlap.
inline void FirstAbove(const double* sums, uint64_t origin, uint64_t begin, uint64_t end,
                       const double* xs, uint64_t count, uint64_t* out) {
  const double* bases[kMaxRedrawPicks];
  std::fill(bases, bases + count, sums + (begin - origin));
  uint64_t n = end - begin;
  while (n > 1) {
    const uint64_t half = n / 2;
    for (uint64_t i = 0; i < count; ++i) {
      const double* base = bases[i];
      if (n > 16) {
        util::Prefetch(base + half / 2);
        util::Prefetch(base + half + half / 2);
      }
      bases[i] = base[half] <= xs[i] ? base + half : base;
    }
    n -= half;
  }
  for (uint64_t i = 0; i < count; ++i) {
    out[i] = origin + static_cast<uint64_t>(bases[i] - sums) + (*bases[i] <= xs[i]);
  }
}

// The entries a selection draws from, and where its picks go.
struct Candidates {
  const AdjacencyIndex* index;
  uint64_t block_begin;  ///< Position of the block's first entry.
  uint64_t begin;        ///< First entry of the range.
  uint64_t end;          ///< One past the range's last entry.
  uint64_t masked;       ///< Position of the masked entry, or `end` when none.
  /// The block's kept weights from its first entry on, or null when its
  /// running sums hold them (KeptWeightBlock).
  const double* kept;

  uint64_t size() const { return end - begin; }
  void Take(uint64_t position, std::vector<uint64_t>* neighbors,
            std::vector<uint64_t>* edge_idxs) const {
    neighbors->push_back(index->target_node_idxs[position]);
    if (edge_idxs != nullptr) edge_idxs->push_back(index->edge_idxs[position]);
  }
  // Entries [from, to), copied at their width (the layout decided once).
  void TakeRun(uint64_t from, uint64_t to, std::vector<uint64_t>* neighbors,
               std::vector<uint64_t>* edge_idxs) const {
    const auto append = [from, to](const IndexColumn& column, std::vector<uint64_t>* out) {
      column.Visit([&](auto entries) { out->insert(out->end(), entries + from, entries + to); });
    };
    append(index->target_node_idxs, neighbors);
    if (edge_idxs != nullptr) append(index->edge_idxs, edge_idxs);
  }
};

// Where a selection's picks go: read into the caller's lists at once, or
// named (and their entries prefetched) in a DrawnNeighbors that ReadDrawn
// reads later, in the same order.
struct ReadPicks {
  const Candidates& c;
  std::vector<uint64_t>* neighbors;
  std::vector<uint64_t>* edge_idxs;

  void Run(uint64_t from, uint64_t to) const { c.TakeRun(from, to, neighbors, edge_idxs); }
  void Pick(uint64_t position) const { c.Take(position, neighbors, edge_idxs); }
};

struct NamePicks {
  const Candidates& c;
  DrawnNeighbors* drawn;

  void Run(uint64_t from, uint64_t to) const {
    if (from == to) return;
    c.index->PrefetchRun(from, to);
    // ReadDrawn reads the run before the positions: a run extends it only
    // while it starts the block and nothing follows it yet.
    if (drawn->positions.empty() && from == c.block_begin + drawn->run) {
      drawn->run += to - from;
      return;
    }
    for (uint64_t p = from; p < to; ++p) drawn->positions.push_back(p - c.block_begin);
  }
  void Pick(uint64_t position) const {
    util::Prefetch(reinterpret_cast<const void*>(c.index->target_node_idxs.AddressOf(position)));
    drawn->positions.push_back(position - c.block_begin);
  }
};

// The kept weights of `node`'s block from its first entry on, or null when
// the index keeps none for it.
const double* KeptWeightsOf(const AdjacencyIndex& index, uint64_t node) {
  const absl::Span<const KeptWeightBlock> blocks = index.kept_weight_blocks;
  if (blocks.empty()) return nullptr;
  const auto it = std::lower_bound(
      blocks.begin(), blocks.end(), node,
      [](const KeptWeightBlock& block, uint64_t n) { return block.node < n; });
  return it != blocks.end() && it->node == node ? index.kept_weights.data() + it->start
                                                : nullptr;
}

// The range a selection of `source_node_idx` draws from: its block, or the
// block's entries within the time `bounds` when the index has timestamps;
// and its masked entry. Every weighted draw and draw with replacement takes
// its range from here.
absl::StatusOr<Candidates> CandidatesOf(const AdjacencyIndex& index, uint64_t source_node_idx,
                                        std::optional<TimeBounds> bounds,
                                        uint64_t masked_edge_idx) {
  RETURN_IF_ERROR(CheckSourceNode(index, source_node_idx));
  if (!bounds.has_value() && index.has_timestamps()) {
    return absl::FailedPreconditionError(
        "Cannot draw from an index with timestamps without a timestamp to bound the draw by");
  }
  if (masked_edge_idx != kNoMaskedEdge && !index.has_edge_idxs() &&
      !index.target_node_idxs.empty()) {
    return absl::InvalidArgumentError("Check failed !edge_idxs.empty()");
  }
  Candidates candidates{&index, index.source_blocks[source_node_idx], 0,
                        index.source_blocks[source_node_idx + 1], 0,
                        KeptWeightsOf(index, source_node_idx)};
  candidates.begin = candidates.block_begin;
  if (index.has_timestamps()) {
    ASSIGN_OR_RETURN(const EntryRange range,
                     index.TimeRange(source_node_idx, bounds->latest, bounds->earliest));
    candidates.begin = candidates.block_begin + range.begin;
    candidates.end = candidates.block_begin + range.end;
  }
  candidates.masked = candidates.end;
  if (masked_edge_idx != kNoMaskedEdge) {
    for (uint64_t p = candidates.begin; p < candidates.end; ++p) {
      if (index.edge_idxs[p] == masked_edge_idx) candidates.masked = p;
    }
  }
  return candidates;
}

// The weights of a range, read from running sums: the index's cumulative
// weights, or sums made for one draw.
class RangeWeights {
 public:
  /// Over the index's cumulative weights.
  explicit RangeWeights(const Candidates& c)
      : RangeWeights(c, c.index->cumulative_weights.data() + c.block_begin, c.block_begin) {
    // n candidates, each off by at most 3 * 2^-53 of the largest sum, keep a
    // draw within 2^-23 of the remaining weight while it is at least this.
    if (c.kept != nullptr && c.size() > 0) {
      hold_threshold_ = static_cast<double>(c.size()) * kHeldShare * Sum(c.end - 1);
    }
  }
  /// Over `sums`, the running sums of the entries from position `origin`
  /// on (which must cover the range).
  RangeWeights(const Candidates& c, const double* sums, uint64_t origin)
      : sums_(sums), origin_(origin), c_(c) {
    masked_weight_ = c.masked == c.end ? 0.0 : Weight(c.masked);
    free_weight_ = c.size() == 0 ? 0.0 : Sum(c.end - 1) - Before(c.begin) - masked_weight_;
  }

  /// The running sum up to and including entry `p`.
  double Sum(uint64_t p) const { return sums_[p - origin_]; }
  /// The running sum before entry `p`.
  double Before(uint64_t p) const { return p == origin_ ? 0.0 : sums_[p - origin_ - 1]; }
  /// The weight of entry `p` in the running sums.
  double Weight(uint64_t p) const { return Sum(p) - Before(p); }
  /// The weight of entry `p`: its kept weight when the block keeps them,
  /// else its weight in the sums (which then hold it).
  double EntryWeight(uint64_t p) const {
    return c_.kept != nullptr ? c_.kept[p - c_.block_begin] : Weight(p);
  }
  bool keeps_weights() const { return c_.kept != nullptr; }
  /// The weight of the range without the masked entry; not positive when no
  /// entry can be drawn from the sums.
  double free_weight() const { return free_weight_; }
  /// Whether an entry may have weight: always in a block that keeps its
  /// weights, whose sums may have lost them.
  bool AnyWeight() const { return c_.kept != nullptr || free_weight_ > 0.0; }
  /// Whether draws from the sums among the candidates other than the
  /// `count` entries at `picks` follow the weights: always when the sums
  /// hold every weight of the block, else while the weight left is large
  /// enough for the sums' rounding not to matter.
  bool SumsHoldWithout(const uint64_t* picks, uint64_t count) const {
    if (c_.kept == nullptr) return true;
    double remaining = free_weight_;
    for (uint64_t i = 0; i < count; ++i) remaining -= Weight(picks[i]);
    return remaining > 0.0 && remaining >= hold_threshold_;
  }

  /// `count` (at most kMaxRedrawPicks) entries drawn by weight among the
  /// unmasked ones, into out[0 .. count - 1], as `count` draws in a row
  /// would be, the searches side by side; c.end for a draw that rounding
  /// keeps landing outside them.
  template <typename Rng>
  void Draw(Rng* rng, uint64_t count, uint64_t* out) const {
    double xs[kMaxRedrawPicks];
    for (uint64_t i = 0; i < count; ++i) xs[i] = Point(rng);
    FirstAbove(sums_, origin_, c_.begin, c_.end, xs, count, out);
    for (uint64_t i = 0; i < count; ++i) {
      for (int attempt = 1; attempt < kMaxRoundingRedraws && !Drawable(out[i]); ++attempt) {
        xs[0] = Point(rng);
        FirstAbove(sums_, origin_, c_.begin, c_.end, xs, 1, &out[i]);
      }
      if (!Drawable(out[i])) {
        out[i] = c_.end;
        continue;
      }
      // Read once every pick is made: in a large block each is a miss of
      // its own, and requested now they overlap.
      util::Prefetch(reinterpret_cast<const void*>(c_.index->target_node_idxs.AddressOf(out[i])));
    }
  }

 private:
  /// A point drawn uniformly in the unmasked weight, on the scale of the
  /// running sums.
  template <typename Rng>
  double Point(Rng* rng) const {
    double x = Before(c_.begin) + UniformUnit(rng) * free_weight_;
    if (c_.masked != c_.end && x >= Before(c_.masked)) x += masked_weight_;
    return x;
  }
  bool Drawable(uint64_t p) const { return p != c_.end && p != c_.masked; }

  const double* sums_;
  /// The position of the entry whose running sum is sums_[0].
  uint64_t origin_;
  const Candidates& c_;
  double masked_weight_;
  double free_weight_;
  /// See SumsHoldWithout; 0 when the block's sums hold its weights.
  double hold_threshold_ = 0.0;
};

// Appends to `out` up to `num_picks` of the unmasked positive-weight entries
// of the range that `skip` does not reject, picked by exponential keys
// (successive sampling among them), in pick order. A block that keeps its
// weights is keyed by log(weight) - log(-log(u)), which orders the entries
// as log(u) / weight does but stays finite for weights of any magnitude.
template <typename Skip, typename Rng>
void PickByKeys(const Candidates& c, const RangeWeights& weights, uint64_t num_picks, Skip skip,
                std::vector<uint64_t>* out, Rng* rng) {
  // (key, position); a min-heap of the best keys so far. Per thread, so that
  // its capacity stays from one selection to the next.
  thread_local std::vector<std::pair<double, uint64_t>> heap;
  heap.clear();
  const auto greater = [](const auto& a, const auto& b) { return a.first > b.first; };
  for (uint64_t p = c.begin; p < c.end; ++p) {
    const double weight = weights.EntryWeight(p);
    if (!(weight > 0.0) || p == c.masked || skip(p)) continue;
    // u in (0, 1], so that the key is finite and not above 0.
    const double u = static_cast<double>(((*rng)() >> 11) + 1) * 0x1.0p-53;
    const double key = weights.keeps_weights() ? std::log(weight) - std::log(-std::log(u))
                                               : std::log(u) / weight;
    if (heap.size() < num_picks) {
      heap.emplace_back(key, p);
      std::push_heap(heap.begin(), heap.end(), greater);
    } else if (key > heap.front().first) {
      std::pop_heap(heap.begin(), heap.end(), greater);
      heap.back() = {key, p};
      std::push_heap(heap.begin(), heap.end(), greater);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), greater);
  for (const auto& [key, position] : heap) out->push_back(position);
}

// Appends to `out` up to `num_picks` of the unmasked positive-weight entries
// of the range (at most kMaxScannedRange), each next one drawn by weight among
// those not picked yet, in pick order. A pick is the number of running sums
// not above the point drawn, counted without branches; the picked weight is
// then taken off the sums after it. `left` keeps the exact weights not picked
// yet, so that rounding in the sums never picks an entry twice, or one of
// zero weight.
template <typename Rng>
void PickByScan(const Candidates& c, const RangeWeights& weights, uint64_t num_picks,
                std::vector<uint64_t>* out, Rng* rng) {
  double left[kMaxScannedRange];
  double sums[kMaxScannedRange];
  const uint64_t size = c.size();
  double sum = 0.0;
  for (uint64_t i = 0; i < size; ++i) {
    left[i] = c.begin + i == c.masked ? 0.0 : weights.Weight(c.begin + i);
    sum += left[i];
    sums[i] = sum;
  }
  uint64_t num_left = static_cast<uint64_t>(std::count_if(left, left + size,
                                                          [](double w) { return w > 0.0; }));
  for (uint64_t pick = 0; pick < num_picks && num_left > 0; ++pick) {
    const double x = UniformUnit(rng) * sums[size - 1];
    uint64_t chosen = 0;
    for (uint64_t i = 0; i < size; ++i) chosen += sums[i] <= x;
    // Rounding may land on an entry with nothing left (or past the last):
    // the nearest one with weight left stands in.
    if (chosen == size || !(left[chosen] > 0.0)) {
      uint64_t next = std::min(chosen, size - 1);
      while (next < size && !(left[next] > 0.0)) ++next;
      if (next == size) {
        next = std::min(chosen, size - 1);
        while (!(left[next] > 0.0)) --next;
      }
      chosen = next;
    }
    out->push_back(c.begin + chosen);
    const double weight = left[chosen];
    left[chosen] = 0.0;
    --num_left;
    for (uint64_t i = chosen; i < size; ++i) sums[i] -= weight;
  }
}

// Gives `out` the unmasked entries of the range for which `weighs(p)`,
// called once per entry in block order, is true: runs of them whole.
template <typename Sink, typename Weighs>
void TakeRuns(const Candidates& c, const Sink& out, Weighs weighs) {
  uint64_t run_begin = c.begin;
  for (uint64_t p = c.begin; p < c.end; ++p) {
    if (!weighs(p) || p == c.masked) {
      out.Run(run_begin, p);
      run_begin = p + 1;
    }
  }
  out.Run(run_begin, c.end);
}

// Gives `out` every unmasked positive-weight entry of the range, in block
// order: runs of them whole, since most ranges have no zero weight at all.
template <typename Sink>
void TakeAllWeighted(const Candidates& c, const RangeWeights& weights, const Sink& out) {
  if (weights.keeps_weights()) {
    return TakeRuns(c, out, [&c](uint64_t p) { return c.kept[p - c.block_begin] > 0.0; });
  }
  // An entry weighs something when its running sum exceeds the one before.
  const double* sums = c.index->cumulative_weights.data();
  TakeRuns(c, out, [sums, before = weights.Before(c.begin)](uint64_t p) mutable {
    const bool weighs = sums[p] > before;
    before = sums[p];
    return weighs;
  });
}

// Appends to `picked` up to `num_picks` (at most kMaxRedrawPicks) entries of
// the range, drawn from the running sums and redrawn while they repeat; the
// picks still missing are drawn together, and the first distinct ones of the
// draws in order are the picks: the same picks as one draw after another.
// Redraws stop when they pile up (the picks hold most of the weight), when
// rounding keeps a draw outside the candidates, or when the sums no longer
// resolve the weight left; exponential keys then pick the rest.
template <typename Rng>
void PickByRedraws(const Candidates& c, const RangeWeights& weights, uint64_t num_picks,
                   std::vector<uint64_t>* picked, Rng* rng) {
  uint64_t drawn[kMaxRedrawPicks];
  uint64_t count = 0;
  uint64_t redraws_left = kMaxRedrawsPerPick * num_picks;
  bool stopped = !weights.SumsHoldWithout(drawn, 0);
  while (count < num_picks && !stopped) {
    uint64_t draws[kMaxRedrawPicks];
    const uint64_t num_draws = num_picks - count;
    weights.Draw(rng, num_draws, draws);
    for (uint64_t i = 0; i < num_draws && !stopped; ++i) {
      const uint64_t p = draws[i];
      if (p == c.end) {
        stopped = true;
      } else if (std::find(drawn, drawn + count, p) == drawn + count) {
        // A new pick is drawn among the entries not picked yet, which the
        // sums must still resolve; the draw is dropped, not biased, if not.
        stopped = !weights.SumsHoldWithout(drawn, count);
        if (!stopped) drawn[count++] = p;
      } else if (redraws_left-- == 0) {
        stopped = true;
      }
    }
  }
  picked->assign(drawn, drawn + count);
  if (count < num_picks) {
    const auto is_drawn = [&](uint64_t p) {
      return std::find(drawn, drawn + count, p) != drawn + count;
    };
    PickByKeys(c, weights, num_picks - count, is_drawn, picked, rng);
  }
}

template <typename Sink, typename Rng>
void PickWeighted(const Candidates& c, uint64_t num_picks, const Sink& out, Rng* rng) {
  const RangeWeights weights(c);
  if (num_picks == 0 || !weights.AnyWeight()) return;
  if (num_picks >= c.size()) return TakeAllWeighted(c, weights, out);
  // Positions picked so far; the picks are read only once all are made.
  thread_local std::vector<uint64_t> picked;
  picked.clear();
  // Redraws suit a few picks out of many entries; when the picks are half
  // the range or more, later draws would mostly repeat earlier picks, and
  // one pass of keys is cheaper. Running sums over a short range serve only
  // a block whose sums hold its weights.
  if (num_picks <= kMaxRedrawPicks && 2 * num_picks < c.size()) {
    PickByRedraws(c, weights, num_picks, &picked, rng);
  } else if (c.size() <= kMaxScannedRange && !weights.keeps_weights()) {
    PickByScan(c, weights, num_picks, &picked, rng);
  } else {
    PickByKeys(c, weights, num_picks, [](uint64_t) { return false; }, &picked, rng);
  }
  for (const uint64_t p : picked) out.Pick(p);
}

// Running sums of the range's kept weights, the masked one left out, scaled
// by the power of two that brings the largest into [1, 2), into `sums` (one
// per entry of the range); false when no candidate has weight. Weights more
// than 2^53 apart still lose the lighter one in such sums, but its share of
// a draw is then below the resolution of the point drawn.
bool SumKeptWeights(const Candidates& c, std::vector<double>* sums) {
  double largest = 0.0;
  for (uint64_t p = c.begin; p < c.end; ++p) {
    if (p != c.masked) largest = std::max(largest, c.kept[p - c.block_begin]);
  }
  if (!(largest > 0.0)) return false;
  const Scale scale(largest);
  sums->resize(c.size());
  double sum = 0.0;
  for (uint64_t p = c.begin; p < c.end; ++p) {
    if (p != c.masked) sum += scale(c.kept[p - c.block_begin]);
    (*sums)[p - c.begin] = sum;
  }
  return true;
}

// `num_draws` independent draws by `weights` (which has weight to draw).
template <typename Rng>
void DrawEachByWeight(const Candidates& c, const RangeWeights& weights, uint64_t num_draws,
                      std::vector<uint64_t>* neighbors, std::vector<uint64_t>* edge_idxs,
                      Rng* rng) {
  for (uint64_t first = 0; first < num_draws; first += kMaxRedrawPicks) {
    uint64_t draws[kMaxRedrawPicks];
    const uint64_t count = std::min(kMaxRedrawPicks, num_draws - first);
    weights.Draw(rng, count, draws);
    for (uint64_t i = 0; i < count; ++i) {
      if (draws[i] == c.end) return;
      c.Take(draws[i], neighbors, edge_idxs);
    }
  }
}

template <typename Rng>
void DrawWithReplacement(const Candidates& c, uint64_t num_draws,
                         std::vector<uint64_t>* neighbors, std::vector<uint64_t>* edge_idxs,
                         Rng* rng) {
  if (c.index->has_weights()) {
    const RangeWeights weights(c);
    if (weights.SumsHoldWithout(nullptr, 0)) {
      if (weights.free_weight() > 0.0) {
        DrawEachByWeight(c, weights, num_draws, neighbors, edge_idxs, rng);
      }
      return;
    }
    // Per thread, so that its capacity stays from one selection to the next.
    thread_local std::vector<double> sums;
    if (SumKeptWeights(c, &sums)) {
      DrawEachByWeight(c, RangeWeights(c, sums.data(), c.begin), num_draws, neighbors,
                       edge_idxs, rng);
    }
    return;
  }
  // Uniform: a position among the unmasked ones, moved past the masked one.
  const uint64_t num_unmasked = c.size() - (c.masked != c.end);
  if (num_unmasked == 0) return;
  for (uint64_t i = 0; i < num_draws; ++i) {
    uint64_t p = c.begin + UniformUint64(0, num_unmasked - 1, rng);
    if (p >= c.masked) ++p;
    c.Take(p, neighbors, edge_idxs);
  }
}

// The weight arrays of a built index.
struct WeightArrays {
  IndexVector<double> sums;
  std::vector<KeptWeightBlock> kept_blocks;
  std::vector<double> kept_weights;
};

// Writes the running sums of the weights of entries [begin, end) of `index`,
// scaled (see AdjacencyIndex::cumulative_weights), to sums[begin, end);
// returns whether they hold every weight: each scaled exactly, and zero or
// at least kHeldShare of the block's total.
bool SumBlock(absl::Span<const double> edge_weights, const AdjacencyIndex& index, uint64_t begin,
              uint64_t end, double* sums) {
  const auto weight = [&](uint64_t p) { return edge_weights[index.edge_idxs[p]]; };
  double largest = 0.0;
  for (uint64_t p = begin; p < end; ++p) largest = std::max(largest, weight(p));
  if (largest == 0.0) {
    std::fill(sums + begin, sums + end, 0.0);
    return true;
  }
  const Scale scale(largest);
  double sum = 0.0;
  double lightest = std::numeric_limits<double>::infinity();
  bool exact = true;
  for (uint64_t p = begin; p < end; ++p) {
    const double scaled = scale(weight(p));
    // Scaling down may round a weight far below the largest.
    exact &= scale.Exact(weight(p));
    if (scaled > 0.0) lightest = std::min(lightest, scaled);
    sum += scaled;
    sums[p] = sum;
  }
  return exact && lightest >= kHeldShare * sum;
}

absl::Status CheckEdgeIdxOutput(const AdjacencyIndex& index,
                                const std::vector<uint64_t>* edge_idxs_out) {
  if (edge_idxs_out != nullptr && !index.has_edge_idxs() && !index.target_node_idxs.empty()) {
    return absl::InvalidArgumentError("Check failed !edge_idxs.empty()");
  }
  return absl::OkStatus();
}

}  // namespace

template <typename Rng>
absl::Status AdjacencyIndex::SampleRandomWeighted(uint64_t source_node_idx,
                                                  std::optional<TimeBounds> bounds,
                                                  uint64_t num_neighbors,
                                                  std::vector<uint64_t>* neighbors, Rng* rng,
                                                  uint64_t masked_edge_idx,
                                                  std::vector<uint64_t>* edge_idxs_out) const {
  if (!has_weights() && !target_node_idxs.empty()) {
    return absl::FailedPreconditionError("Check failed has_weights()");
  }
  RETURN_IF_ERROR(CheckEdgeIdxOutput(*this, edge_idxs_out));
  ASSIGN_OR_RETURN(const Candidates candidates,
                   CandidatesOf(*this, source_node_idx, bounds, masked_edge_idx));
  neighbors->clear();
  if (edge_idxs_out != nullptr) edge_idxs_out->clear();
  if (candidates.size() > 0) {
    PickWeighted(candidates, num_neighbors, ReadPicks{candidates, neighbors, edge_idxs_out}, rng);
  }
  return absl::OkStatus();
}

template <typename Rng>
absl::Status AdjacencyIndex::DrawRandomWeighted(uint64_t source_node_idx, uint64_t num_neighbors,
                                                Rng* rng, DrawnNeighbors* drawn) const {
  if (!has_weights() && !target_node_idxs.empty()) {
    return absl::FailedPreconditionError("Check failed has_weights()");
  }
  ASSIGN_OR_RETURN(const Candidates candidates,
                   CandidatesOf(*this, source_node_idx, std::nullopt, kNoMaskedEdge));
  drawn->block_begin = candidates.block_begin;
  drawn->run = 0;
  drawn->positions.clear();
  if (candidates.size() > 0) {
    PickWeighted(candidates, num_neighbors, NamePicks{candidates, drawn}, rng);
  }
  return absl::OkStatus();
}

template <typename Rng>
absl::Status AdjacencyIndex::SampleRandomWithReplacement(
    uint64_t source_node_idx, std::optional<TimeBounds> bounds, uint64_t num_neighbors,
    std::vector<uint64_t>* neighbors, Rng* rng, uint64_t masked_edge_idx,
    std::vector<uint64_t>* edge_idxs_out) const {
  RETURN_IF_ERROR(CheckEdgeIdxOutput(*this, edge_idxs_out));
  ASSIGN_OR_RETURN(const Candidates candidates,
                   CandidatesOf(*this, source_node_idx, bounds, masked_edge_idx));
  neighbors->clear();
  if (edge_idxs_out != nullptr) edge_idxs_out->clear();
  if (candidates.size() > 0) {
    DrawWithReplacement(candidates, num_neighbors, neighbors, edge_idxs_out, rng);
  }
  return absl::OkStatus();
}

absl::Status AttachEdgeWeights(absl::Span<const double> edge_weights, const std::string& label,
                               AdjacencyIndex* index) {
  if (!index->has_edge_idxs() && !index->target_node_idxs.empty()) {
    return absl::FailedPreconditionError("Check failed index->has_edge_idxs()");
  }
  // Checked in edge order first, so that the message names the first bad
  // edge of the caller's array whatever the order of the index.
  for (size_t edge = 0; edge < edge_weights.size(); ++edge) {
    const double weight = edge_weights[edge];
    if (!(weight >= 0.0) || std::isinf(weight)) {
      return absl::InvalidArgumentError(absl::StrCat(label, ": edge ", edge, " has weight ",
                                                     weight,
                                                     "; weights must be finite and not negative"));
    }
  }
  // Every edge has one entry, whose edge index is its column.
  const uint64_t num_entries = index->target_node_idxs.size();
  if (edge_weights.size() < num_entries) {
    return absl::InvalidArgumentError(
        absl::StrCat(label, " has ", edge_weights.size(),
                     " weights, fewer than the edges: give one weight per edge"));
  }
  auto arrays = std::make_shared<WeightArrays>();
  arrays->sums.resize(num_entries);
  for (uint64_t node = 0; node < index->num_source_nodes(); ++node) {
    const uint64_t begin = index->source_blocks[node];
    const uint64_t end = index->source_blocks[node + 1];
    if (SumBlock(edge_weights, *index, begin, end, arrays->sums.data())) continue;
    arrays->kept_blocks.push_back({node, arrays->kept_weights.size()});
    for (uint64_t p = begin; p < end; ++p) {
      arrays->kept_weights.push_back(edge_weights[index->edge_idxs[p]]);
    }
  }
  index->cumulative_weights = absl::MakeConstSpan(arrays->sums);
  index->kept_weight_blocks = absl::MakeConstSpan(arrays->kept_blocks);
  index->kept_weights = absl::MakeConstSpan(arrays->kept_weights);
  index->weight_storage = std::move(arrays);
  return absl::OkStatus();
}

// The generators selection runs with: a task's Mersenne Twister, and the
// keyed generator of shared batches.
template absl::Status AdjacencyIndex::SampleRandomWeighted(uint64_t, std::optional<TimeBounds>,
                                                           uint64_t, std::vector<uint64_t>*,
                                                           MersenneTwister64*, uint64_t,
                                                           std::vector<uint64_t>*) const;
template absl::Status AdjacencyIndex::SampleRandomWeighted(uint64_t, std::optional<TimeBounds>,
                                                           uint64_t, std::vector<uint64_t>*,
                                                           KeyedRng*, uint64_t,
                                                           std::vector<uint64_t>*) const;
template absl::Status AdjacencyIndex::DrawRandomWeighted(uint64_t, uint64_t, MersenneTwister64*,
                                                         DrawnNeighbors*) const;
template absl::Status AdjacencyIndex::DrawRandomWeighted(uint64_t, uint64_t, KeyedRng*,
                                                         DrawnNeighbors*) const;
template absl::Status AdjacencyIndex::SampleRandomWithReplacement(
    uint64_t, std::optional<TimeBounds>, uint64_t, std::vector<uint64_t>*, MersenneTwister64*,
    uint64_t, std::vector<uint64_t>*) const;
template absl::Status AdjacencyIndex::SampleRandomWithReplacement(
    uint64_t, std::optional<TimeBounds>, uint64_t, std::vector<uint64_t>*, KeyedRng*, uint64_t,
    std::vector<uint64_t>*) const;

}  // namespace vorl::sampling::in_memory_sampler
