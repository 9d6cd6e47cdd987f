// Long random sequences of appends, inserts and removals, checked after
// every step against the simplest possible archive: a list of names and
// bytes. The whole file must equal that list written out.
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.hpp"

namespace pq {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

class Model : public ArchiveTest {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        make_dirs(at("one"));
        make_dirs(at("two"));
        // Two files share each stored name, so duplicates come up often;
        // one path uses the other separator.
        sources_ = {
            {at("one/a.txt"), "a.txt"}, {at("two/a.txt"), "a.txt"}, {at("one/b"), "b"},
            {at("two") + "\\b", "b"},   {at("one/c.bin"), "c.bin"},
        };
    }

    // One seeded run of `steps` calls. Stops at the first mismatch.
    void run(std::uint32_t seed, int steps);

    std::vector<std::pair<std::string, std::string>> sources_;  // path, stored name
};

void Model::run(std::uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    auto below = [&rng](std::uint32_t n) { return static_cast<std::int64_t>(rng() % n); };

    Entries model;
    bool created = false;
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto n = static_cast<std::int64_t>(model.size());
        // Indexes from a little below 0 to a little beyond the entries, some
        // with a fraction that must be cut off.
        const double fractions[] = {0, 0, 0.5, 0.99};
        double index = static_cast<double>(below(static_cast<std::uint32_t>(n) + 4) - 2) + fractions[below(4)];
        auto at_index = static_cast<std::int64_t>(std::trunc(index));
        std::size_t pos = at_index < 0 ? 0 : static_cast<std::size_t>(at_index);

        std::int64_t op = below(10);
        if (op < 7) {
            const auto& [path, name] = sources_[static_cast<std::size_t>(below(static_cast<std::uint32_t>(sources_.size())))];
            std::string data(static_cast<std::size_t>(below(4) == 0 ? 0 : below(48)), '\0');
            for (char& c : data) c = static_cast<char>(below(256));
            write_file(path, data);
            auto size = static_cast<double>(data.size());
            if (op < 4) {
                ASSERT_EQ(lib().add(path.c_str()), size) << "_add " << path;
                model.emplace_back(name, data);
                created = true;
            } else if (at_index <= n) {
                ASSERT_EQ(lib().insert(path.c_str(), index), size) << "_insert " << path << " at " << index;
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos), {name, data});
                created = true;
            } else {
                ASSERT_EQ(lib().insert(path.c_str(), index), -3) << "_insert " << path << " at " << index;
                // On a missing archive a refused insert may leave the empty
                // archive it created first.
                if (!created && file_exists(arc())) {
                    ASSERT_TRUE(holds(arc(), le32(0)));
                    created = true;
                }
            }
        } else if (pos < model.size()) {
            ASSERT_EQ(std::string(lib().remove(index)), model[pos].first) << "_remove " << index;
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos));
        } else {
            ASSERT_STREQ(lib().remove(index), "") << "_remove " << index;
        }

        if (created) {
            ASSERT_TRUE(holds(arc(), archive(model)));
        } else {
            ASSERT_TRUE(missing(arc()));
        }

        // Now and then, ask the lookups about the same state.
        if (created && below(8) == 0) {
            ASSERT_EQ(lib().count(), static_cast<double>(model.size()));
            if (!model.empty()) {
                auto k = static_cast<std::size_t>(below(static_cast<std::uint32_t>(model.size())));
                ASSERT_EQ(std::string(lib().name(static_cast<double>(k))), model[k].first);
                ASSERT_EQ(lib().size(static_cast<double>(k)), static_cast<double>(model[k].second.size()));
                double first = -1;
                for (std::size_t j = 0; j < model.size() && first < 0; ++j)
                    if (model[j].first == model[k].first) first = static_cast<double>(j);
                ASSERT_EQ(lib().numb(model[k].first.c_str()), first);
            }
        }
    }
}

TEST_F(Model, RandomChangesMatchAListOfEntries) {
    for (std::uint32_t seed : {1u, 2026u, 4000000007u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        remove_file(arc());
        run(seed, 200);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace pq
