#include "ledger/dedupe/dedupe_matching.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>

namespace quorvanta::ledger {

namespace {

constexpr int NO_SCORE = std::numeric_limits<int>::min();
constexpr std::size_t NO_EDGE = std::numeric_limits<std::size_t>::max();

/// One side's row: its edges, whether it is still free, and the best score among its edges to
/// free partners with the number of edges holding it.
struct Node {
    std::int64_t id = 0;
    std::vector<std::size_t> edges;
    bool free = true;
    int best = NO_SCORE;
    int best_count = 0;
};

class Matcher {
public:
    explicit Matcher(const std::vector<HistoricalEdge>& edges) : edges_(edges) {
        imported_of_.reserve(edges.size());
        curated_of_.reserve(edges.size());
        for (std::size_t e = 0; e < edges.size(); ++e) {
            const std::size_t i = node_index(imported_, imported_index_, edges[e].imported_id);
            const std::size_t c = node_index(curated_, curated_index_, edges[e].curated_id);
            imported_[i].edges.push_back(e);
            curated_[c].edges.push_back(e);
            imported_of_.push_back(i);
            curated_of_.push_back(c);
        }
        for (auto& node : imported_) refresh(node, /*partners_are_curated=*/true);
        for (auto& node : curated_) refresh(node, /*partners_are_curated=*/false);
    }

    std::vector<HistoricalPair> run() {
        mutual_best();
        tied_groups();
        return accepted_;
    }

private:
    static std::size_t node_index(std::vector<Node>& nodes,
                                  std::unordered_map<std::int64_t, std::size_t>& index,
                                  std::int64_t id) {
        const auto [it, inserted] = index.try_emplace(id, nodes.size());
        if (inserted) nodes.push_back(Node{id, {}, true, NO_SCORE, 0});
        return it->second;
    }

    bool partner_free(std::size_t e, bool partners_are_curated) const {
        return partners_are_curated ? curated_[curated_of_[e]].free
                                    : imported_[imported_of_[e]].free;
    }

    void refresh(Node& node, bool partners_are_curated) {
        node.best = NO_SCORE;
        node.best_count = 0;
        for (const std::size_t e : node.edges) {
            if (!partner_free(e, partners_are_curated)) continue;
            const int score = edges_[e].score;
            if (score > node.best) {
                node.best = score;
                node.best_count = 1;
            } else if (score == node.best) {
                ++node.best_count;
            }
        }
    }

    /// A partner of `node` across edge `e` was taken: forget that edge in its best score.
    void lose_partner(Node& node, std::size_t e, bool partners_are_curated) {
        if (!node.free || edges_[e].score != node.best) return;
        if (--node.best_count == 0) refresh(node, partners_are_curated);
    }

    void accept(std::size_t e) {
        Node& imported = imported_[imported_of_[e]];
        Node& curated = curated_[curated_of_[e]];
        imported.free = false;
        curated.free = false;
        for (const std::size_t other : imported.edges) {
            lose_partner(curated_[curated_of_[other]], other, /*partners_are_curated=*/false);
        }
        for (const std::size_t other : curated.edges) {
            lose_partner(imported_[imported_of_[other]], other, /*partners_are_curated=*/true);
        }
        accepted_.push_back({edges_[e].imported_id, edges_[e].curated_id, edges_[e].score});
    }

    bool both_free(std::size_t e) const {
        return imported_[imported_of_[e]].free && curated_[curated_of_[e]].free;
    }

    /// Best edges first; equal edges keep the order in which they were formed.
    void mutual_best() {
        std::vector<std::size_t> order(edges_.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const HistoricalEdge& x = edges_[a];
            const HistoricalEdge& y = edges_[b];
            if (x.score != y.score) return x.score > y.score;
            if (x.day_difference != y.day_difference) return x.day_difference < y.day_difference;
            return x.amount_difference_cents < y.amount_difference_cents;
        });
        bool accepted_any = true;
        while (accepted_any && !order.empty()) {
            accepted_any = false;
            for (const std::size_t e : order) {
                if (!both_free(e)) continue;
                const Node& imported = imported_[imported_of_[e]];
                const Node& curated = curated_[curated_of_[e]];
                const int score = edges_[e].score;
                if (imported.best == score && imported.best_count == 1 && curated.best == score &&
                    curated.best_count == 1) {
                    accept(e);
                    accepted_any = true;
                }
            }
            std::erase_if(order, [&](std::size_t e) { return !both_free(e); });
        }
    }

    std::size_t find(std::vector<std::size_t>& parent, std::size_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }

