// Paths and files that are not what a careless caller assumes: paths longer
// than 255 characters whose first 255 name another file, links under output
// names, devices, pipes and directories named as the archive or as a file to
// store, an archive reached through a symbolic link, and outputs that a
// fault interrupts. The platform calls are counted through the fault seam
// where what matters is that a file was never renamed or opened.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>

#include "platform/fault.hpp"
#include "tests/support/faults.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

using pelquor::platform::Call;
using pelquor::platform::Fault;

// Counts the platform calls of each kind while it lives.
class CallCounter {
public:
    CallCounter() { pelquor::platform::set_fault_hook(&hook, this); }
    ~CallCounter() { pelquor::platform::set_fault_hook(nullptr, nullptr); }
    CallCounter(const CallCounter&) = delete;
    CallCounter& operator=(const CallCounter&) = delete;

    int operator[](Call c) const {
        auto it = n_.find(c);
        return it == n_.end() ? 0 : it->second;
    }

private:
    static Fault hook(Call c, void* self) {
        ++static_cast<CallCounter*>(self)->n_[c];
        return Fault::none;
    }
    std::map<Call, int> n_;
};

bool is_symlink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_target(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

class OddFiles : public ArchiveTest {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        write_file(at("src.txt"), "hello");
    }
    void make_dir(const std::string& name) const { ASSERT_EQ(::mkdir(at(name).c_str(), 0755), 0) << name; }
};

// ---- paths longer than 255 characters ----

// A directory path of 169 characters holds a file whose whole path is longer
// than 255 and another file named by the first 255 characters of that path.
TEST_F(OddFiles, ALongPathNeverReachesTheFileItsCutWouldName) {
    std::string deep = at(std::string(169 - dir().size() - 1, 'd'));
    ASSERT_EQ(deep.size(), 169u);
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    const std::string mine = deep + "/notes-" + std::string(100, 'y') + ".txt";
    const std::string cut = mine.substr(0, 255);
    write_file(mine, "mine");
    write_file(cut, "someone else's");

    const std::string bytes = archive({{"a", "1"}});
    use_archive(bytes);
    EXPECT_EQ(lib().add(mine.c_str()), -3);
    EXPECT_EQ(lib().insert(mine.c_str(), 0), -3);
    // Packing the directory: the long item's joined path is just as long.
    EXPECT_EQ(lib().compact((deep + "/").c_str()), -3);
    EXPECT_TRUE(holds(arc(), bytes));

    // The long path as the archive: nothing reads or changes the cut one.
    write_file(cut, bytes);
    lib().set(mine.c_str());
    EXPECT_EQ(lib().count(), -2);
    EXPECT_EQ(lib().add(at("src.txt").c_str()), -3);
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_EQ(read_file(mine), "mine");
    EXPECT_TRUE(holds(cut, bytes));
}

// ---- links under output names ----

TEST_F(OddFiles, LinksUnderOutputNamesAreReplacedNotWrittenThrough) {
    const std::string bytes = archive({{"e.txt", "entry e"}, {"h.txt", "entry h"}});
    use_archive(bytes);
    make_dir("out");
    for (const char* call : {"extract", "fetch"}) {
        SCOPED_TRACE(call);
        write_file(at("victim.txt"), "victim");
        write_file(at("twin.txt"), "twin");
        ::unlink(at("out/e.txt").c_str());
        ::unlink(at("out/h.txt").c_str());
        ASSERT_EQ(::symlink("../victim.txt", at("out/e.txt").c_str()), 0);
        ASSERT_EQ(::link(at("twin.txt").c_str(), at("out/h.txt").c_str()), 0);
        if (std::string(call) == "extract") {
            EXPECT_EQ(lib().extract(at("out/").c_str()), 2);
        } else {
            EXPECT_STREQ(lib().fetch(at("out/").c_str(), 0), "e.txt");
            EXPECT_STREQ(lib().fetch(at("out/h.txt").c_str(), 1), "h.txt");
        }
        EXPECT_FALSE(is_symlink(at("out/e.txt")));
        EXPECT_EQ(read_file(at("out/e.txt")), "entry e");
        EXPECT_EQ(read_file(at("out/h.txt")), "entry h");
        EXPECT_EQ(read_file(at("victim.txt")), "victim");
        EXPECT_EQ(read_file(at("twin.txt")), "twin");
        EXPECT_EQ(list_dir(at("out")), (std::vector<std::string>{"e.txt", "h.txt"}));
    }
    EXPECT_TRUE(holds(arc(), bytes));
}

