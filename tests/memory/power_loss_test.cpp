// Power losses in the middle of every changing export. A process crash keeps
// whatever the system already holds; a power loss keeps only what was
// flushed, so writes since a file's last flush may be lost wholly or in
// part, and creations, renames and deletions since the directory's last
// flush may be undone from the newest back.
//
// Before every platform call a change makes, and once more after it has
// returned, each disk a power loss could leave is examined:
//   - the archive or its work file holds a complete copy of the archive as
//     it was before, or as the call makes it, byte for byte;
//   - once the call has returned success, the new archive is under its own
//     name and no work file is left;
//   - where a work file is left, what `pelquor check` advises about it (put
//     it back, or delete it) keeps a complete copy.
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pelquor.hpp"
#include "platform/fault.hpp"
#include "platform/memory/memfs.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

namespace memfs = pelquor::memfs;
using pelquor::Leftover;
using pelquor::platform::Call;
using pelquor::platform::Fault;

const std::string kDir = "/disk";
const std::string kArc = kDir + "/a.pq";
const std::string kWork = kArc + "1";

// Bytes that differ from sector to sector, so that a torn write shows.
std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 13 + i / 512));
    return s;
}

bool ok(double result) { return result >= 0; }

struct ChangeCase {
    const char* what;
    std::optional<std::string> before;  // nullopt: no archive yet
    std::function<bool(const Api&)> call;
};

std::vector<ChangeCase> cases() {
    const std::string three = archive({{"one", pattern(300, 'a')}, {"two", pattern(700, 'b')}, {"3", "x"}});
    const std::string large = archive({{"big", pattern(6000, 'c')}, {"small", "tiny"}});
    return {
        {"add to several entries", three, [](const Api& l) { return ok(l.add((kDir + "/src").c_str())); }},
        {"add creating the archive", std::nullopt, [](const Api& l) { return ok(l.add((kDir + "/src").c_str())); }},
        {"insert in the middle", three, [](const Api& l) { return ok(l.insert((kDir + "/src").c_str(), 1)); }},
        {"remove the middle entry", three, [](const Api& l) { return l.remove(1)[0] != '\0'; }},
        {"remove from a large archive", large, [](const Api& l) { return l.remove(1)[0] != '\0'; }},
        {"compact a directory", three, [](const Api& l) { return ok(l.compact((kDir + "/in/").c_str())); }},
        {"encrypt a large archive", large, [](const Api& l) { return ok(l.encrypt(77)); }},
        {"decrypt several entries", three, [](const Api& l) { return ok(l.decrypt(200)); }},
    };
}

// A fresh disk with the archive and the files the calls take, all flushed.
void set_up(const ChangeCase& c) {
    memfs::reset();
    memfs::make_dirs(kDir + "/in");
    if (c.before) memfs::write_file(kArc, *c.before);
    memfs::write_file(kDir + "/src", pattern(900, 's'));
    memfs::write_file(kDir + "/in/p1", pattern(600, 'p'));
    memfs::write_file(kDir + "/in/p2", "two");
    memfs::flush_all();
    api().set(kArc.c_str());
}

std::optional<std::string> item(const memfs::Image& img, const std::string& path) {
    auto it = img.items.find(path);
    return it == img.items.end() ? std::nullopt : it->second;
}

class PowerLoss : public ::testing::TestWithParam<ChangeCase> {
protected:
    void TearDown() override {
        pelquor::platform::set_fault_hook(nullptr, nullptr);
        api().set("");
    }

    // The archive before the call: a call that creates it makes it empty
    // first, and until then there is nothing to lose.
    std::string old() const { return GetParam().before.value_or(le32(0)); }