    /// Groups of rows still joined by edges; a balanced group of at most eight rows a side is
    /// paired by the assignment with the highest total, any other group stays unpaired.
    void tied_groups() {
        const std::size_t offset = imported_.size();
        std::vector<std::size_t> parent(offset + curated_.size());
        std::iota(parent.begin(), parent.end(), std::size_t{0});
        std::vector<std::size_t> live;
        for (std::size_t e = 0; e < edges_.size(); ++e) {
            if (!both_free(e)) continue;
            live.push_back(e);
            const std::size_t a = find(parent, imported_of_[e]);
            const std::size_t b = find(parent, offset + curated_of_[e]);
            if (a != b) parent[b] = a;
        }
        // Groups in the order of their first edge.
        std::unordered_map<std::size_t, std::size_t> group_of_root;
        std::vector<std::vector<std::size_t>> groups;
        for (const std::size_t e : live) {
            const std::size_t root = find(parent, imported_of_[e]);
            const auto [it, inserted] = group_of_root.try_emplace(root, groups.size());
            if (inserted) groups.emplace_back();
            groups[it->second].push_back(e);
        }
        for (const auto& group : groups) pair_group(group);
    }

    void pair_group(const std::vector<std::size_t>& group) {
        std::vector<std::size_t> imported;
        std::vector<std::size_t> curated;
        for (const std::size_t e : group) {
            imported.push_back(imported_of_[e]);
            curated.push_back(curated_of_[e]);
        }
        const auto by_id = [](const std::vector<Node>& nodes) {
            return [&nodes](std::size_t a, std::size_t b) { return nodes[a].id < nodes[b].id; };
        };
        std::sort(imported.begin(), imported.end(), by_id(imported_));
        imported.erase(std::unique(imported.begin(), imported.end()), imported.end());
        std::sort(curated.begin(), curated.end(), by_id(curated_));
        curated.erase(std::unique(curated.begin(), curated.end()), curated.end());
        const std::size_t n = imported.size();
        if (n != curated.size() || n > TIED_GROUP_MAX_ROWS) return;

        // between[k][m]: the edge of the k-th imported row to the m-th curated row, if any.
        std::vector<std::vector<std::size_t>> between(n, std::vector<std::size_t>(n, NO_EDGE));
        for (const std::size_t e : group) {
            const auto k = static_cast<std::size_t>(
                std::find(imported.begin(), imported.end(), imported_of_[e]) - imported.begin());
            const auto m = static_cast<std::size_t>(
                std::find(curated.begin(), curated.end(), curated_of_[e]) - curated.begin());
            between[k][m] = e;
        }

        // Curated positions in increasing id; next_permutation walks the orders of their ids
        // lexicographically.
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::optional<std::vector<std::size_t>> best;
        std::int64_t best_total = 0;
        do {
            std::int64_t total = 0;
            bool complete = true;
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t e = between[k][order[k]];
                if (e == NO_EDGE) {
                    complete = false;
                    break;
                }
                const HistoricalEdge& edge = edges_[e];
                total += std::int64_t{edge.score} * 100 - std::int64_t{edge.day_difference} * 10 -
                         edge.amount_difference_cents;
            }
            if (complete && (!best || total > best_total)) {
                best = order;
                best_total = total;
            }
        } while (std::next_permutation(order.begin(), order.end()));
        if (!best) return;
        for (std::size_t k = 0; k < n; ++k) accept(between[k][(*best)[k]]);
    }

    const std::vector<HistoricalEdge>& edges_;
    std::vector<Node> imported_;
    std::vector<Node> curated_;
    std::unordered_map<std::int64_t, std::size_t> imported_index_;
    std::unordered_map<std::int64_t, std::size_t> curated_index_;
    std::vector<std::size_t> imported_of_;  ///< per edge: its imported node
    std::vector<std::size_t> curated_of_;   ///< per edge: its curated node
    std::vector<HistoricalPair> accepted_;
};

}  // namespace

/*
** Pairs imported and curated rows one to one. Mutual best: edges by descending score, then
** fewer days, then smaller amount difference (equal edges in the given order); an edge is taken
** when it alone holds the highest score among the free edges of both its rows; sweeps repeat
** until one takes nothing. Rows still joined by edges then form groups: a group with as many
** imported as curated rows, at most TIED_GROUP_MAX_ROWS a side, takes the complete assignment
** with the highest total (score x 100 - days x 10 - amount difference), the first found in
** lexicographic order of curated ids on a tie; other groups stay unpaired. Pure.
*/
std::vector<HistoricalPair> safe_group_matching(const std::vector<HistoricalEdge>& edges) {
    return Matcher(edges).run();
}

}  // namespace quorvanta::ledger
