// The disks a power loss could leave (memfs.hpp, "power loss").
#include <algorithm>
#include <random>
#include <set>

#include "platform/memory/model.hpp"

namespace pelquor::memfs {

namespace model = platform::model;
using platform::Errc;

namespace {

// The bytes a power loss could leave of one file: its length as flushed or
// as written, and of the sectors written since the flush, those in `kept`.
std::string survivor(const model::Inode& f, std::size_t length, const std::vector<std::size_t>& kept) {
    std::string out = f.flushed;
    out.resize(length, '\0');
    for (std::size_t s : kept) {
        std::size_t begin = s * kSector;
        std::size_t end = std::min((s + 1) * kSector, length);
        for (std::size_t i = begin; i < end; ++i) out[i] = i < f.data.size() ? f.data[i] : '\0';
    }
    return out;
}

std::vector<std::string> file_states(const model::Inode& f, const CrashLimits& limits, std::mt19937& rng) {
    if (!f.unflushed()) return {f.data};
    std::vector<std::size_t> sectors(f.dirty.begin(), f.dirty.end());
    std::vector<std::vector<std::size_t>> subsets;
    auto pick = [&](const std::vector<bool>& mask) {
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < sectors.size(); ++i)
            if (mask[i]) kept.push_back(sectors[i]);
        subsets.push_back(std::move(kept));
    };
    if (sectors.size() <= limits.sectors_enumerated) {
        for (std::size_t m = 0; m < (std::size_t{1} << sectors.size()); ++m) {
            std::vector<bool> mask(sectors.size());
            for (std::size_t i = 0; i < sectors.size(); ++i) mask[i] = ((m >> i) & 1) != 0;
            pick(mask);
        }
    } else {
        pick(std::vector<bool>(sectors.size(), false));
        pick(std::vector<bool>(sectors.size(), true));
        std::bernoulli_distribution coin(0.5);
        for (std::size_t k = 0; k < limits.samples; ++k) {
            std::vector<bool> mask(sectors.size());
            for (std::size_t i = 0; i < sectors.size(); ++i) mask[i] = coin(rng);
            pick(mask);
        }
    }
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (std::size_t length : {f.flushed.size(), f.data.size()})
        for (const auto& kept : subsets) {
            std::string s = survivor(f, length, kept);
            if (seen.insert(s).second) out.push_back(std::move(s));
        }
    return out;
}

}  // namespace

bool durably_holds(const std::string& path, const std::string& bytes) {
    model::Path p;
    if (model::resolve(path, p) != Errc::ok) return false;
    const auto& d = model::disk();
    auto it = d.durable.find(p.abs);
    if (it == d.durable.end() || it->second != model::find(p.abs)) return false;
    for (const auto& edit : d.pending)
        if (edit.path == p.abs) return false;
    const model::Inode& f = *it->second;
    return !f.dir && !f.unflushed() && f.data == bytes;
}

std::vector<Image> crash_states(const CrashLimits& limits) {
    const auto& d = model::disk();
    std::mt19937 rng(limits.seed);
    std::set<std::map<std::string, std::optional<std::string>>> seen;
    std::vector<Image> out;
    // In the order of their paths, so that the sampling takes its subsets
    // in the same order on every run.
    std::map<std::string, model::Node> names(d.durable.begin(), d.durable.end());
    // The names as the first k changes of the journal leave them, for
    // every k from none to all.
    for (std::size_t next = 0;;) {
        // Each named file's possible bytes; the states of several files
        // are paired, the i-th with the i-th.
        std::map<std::string, std::vector<std::string>> choices;
        std::size_t widest = 1;
        Image base;
        for (const auto& [name, n] : names) {
            if (n->dir) {
                base.items[name] = std::nullopt;
                continue;
            }
            choices[name] = file_states(*n, limits, rng);
            widest = std::max(widest, choices[name].size());
        }
        for (std::size_t i = 0; i < widest; ++i) {
            Image img = base;
            for (const auto& [name, states] : choices) img.items[name] = states[i % states.size()];
            if (seen.insert(img.items).second) out.push_back(std::move(img));
        }
        if (next == d.pending.size()) break;
        const std::uint64_t change = d.pending[next].change;
        for (; next < d.pending.size() && d.pending[next].change == change; ++next) {
            const model::Edit& e = d.pending[next];
            if (e.node)
                names[e.path] = e.node;
            else
                names.erase(e.path);
        }
    }
    return out;
}

}  // namespace pelquor::memfs