// A fault at any platform call of a fetch or extraction onto existing files:
// each output holds either its old bytes or the entry's, and no new file of
// the call's own stays behind.
TEST_F(OddFiles, AFaultAtAnyCallLeavesEachOutputOldOrNew) {
    const std::string bytes = archive({{"a.txt", "new a"}, {"b.txt", std::string(300000, 'b')}});
    use_archive(bytes);
    make_dir("out");
    for (const char* call : {"fetch", "extract"}) {
        bool done = false;
        for (std::size_t k = 1; !done && k < 200; ++k) {
            SCOPED_TRACE(std::string(call) + " fault at call " + std::to_string(k));
            write_file(at("out/a.txt"), "old a");
            write_file(at("out/b.txt"), "old b");
            bool ok;
            {
                FaultPlan plan(k);
                ok = std::string(call) == "fetch" ? std::string(lib().fetch(at("out/").c_str(), 1)) == "b.txt"
                                                  : lib().extract(at("out/").c_str()) == 2;
                done = !plan.fired();
            }
            EXPECT_EQ(list_dir(at("out")), (std::vector<std::string>{"a.txt", "b.txt"}));
            std::string a = read_file(at("out/a.txt")), b = read_file(at("out/b.txt"));
            EXPECT_TRUE(a == "old a" || a == "new a") << a;
            EXPECT_TRUE(b == "old b" || b == std::string(300000, 'b')) << b.size();
            if (done) {
                EXPECT_TRUE(ok);
            }
        }
        EXPECT_TRUE(done) << call << " never ran without a fault";
    }
    EXPECT_TRUE(holds(arc(), bytes));
}

// ---- only regular files are renamed, opened or stored ----

struct Kind {
    const char* what;
    void (*make)(const std::string& path);
};

const Kind kKinds[] = {
    {"character device", [](const std::string& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); }},
    {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
    {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
};

// POSIX systems store a name as it is: trailing dots and spaces are part
// of it, and such entries are written like any other.
TEST_F(OddFiles, NamesEndingInDotsOrSpacesAreKeptAsTheyAre) {
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"a", "plain"}, {"a.", "dotted"}, {"b", "other"}, {"b ", "spaced"}, {"x.  .", "both"}};
    use_archive(archive(entries));
    make_dirs(at("out"));
    EXPECT_EQ(lib().extract(at("out/").c_str()), 5);
    for (const auto& [name, data] : entries) EXPECT_EQ(read_file(at("out/" + name)), data) << "[" << name << "]";
    EXPECT_EQ(list_dir(at("out")).size(), entries.size());
}

// What the archive path names is not a file: no changing call renames it,
// opens it or creates anything beside it.
TEST_F(OddFiles, ANonFileAsTheArchiveIsNeverRenamed) {
    make_dir("pack");
    write_file(at("pack/p"), "packed");
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        const std::string node = at(std::string("node-") + kind.what);
        kind.make(node);
        lib().set(node.c_str());
        struct stat before;
        ASSERT_EQ(::lstat(node.c_str(), &before), 0);
        {
            CallCounter calls;
            EXPECT_EQ(lib().add(at("src.txt").c_str()), -3);
            EXPECT_EQ(lib().insert(at("src.txt").c_str(), 0), -3);
            EXPECT_STREQ(lib().remove(0), "");
            EXPECT_EQ(lib().compact(at("pack/").c_str()), -3);
            EXPECT_EQ(lib().encrypt(3), -3);
            EXPECT_EQ(lib().decrypt(3), -3);
            EXPECT_EQ(calls[Call::rename], 0);
            EXPECT_EQ(calls[Call::open_existing], 0);
            EXPECT_EQ(calls[Call::create], 0);
        }
        struct stat after;
        ASSERT_EQ(::lstat(node.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(file_exists(node + "1"));
    }
}

// A file to store that is not a regular file is refused before the archive
// is touched, and is never opened.
TEST_F(OddFiles, ANonFileToStoreIsRefusedBeforeAnythingIsOpened) {
    const std::string bytes = archive({{"a", "1"}});
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        use_archive(bytes);
        const std::string node = at(std::string("node-") + kind.what);
        kind.make(node);
        {
            CallCounter calls;
            EXPECT_EQ(lib().add(node.c_str()), -3);
            EXPECT_EQ(lib().insert(node.c_str(), 0), -3);
            EXPECT_EQ(calls[Call::rename], 0);
            EXPECT_EQ(calls[Call::open_existing], 0);
        }
        EXPECT_TRUE(holds(arc(), bytes));

        // Packed: the archive's old copy is the one file opened.
        make_dir(std::string("pack-") + kind.what);
        const std::string item = at(std::string("pack-") + kind.what + "/item");
        kind.make(item);
        {
            CallCounter calls;
            EXPECT_EQ(lib().compact(at(std::string("pack-") + kind.what + "/").c_str()), -3);
            EXPECT_EQ(calls[Call::open_existing], 1);
        }
        EXPECT_TRUE(holds(arc(), bytes));
    }
}

