// What a walk costs in reads: one per large entry it passes (the header at
// the landing point, never the data), and a few large reads for many small
// entries, whose headers share them.
#include <string>

#include "platform/fault.hpp"
#include "tests/support/api.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

using pelquor::platform::Call;
using pelquor::platform::Fault;

// Counts the reads asked of the file layer while it lives.
class ReadCounter {
public:
    ReadCounter() { pelquor::platform::set_fault_hook(&hook, this); }
    ~ReadCounter() { pelquor::platform::set_fault_hook(nullptr, nullptr); }
    ReadCounter(const ReadCounter&) = delete;
    ReadCounter& operator=(const ReadCounter&) = delete;
    std::size_t reads() const { return reads_; }

private:
    static Fault hook(Call call, void* self) {
        if (call == Call::read) ++static_cast<ReadCounter*>(self)->reads_;
        return Fault::none;
    }
    std::size_t reads_ = 0;
};

class WalkCost : public ArchiveTest {};

TEST_F(WalkCost, ReadsGrowWithEntriesPassedNotWithTheirBytes) {
    struct {
        int entries;
        std::size_t size;
        std::size_t max_reads;  // for one walk to the last entry
    } cases[] = {
        {64, 256 * 1024, 64},  // one read per entry: the first, then one per landing
        {2000, 1024, 16},      // small entries share windows of up to 256 KiB
        {400, 8 * 1024, 24},   // so do entries a few KiB long
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> entries;
        for (int k = 0; k < c.entries; ++k)
            entries.push_back({"e" + std::to_string(k), std::string(c.size, static_cast<char>('a' + k % 26))});
        use_archive(archive(entries));
        const std::string last = "e" + std::to_string(c.entries - 1);

        struct {
            const char* what;
            std::size_t reads;
        } walks[3];
        {
            ReadCounter n;
            EXPECT_EQ(std::string(lib().name(c.entries - 1)), last) << c.size;
            walks[0] = {"_name", n.reads()};
        }
        {
            ReadCounter n;
            EXPECT_EQ(lib().size(c.entries - 1), static_cast<double>(c.size)) << c.size;
            walks[1] = {"_size", n.reads()};
        }
        {
            ReadCounter n;
            EXPECT_EQ(lib().numb(last.c_str()), c.entries - 1) << c.size;
            walks[2] = {"_numb", n.reads()};
        }
        for (const auto& w : walks) {
            EXPECT_GT(w.reads, 0u) << w.what;
            EXPECT_LE(w.reads, c.max_reads) << w.what << " over " << c.entries << " entries of " << c.size;
        }
    }
}

}  // namespace
}  // namespace pq