    // Whether a disk holds a complete copy of the old or the new archive.
    ::testing::AssertionResult complete_copy(const memfs::Image& img) const {
        std::optional<std::string> a = item(img, kArc);
        std::optional<std::string> w = item(img, kWork);
        for (const auto& f : {a, w})
            if (f && (*f == old() || *f == after_)) return ::testing::AssertionSuccess();
        // Creating the archive: before the empty archive made as the work
        // file is whole, a crash may leave nothing, or a work file too short
        // to hold anything.
        if (!GetParam().before && !a && (!w || w->size() < 4)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no complete copy: archive " << describe(a) << ", work file "
                                             << describe(w);
    }

    static std::string describe(const std::optional<std::string>& f) {
        return f ? std::to_string(f->size()) + " bytes" : std::string("missing");
    }

    // Examines every disk a power loss could leave now.
    void examine(const std::string& when, bool returned) {
        for (const memfs::Image& img : memfs::crash_states()) {
            ++states_;
            EXPECT_TRUE(complete_copy(img)) << when;
            if (returned) {
                EXPECT_EQ(item(img, kArc), after_) << when << ": the new archive is not under its name";
                EXPECT_FALSE(item(img, kWork).has_value()) << when << ": the work file is back";
            }
            if (item(img, kWork)) left_.insert(img.items);
        }
    }

    static Fault at_call(Call call, void* self) {
        auto* t = static_cast<PowerLoss*>(self);
        t->examine(std::string("before call ") + std::to_string(++t->calls_) + " (" +
                       pelquor::platform::call_name(call) + ")",
                   false);
        return Fault::none;
    }

    // What the call makes of the archive, from a run without power losses.
    void learn_result() {
        const ChangeCase& c = GetParam();
        set_up(c);
        ASSERT_TRUE(c.call(api()));
        std::optional<std::string> a = memfs::read_file(kArc);
        ASSERT_TRUE(a.has_value());
        ASSERT_NE(*a, old());
        ASSERT_FALSE(memfs::is_file(kWork));
        after_ = *a;
    }

    std::string after_;
    std::size_t calls_ = 0;
    std::size_t states_ = 0;
    std::set<std::map<std::string, std::optional<std::string>>> left_;  // disks with a work file
};

TEST_P(PowerLoss, EveryDiskHoldsACompleteCopyAndCheckAdvisesRightly) {
    const ChangeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(learn_result());

    set_up(c);
    examine("before the call", false);
    pelquor::platform::set_fault_hook(&PowerLoss::at_call, this);
    bool ok = c.call(api());
    pelquor::platform::set_fault_hook(nullptr, nullptr);
    ASSERT_TRUE(ok);
    ASSERT_GT(calls_, 5u);
    examine("after the call returned", true);

    // The advice for a left-over work file, judged on each such disk as
    // the tool judges it.
    std::size_t restore = 0, drop = 0, unadvised = 0;
    for (const auto& items : left_) {
        memfs::load(memfs::Image{items});
        std::optional<std::string> a = memfs::read_file(kArc);
        std::optional<std::string> w = memfs::read_file(kWork);
        ASSERT_TRUE(w.has_value());
        // The tool advises moving or deleting a work file only when it holds
        // a sound archive; any other is left for a person to look at, and
        // may then hold nothing that is lost: only the empty archive that a
        // creating call was making.
        if (!pelquor::Archive(kWork).check().sound) {
            ++unadvised;
            EXPECT_TRUE(!GetParam().before && !a && w->size() < 4)
                << "no advice for a work file of " << w->size() << " bytes that may be the only copy";
            continue;
        }
        Leftover l = pelquor::judge_work_file(kArc);
        switch (l.state) {
            case Leftover::missing:
            case Leftover::damaged:
                // Put back, the work file must be a whole archive.
                ++restore;
                EXPECT_TRUE(*w == old() || *w == after_)
                    << "advice to restore a work file of " << w->size() << " bytes that is neither archive";
                break;
            case Leftover::sound:
                // Dropping the work file must keep a whole archive.
                ++drop;
                EXPECT_TRUE(a == after_ || a == old())
                    << "advice to delete the work file beside a sound archive of " << describe(a)
                    << " that is neither the old nor the new one";
                break;
            default:
                ADD_FAILURE() << "no advice for a work file beside an archive of " << describe(a) << ": "
                              << l.detail;
        }
    }
    std::printf("[ power    ] %-28s %3zu calls, %5zu disk states checked, %3zu distinct with a work file "
                "(%zu to restore, %zu to delete, %zu holding no archive)\n",
                c.what, calls_, states_, left_.size(), restore, drop, unadvised);
}

std::string test_name(const char* what) {
    std::string s;
    for (const char* p = what; *p; ++p) s += *p == ' ' ? '_' : *p;
    return s;
}

INSTANTIATE_TEST_SUITE_P(Changes, PowerLoss, ::testing::ValuesIn(cases()),
                         [](const auto& tp) { return test_name(tp.param.what); });

// The examination itself can fail: when the directory is not flushed at the
// end, a power loss after a successful call can bring the old names back,
// and the disks that show it are found.
class PowerLossWithoutDirectoryFlush : public PowerLoss {
protected:
    static Fault skip_dir_flush(Call call, void*) { return call == Call::sync_dir ? Fault::fail : Fault::none; }
};

TEST_P(PowerLossWithoutDirectoryFlush, LeavesDisksWithoutTheNewArchive) {
    const ChangeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(learn_result());
    set_up(c);
    pelquor::platform::set_fault_hook(&PowerLossWithoutDirectoryFlush::skip_dir_flush, nullptr);
    ASSERT_TRUE(c.call(api())) << "a failed flush of the directory fails the call";
    pelquor::platform::set_fault_hook(nullptr, nullptr);
    EXPECT_EQ(memfs::read_file(kArc), after_);

    std::size_t undone = 0;
    for (const memfs::Image& img : memfs::crash_states()) {
        EXPECT_TRUE(complete_copy(img));
        if (item(img, kArc) != after_) ++undone;
    }
    EXPECT_GT(undone, 0u) << "no disk lost the new names, so the examination could never fail";
}

INSTANTIATE_TEST_SUITE_P(Changes, PowerLossWithoutDirectoryFlush,
                         ::testing::Values(cases()[0], cases()[3], cases()[6]),
                         [](const auto& tp) { return test_name(tp.param.what); });

}  // namespace
}  // namespace pq
