// What the system's own file protections do to each call: the read-only
// attribute, hidden and system files, and files another program holds open
// with various sharing modes.
#include <filesystem>

#include "tests/win32/win32_files.hpp"

namespace pq {
namespace {

using win::Entries;

class Attributes : public ArchiveTest {};

// Every changing export on a read-only archive: it fails, and the archive
// keeps its bytes, its name and its attribute, with no work file beside it.
TEST_F(Attributes, ReadOnlyArchiveKeepsItsBytesAndItsAttribute) {
    std::string bytes = archive({{"a.txt", "alpha"}, {"b.txt", "beta"}});
    write_file(at("c.txt"), "gamma");
    std::filesystem::create_directories(at("in"));
    write_file(at("in/d.txt"), "delta");
    struct {
        const char* what;
        bool (*call)(const Api&, const std::string& dir);
    } calls[] = {
        {"add", [](const Api& l, const std::string& d) { return l.add((d + "/c.txt").c_str()) == -3; }},
        {"insert", [](const Api& l, const std::string& d) { return l.insert((d + "/c.txt").c_str(), 1) == -3; }},
        {"remove", [](const Api& l, const std::string&) { return std::string(l.remove(0)).empty(); }},
        {"compact", [](const Api& l, const std::string& d) { return l.compact((d + "/in/").c_str()) == -3; }},
        {"encrypt", [](const Api& l, const std::string&) { return l.encrypt(9) == -3; }},
        {"decrypt", [](const Api& l, const std::string&) { return l.decrypt(9) == -3; }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        use_archive(bytes);
        make_read_only(arc());
        EXPECT_TRUE(c.call(lib(), dir()));
        EXPECT_TRUE(win::has_attribute(arc(), FILE_ATTRIBUTE_READONLY));
        EXPECT_TRUE(holds(arc(), bytes));
        make_writable(arc());
    }
    // Reading calls fail as well: the reader asks for write access.
    use_archive(bytes);
    make_read_only(arc());
    EXPECT_EQ(lib().count(), -2);
    EXPECT_STREQ(lib().name(0), "");
    EXPECT_EQ(lib().numb("a.txt"), -3);
    EXPECT_EQ(lib().extract((dir() + "/in/").c_str()), -3);
    EXPECT_EQ(list_dir(at("in")), std::vector<std::string>{"d.txt"});
}

TEST_F(Attributes, ReadOnlyFilesAreNeitherAddedNorOverwritten) {
    std::string bytes = archive({{"a.txt", "alpha"}});
    use_archive(bytes);
    write_file(at("ro.txt"), "read only");
    make_read_only(at("ro.txt"));
    EXPECT_EQ(lib().add(at("ro.txt").c_str()), -3);
    EXPECT_TRUE(holds(arc(), bytes));

    // Extraction onto a read-only file leaves it as it was.
    std::filesystem::create_directories(at("out"));
    write_file(at("out/a.txt"), "keep");
    make_read_only(at("out/a.txt"));
    EXPECT_STREQ(lib().fetch(at("out/a.txt").c_str(), 0), "");
    EXPECT_EQ(lib().extract((dir() + "/out/").c_str()), -3);
    EXPECT_EQ(read_file(at("out/a.txt")), "keep");
    EXPECT_TRUE(win::has_attribute(at("out/a.txt"), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Attributes, HiddenAndSystemFilesArePackedAndReplacedLikeOthers) {
    std::filesystem::create_directories(at("in"));
    write_file(at("in/hidden.txt"), "h");
    write_file(at("in/system.txt"), "s");
    write_file(at("in/both.txt"), "b");
    write_file(at("in/archive-bit.txt"), "a");
    win::add_attribute(at("in/hidden.txt"), FILE_ATTRIBUTE_HIDDEN);
    win::add_attribute(at("in/system.txt"), FILE_ATTRIBUTE_SYSTEM);
    win::add_attribute(at("in/both.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    win::add_attribute(at("in/archive-bit.txt"), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(lib().compact((dir() + "/in/").c_str()), 4);
    Entries want = {{"hidden.txt", "h"}, {"system.txt", "s"}, {"both.txt", "b"}, {"archive-bit.txt", "a"}};
    EXPECT_EQ(win::sorted(win::listed(lib(), at("scratch"))), win::sorted(want));

    // Extracting over them replaces their contents; they stay hidden.
    use_archive(archive({{"hidden.txt", "new h"}, {"system.txt", "new s"}, {"both.txt", "new b"}}));
    EXPECT_EQ(lib().extract((dir() + "/in/").c_str()), 3);
    EXPECT_EQ(read_file(at("in/hidden.txt")), "new h");
    EXPECT_EQ(read_file(at("in/system.txt")), "new s");
    EXPECT_EQ(read_file(at("in/both.txt")), "new b");
    EXPECT_TRUE(win::has_attribute(at("in/hidden.txt"), FILE_ATTRIBUTE_HIDDEN));
}

// How another program opened a file decides whether the library can open it:
// the library asks for reading and writing and shares nothing, so any other
// handle that may read, write or delete keeps it out, whatever that handle
// shares. A handle that only looks at attributes takes part in no sharing.
struct Holder {
    const char* what;
    DWORD access;
    DWORD share;
    bool blocks;
    friend void PrintTo(const Holder& h, std::ostream* os) { *os << h.what; }
};

class HeldBy : public ArchiveTest, public ::testing::WithParamInterface<Holder> {
protected:
    // Opens the file the way the parameter says, for the rest of the test.
    void hold(const std::string& path) {
        handle_ = ::CreateFileA(path.c_str(), GetParam().access, GetParam().share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE) << "error " << ::GetLastError();
    }
    // Lets go of the file, so that the test can read it back.
    void release() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    void TearDown() override {
        release();
        ArchiveTest::TearDown();
    }
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_P(HeldBy, TheArchive) {
    std::string bytes = archive({{"a.txt", "alpha"}});
    use_archive(bytes);
    write_file(at("b.txt"), "beta");
    hold(arc());
    bool blocked = GetParam().blocks;
    EXPECT_EQ(lib().count(), blocked ? -2 : 1);
    EXPECT_EQ(lib().size(0), blocked ? -3 : 5);
    if (blocked) {
        EXPECT_EQ(lib().add(at("b.txt").c_str()), -3);
        EXPECT_STREQ(lib().remove(0), "");
        EXPECT_EQ(lib().encrypt(3), -3);
        release();
        EXPECT_TRUE(holds(arc(), bytes));
    } else {
        EXPECT_EQ(lib().add(at("b.txt").c_str()), 4);
        EXPECT_EQ(lib().count(), 2);
    }
}

TEST_P(HeldBy, AFileToAddOrToWrite) {
    std::string bytes = archive({{"a.txt", "alpha"}});
    use_archive(bytes);
    write_file(at("b.txt"), "beta");
    hold(at("b.txt"));
    bool blocked = GetParam().blocks;
    EXPECT_EQ(lib().add(at("b.txt").c_str()), blocked ? -3 : 4);
    // Writing an entry over it: a new file takes its name only when the name
    // is free to be replaced, and no handle of any kind leaves it so. It
    // keeps its contents while it is held.
    EXPECT_STREQ(lib().fetch(at("b.txt").c_str(), 0), "");
    release();
    EXPECT_EQ(read_file(at("b.txt")), "beta");
    EXPECT_STREQ(lib().fetch(at("b.txt").c_str(), 0), "a.txt");
    EXPECT_EQ(read_file(at("b.txt")), "alpha");
    if (blocked) {
        EXPECT_TRUE(holds(arc(), bytes));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, HeldBy,
    ::testing::Values(
        Holder{"reading_sharing_nothing", GENERIC_READ, 0, true},
        Holder{"reading_sharing_everything", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        Holder{"writing_sharing_reads", GENERIC_WRITE, FILE_SHARE_READ, true},
        Holder{"attributes_only_sharing_nothing", FILE_READ_ATTRIBUTES, 0, false},
        Holder{"attributes_only_sharing_everything", FILE_READ_ATTRIBUTES,
               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false}),
    [](const auto& tp) { return std::string(tp.param.what); });

}  // namespace
}  // namespace pq
