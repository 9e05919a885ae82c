// Chains of collinear segments per side.
#include <algorithm>
#include <cmath>

#include "imaging/dewarp/arrays.h"
#include "imaging/dewarp/card_dewarper.h"
#include "imaging/dewarp/geometry.h"

namespace CardDewarpLib {

namespace {

// Chain enumeration follows every branch of the collinearity matrix; past this
// many paths a side stops adding chains.
constexpr size_t kMaxChainPaths = 20000;

}  // namespace

// Tests from cheap angle to gap whether j can continue i. The order of the arguments matters,
// since the later tests measure from the second end of i to the first end of j. Reads m_current,
// which GroupSide must set beforehand.
bool CardDewarper::IsCollinear(int i, int j, bool vertical) const {
  const std::vector<LineSegment>& table = *m_current;
  const int* a = table[i].seg;
  const int* b = table[j].seg;
  Vector la(3), lb(3), u(2), v(2);
  LineThroughSegment(a, la);
  LineThroughSegment(b, lb);
  *u.At(0) = *la.At(0);
  *u.At(1) = *la.At(1);
  *v.At(0) = *lb.At(0);
  *v.At(1) = *lb.At(1);
  // These are the line normals, but the angle between normals equals the angle between the lines.
  if (AngleBetween(u, v) > m_collinearAngle) return false;
  if (ProjectionsOverlap(a, b, vertical ? 1 : 0)) return false;
  if (!EndNearLine(a, b, m_collinearDistance)) return false;
  if (GapExceeds(a, b, m_gapRatio)) return false;
  return true;
}

// Returns 0 with the side's groups sorted by falling total length, or 3 with the groups left empty
// when no chain was found.
int CardDewarper::GroupSide(int side, bool vertical) {
  m_current = &m_sides[side];
  const std::vector<LineSegment>& table = m_sides[side];
  const int n = static_cast<int>(table.size());
  m_groups[side].clear();
  std::vector<std::vector<int>> chains;
  if (n > 0) {
    Matrix m;
    m.Resize(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j)
        if (IsCollinear(i, j, vertical)) *m.At(i, j) = 1.0;
    std::vector<bool> grouped(static_cast<size_t>(n), false);
    size_t paths = 0;
    bool full = false;
    // Links run only from a lower to a higher index, so paths cannot cycle and the search ends.
    // With links 0-1, 1-2 and 0-2 it yields {0, 2} and {0, 1, 2}; segment 1 then starts no chain
    // of its own because it is already grouped.
    for (int i = 0; i < n && !full; ++i) {
      const double* row = m.Row(i);
      if (std::none_of(row, row + n, [](double v) { return v > 0.0; }) || grouped[i]) continue;
      std::vector<std::vector<int>> stack{{i}};
      while (!stack.empty()) {
        std::vector<int> path = std::move(stack.back());
        stack.pop_back();
        const double* last = m.Row(path.back());
        bool extended = false;
        for (int j = 0; j < n; ++j) {
          if (!(last[j] > 0.0)) continue;
          if (++paths > kMaxChainPaths) {
            full = true;
            break;
          }
          std::vector<int> longer = path;
          longer.push_back(j);
          stack.push_back(std::move(longer));
          extended = true;
        }
        // Unfinished paths are dropped here, while chains already completed are kept.
        if (full) break;
        if (!extended) {
          for (int k : path) grouped[k] = true;
          chains.push_back(std::move(path));
        }
      }
    }
    // A long segment also stands as a group of its own, even when it belongs to a chain.
    for (int i = 0; i < n; ++i)
      if (table[i].length > m_longSegment) chains.push_back({i});
  }
  if (chains.empty()) return 3;
  std::vector<SegmentGroup> groups;
  groups.reserve(chains.size());
  for (std::vector<int>& chain : chains) {
    SegmentGroup g;
    // Sums segment lengths only, without the gaps. The sum and the count must be taken before the
    // chain is moved into the group.
    for (int k : chain) g.total += table[k].length;
    g.total2 = g.total;
    g.count = static_cast<int>(chain.size());
    g.indices = std::move(chain);
    groups.push_back(std::move(g));
  }
  // Equal totals keep the order in which the groups were found.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const SegmentGroup& a, const SegmentGroup& b) { return a.total > b.total; });
  m_groups[side] = std::move(groups);
  return 0;
}

}  // namespace CardDewarpLib
