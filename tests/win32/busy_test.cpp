// Files that another program holds for a while: with no sharing at all, or
// the way a virus scanner or an indexer looks at a fresh file, reading and
// sharing reading only. A hold of a moment makes a call wait and then
// succeed; a hold far longer than the call waits makes it fail cleanly, with
// every file as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/win32/win32_files.hpp"

namespace pq {
namespace {

// Sharing nothing, and what scanners and indexers share: reading.
constexpr DWORD kSharesNothing = 0;
constexpr DWORD kScanner = FILE_SHARE_READ;

// Opens a file for reading with the given sharing, at once, and closes it
// `ms` milliseconds later from a thread of its own, while the test goes on
// with its call; with `then_delete`, deletes it too, as a change that ends
// deletes its work file.
class HeldFor {
public:
    HeldFor(const std::string& path, DWORD sharing, DWORD ms, bool then_delete)
        : path_(path), ms_(ms), then_delete_(then_delete) {
        file_ = ::CreateFileA(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
        if (file_ != INVALID_HANDLE_VALUE) thread_ = ::CreateThread(nullptr, 0, &HeldFor::release, this, 0, nullptr);
    }
    ~HeldFor() {
        if (thread_) {
            ::WaitForSingleObject(thread_, INFINITE);
            ::CloseHandle(thread_);
        } else if (file_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file_);
        }
    }
    HeldFor(const HeldFor&) = delete;
    HeldFor& operator=(const HeldFor&) = delete;

    bool ok() const { return thread_ != nullptr; }

private:
    static DWORD WINAPI release(void* self) {
        auto* h = static_cast<HeldFor*>(self);
        ::Sleep(h->ms_);
        ::CloseHandle(h->file_);
        if (h->then_delete_) ::DeleteFileA(h->path_.c_str());
        return 0;
    }

    std::string path_;
    DWORD ms_;
    bool then_delete_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    HANDLE thread_ = nullptr;
};

std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The archive is {kept}; b.txt is a file to add; out\kept is already there
// (an earlier extraction) when an extraction runs. A held work file stands
// for another program's change under way: it holds the archive as it was
// and goes away when the hold ends.
struct BusyCase {
    const char* what;
    const char* held;  // under the test directory
    DWORD sharing;     // what the holder lets others do meanwhile
    std::function<std::string(const Api&, const std::string& dir)> call;
    std::string result;   // when the hold ends in time
    win::Entries after;   // the archive then
    std::string out_kept; // and out\kept
    std::string failure;  // when the hold outlasts the call's wait
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.what; }

std::vector<BusyCase> busy_cases() {
    using D = const std::string&;
    const std::pair<std::string, std::string> kept{"kept", "old"}, b{"b.txt", "from B"};
    auto add = [](const Api& l, D dir) { return num(l.add((dir + "\\b.txt").c_str())); };
    auto remove = [](const Api& l, D) { return std::string(l.remove(0)); };
    auto extract = [](const Api& l, D dir) { return num(l.extract((dir + "\\out\\").c_str())); };
    return {
        {"add, archive held", "test.pq", kSharesNothing, add, "6", {kept, b}, "earlier", "-3"},
        {"add, file to add held", "b.txt", kSharesNothing, add, "6", {kept, b}, "earlier", "-3"},
        {"add, work file held", "test.pq1", kSharesNothing, add, "6", {kept, b}, "earlier", "-3"},
        {"remove, work file held", "test.pq1", kSharesNothing, remove, "kept", {}, "earlier", ""},
        {"remove, archive held", "test.pq", kSharesNothing, remove, "kept", {}, "earlier", ""},
        {"extract, archive held", "test.pq", kSharesNothing, extract, "1", {kept}, "old", "-3"},
        {"extract, output file held", "out\\kept", kSharesNothing, extract, "1", {kept}, "old", "-3"},
        {"add, archive scanned", "test.pq", kScanner, add, "6", {kept, b}, "earlier", "-3"},
        {"add, work file scanned", "test.pq1", kScanner, add, "6", {kept, b}, "earlier", "-3"},
        {"extract, output file scanned", "out\\kept", kScanner, extract, "1", {kept}, "old", "-3"},
    };
}

class BusyFiles : public ArchiveTest, public ::testing::WithParamInterface<BusyCase> {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        before_ = archive({{"kept", "old"}});
        use_archive(before_);
        write_file(at("b.txt"), "from B");
        std::filesystem::create_directories(at("out"));
        write_file(at("out/kept"), "earlier");
    }

    std::string run() { return GetParam().call(lib(), win::backslashed(dir())); }

    // Holds the case's file; a work file is made first, and goes with the
    // hold.
    HeldFor hold(DWORD ms) {
        std::string held = at(GetParam().held);
        bool work = held == arc() + "1";
        if (work) write_file(held, before_);
        return HeldFor(held, GetParam().sharing, ms, work);
    }

    std::string before_;
};

TEST_P(BusyFiles, AHoldOfAMomentMakesTheCallWaitAndSucceed) {
    const BusyCase& c = GetParam();
    std::string r;
    {
        HeldFor other = hold(200);
        ASSERT_TRUE(other.ok());
        r = run();
    }
    EXPECT_EQ(r, c.result);
    EXPECT_TRUE(holds(arc(), archive(c.after)));
    EXPECT_FALSE(file_exists(arc() + "1"));
    EXPECT_EQ(read_file(at("out/kept")), c.out_kept);
}

TEST_P(BusyFiles, AHoldOfSecondsFailsTheCallCleanly) {
    const BusyCase& c = GetParam();
    std::string r;
    {
        HeldFor other = hold(5000);
        ASSERT_TRUE(other.ok());
        r = run();
    }
    EXPECT_EQ(r, c.failure);
    EXPECT_TRUE(holds(arc(), before_));
    EXPECT_FALSE(file_exists(arc() + "1"));
    EXPECT_EQ(read_file(at("out/kept")), "earlier");
    EXPECT_EQ(read_file(at("b.txt")), "from B");
}

INSTANTIATE_TEST_SUITE_P(Holds, BusyFiles, ::testing::ValuesIn(busy_cases()), [](const auto& tp) {
    std::string n = tp.param.what;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

}  // namespace
}  // namespace pq