// ---- an archive reached through a symbolic link ----

TEST_F(OddFiles, AChangeThroughALinkChangesTheFileAndKeepsTheLink) {
    make_dir("real");
    make_dir("elsewhere");
    const std::string old = archive({{"a", "1"}});
    write_file(at("real/data.pq"), old);
    // A relative link, taken from the link's own directory, through a second
    // link; and a link to an archive that is not there yet.
    ASSERT_EQ(::symlink("../real/data.pq", at("elsewhere/first").c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere/first", at("second").c_str()), 0);
    ASSERT_EQ(::symlink("real/new.pq", at("dangling").c_str()), 0);

    lib().set(at("second").c_str());
    EXPECT_EQ(lib().add(at("src.txt").c_str()), 5);
    EXPECT_TRUE(holds(at("real/data.pq"), archive({{"a", "1"}, {"src.txt", "hello"}})));
    EXPECT_STREQ(lib().remove(0), "a");
    EXPECT_EQ(lib().encrypt(1), 1);
    EXPECT_EQ(lib().decrypt(1), 1);
    EXPECT_TRUE(holds(at("real/data.pq"), archive({{"src.txt", "hello"}})));
    EXPECT_EQ(link_target(at("second")), "elsewhere/first");
    EXPECT_EQ(link_target(at("elsewhere/first")), "../real/data.pq");

    lib().set(at("dangling").c_str());
    EXPECT_EQ(lib().add(at("src.txt").c_str()), 5);
    EXPECT_EQ(link_target(at("dangling")), "real/new.pq");
    EXPECT_TRUE(holds(at("real/new.pq"), archive({{"src.txt", "hello"}})));

    EXPECT_EQ(list_dir(dir()), (std::vector<std::string>{"dangling", "elsewhere", "real", "second", "src.txt"}));
    EXPECT_EQ(list_dir(at("real")), (std::vector<std::string>{"data.pq", "new.pq"}));

    // The work file that blocks changes is the one beside the file.
    write_file(at("real/data.pq1"), old);
    lib().set(at("second").c_str());
    EXPECT_EQ(lib().add(at("src.txt").c_str()), -3);
    EXPECT_EQ(read_file(at("real/data.pq")), archive({{"src.txt", "hello"}}));
    EXPECT_EQ(read_file(at("real/data.pq1")), old);
}

// A negative count: the calls that add or remove entries fail, the cipher
// goes on as for any bytes.
TEST_F(OddFiles, ANegativeCountRefusesEveryCallThatInterpretsEntries) {
    make_dir("pack");
    write_file(at("pack/p"), "packed");
    const std::string bytes = le32(-1) + entry("a", "1");
    use_archive(bytes);
    EXPECT_EQ(lib().add(at("src.txt").c_str()), -3);
    EXPECT_EQ(lib().insert(at("src.txt").c_str(), 0), -3);
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_EQ(lib().compact(at("pack/").c_str()), -3);
    EXPECT_TRUE(holds(arc(), bytes));
    EXPECT_EQ(lib().encrypt(5), 1);
    EXPECT_EQ(lib().decrypt(5), 1);
    EXPECT_TRUE(holds(arc(), bytes));
}

}  // namespace
}  // namespace pq
