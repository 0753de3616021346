/*
 * Checks how scored edges between imported and curated rows become one-to-one pairs, using
 * hand-built edges and no database. Edges that are the best choice for both of their rows are
 * accepted directly, while tied groups go through a search over complete assignments that is
 * limited by group size. Small helpers build fully tied groups and the pairs expected from them.
 * Results are compared as ordered vectors, so a change in output order fails these tests too.
 */
#include "ledger/dedupe/dedupe_matching.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quorvanta::ledger;

namespace {

// Renders pairs as "1-101@99 " (imported id, curated id, score) for the failure messages.
std::string show(const std::vector<HistoricalPair>& pairs) {
    std::string out;
    for (const auto& p : pairs) {
        out += std::to_string(p.imported_id) + "-" + std::to_string(p.curated_id) + "@" +
               std::to_string(p.score) + " ";
    }
    return out;
}

/// Edges of a full bipartite group, imported ids 1..n and curated ids 101..100+n, all tied.
std::vector<HistoricalEdge> tied_group(int n) {
    std::vector<HistoricalEdge> edges;
    for (int i = 1; i <= n; ++i) {
        // Every imported row meets every curated row at the same score and distance, which gives n
        // * n edges, 64 for n = 8. Only the ids are left to decide.
        for (int c = 101; c <= 100 + n; ++c) edges.push_back({i, c, 95, 0, 0});
    }
    return edges;
}

/// The pairs i with 100 + i for i = 1..n, all scored 95.
std::vector<HistoricalPair> diagonal(int n) {
    std::vector<HistoricalPair> pairs;
    for (int i = 1; i <= n; ++i) pairs.push_back({i, 100 + i, 95});
    return pairs;
}

}  // namespace

// 102 is left over as well, because its one partner, 1, goes to 101 at 99 rather than to it at 90.
TEST(DedupeSafeGroupMatching, AcceptsMutualBestEdgesAndLeavesTheLosersFree) {
    // 1 prefers 101; 101 prefers 1; 2's only partner is taken.
    const std::vector<HistoricalEdge> edges = {
        {1, 101, 99, 1, 0}, {2, 101, 97, 0, 0}, {1, 102, 90, 0, 0}, {3, 103, 88, 2, 0}};
    const auto pairs = safe_group_matching(edges);
    EXPECT_EQ(pairs, (std::vector<HistoricalPair>{{1, 101, 99}, {3, 103, 88}})) << show(pairs);
}

TEST(DedupeSafeGroupMatching, ATieOnEitherSideBlocksMutualBestButNotTheFullSearch) {
    struct Case {
        const char* what;
        std::vector<HistoricalEdge> edges;
        std::vector<HistoricalPair> expected;
    };
    // In the third case 2 can go only to 101, so 1 has to take 102 although its edges tie. With
    // three a side, 1-101, 2-102, 3-103 also scores 96 + 97 + 94 = 287 but spends 3 + 3 days,
    // where the expected pairs spend none. Two imported rows for one curated row allow no complete
    // assignment, so neither is paired.
    const Case cases[] = {
        {"two alike each side: lowest id with lowest id",
         tied_group(2),
         {{1, 101, 95}, {2, 102, 95}}},
        {"days decide between equal scores",
         {{1, 101, 95, 2, 0}, {1, 102, 95, 0, 0}, {2, 101, 95, 0, 0}, {2, 102, 95, 2, 0}},
         {{1, 102, 95}, {2, 101, 95}}},
        {"only complete assignments count",
         {{1, 101, 95, 0, 0}, {1, 102, 95, 0, 0}, {2, 101, 95, 0, 0}},
         {{1, 102, 95}, {2, 101, 95}}},
        // Every row has two best edges; the winning total is 9600 + 9700 + 9400.
        {"three a side: the highest total",
         {{1, 101, 96, 3, 0},
          {1, 102, 96, 0, 0},
          {2, 101, 95, 0, 0},
          {2, 102, 97, 3, 0},
          {2, 103, 97, 0, 0},
          {3, 103, 94, 0, 0},
          {3, 101, 94, 0, 0}},
         {{1, 102, 96}, {2, 103, 97}, {3, 101, 94}}},
        {"more imported rows than curated ones", {{1, 101, 95, 0, 0}, {2, 101, 95, 0, 0}}, {}},
        {"eight a side is searched", tied_group(8), diagonal(8)},
        {"nine a side is left alone", tied_group(9), {}},
    };
    for (const auto& c : cases) {
        const auto pairs = safe_group_matching(c.edges);
        EXPECT_EQ(pairs, c.expected) << "case: " << c.what << "; got " << show(pairs);
    }
}

// The second group is shifted by 10 to ids 11-13 and 111-113, so it shares no row with the first.
// The undecided row 50 stays unpaired without blocking the others. 60-160 was added last but comes
// out first, ahead of the pairs from the tied groups.
TEST(DedupeSafeGroupMatching, SeparateGroupsArePairedIndependently) {
    auto edges = tied_group(2);
    for (auto e : tied_group(3)) {
        e.imported_id += 10;
        e.curated_id += 10;
        edges.push_back(e);
    }
    edges.push_back({50, 150, 90, 0, 0});  // 50 cannot choose between 150 and 151
    edges.push_back({50, 151, 90, 0, 0});
    edges.push_back({60, 160, 80, 0, 0});
    const auto pairs = safe_group_matching(edges);
    EXPECT_EQ(pairs, (std::vector<HistoricalPair>{{60, 160, 80},
                                                  {1, 101, 95},
                                                  {2, 102, 95},
                                                  {11, 111, 95},
                                                  {12, 112, 95},
                                                  {13, 113, 95}}))
        << show(pairs);
}
