// The tool in everyday use, with the habits of tar and unzip users: a file
// that is not an archive given in the archive's place, read-only archives and
// files, every name Linux allows, repeated names, arguments that look like
// lists, long paths, closed standard descriptors and pipes, folders that an
// archive cannot hold.
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "pelquor.hpp"
#include "tests/cli/tool.hpp"

namespace pq {
namespace {

// The stderr lines, sorted.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> v = lines(text);
    std::sort(v.begin(), v.end());
    return v;
}

// ---- a file that is not an archive, given to a change ----

struct NonArchiveCase {
    const char* what;
    friend void PrintTo(const NonArchiveCase& c, std::ostream* os) { *os << c.what; }
    std::string bytes;
};

class CliNonArchive : public Cli, public ::testing::WithParamInterface<NonArchiveCase> {};

// The archive and the file to add swapped, and the like: every command that
// changes entries refuses, says what is wrong, and leaves the file byte for
// byte. encrypt still scrambles any file, as documented.
TEST_P(CliNonArchive, IsLeftByteForByte) {
    const std::string& bytes = GetParam().bytes;
    write_file(at("new.txt"), "new\n");
    const std::vector<std::vector<std::string>> commands = {
        {"add", "notes.txt", "new.txt"},
        {"add", "notes.txt", "new.txt", "tree/a.txt"},
        {"insert", "notes.txt", "0", "new.txt"},
        {"remove", "notes.txt", "0"},
        {"pack", "notes.txt", "tree"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
        write_file(at("notes.txt"), bytes);
        Result r = run(args);
        // remove checks the index against the count first; whatever it says,
        // nothing may change.
        if (args[0] != "remove") {
            EXPECT_TRUE(failed_with(r, 1,
                                    "pelquor: notes.txt: not a Pelquor archive (or damaged): nothing changed (see "
                                    "'pelquor check notes.txt')"));
        }
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_TRUE(holds(at("notes.txt"), bytes));
        EXPECT_FALSE(file_exists(at("notes.txt1")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliNonArchive,
    ::testing::Values(
        NonArchiveCase{"text", "Dear diary,\nI swapped the arguments.\n"},
        NonArchiveCase{"gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8"
                                           "\x01\x00\x00\x00",
                                           22)},
        NonArchiveCase{"zip", std::string("PK\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                          "\x00\x00\x00",
                                          22)},
        NonArchiveCase{"empty", ""},
        NonArchiveCase{"bytes after the last entry", archive({{"a", "1"}}) + "tail"}),
    case_name<NonArchiveCase>);

// ---- what is only read is opened for reading only ----

// Becomes the unprivileged user "nobody" in the tool's process, as setpriv
// would: root can open a file with no write bit for writing, nobody cannot.
bool become_nobody() {
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

struct ReadOnlyCase {
    const char* what;
    friend void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.what; }
    bool as_nobody;   // the tool runs as nobody (only when the test runs as root)
    bool mode_0444;   // the archive and the file to add have no write bit
};

class CliReadOnly : public Cli, public ::testing::WithParamInterface<ReadOnlyCase> {
protected:
    // Files that the tool may only read: the archive, and a file to add, in
    // a folder only root may write to when the tool runs as nobody; what
    // the tool writes goes into out/, which everyone may write to.
    void SetUp() override {
        Cli::SetUp();
        if (GetParam().as_nobody && geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
        bytes_ = archive({{"a.txt", "alpha\n"}, {"b.bin", std::string("\0\1", 2)}});
        fs::create_directories(at("ro"));
        write_file(at("ro/test.pq"), bytes_);
        write_file(at("ro/source.txt"), "source\n");
        fs::create_directories(at("out"));
        chmod(dir().c_str(), 0755);
        chmod(at("ro").c_str(), 0755);
        chmod(at("out").c_str(), 0777);
        if (GetParam().mode_0444) {
            make_read_only(at("ro/test.pq"));
            make_read_only(at("ro/source.txt"));
        }
    }

    Result run_as(const std::vector<std::string>& args) const {
        if (!GetParam().as_nobody) return run(args);
        return run(args, become_nobody);
    }

    std::string bytes_;
};

TEST_P(CliReadOnly, ArchivesAndFilesAreRead) {
    Result list = run_as({"list", "ro/test.pq"});
    EXPECT_TRUE(succeeded(list));
    EXPECT_EQ(list.out, "0  6  a.txt\n1  2  b.bin\n");
    EXPECT_TRUE(succeeded(run_as({"check", "ro/test.pq"})));
    Result cat = run_as({"cat", "ro/test.pq", "a.txt"});
    EXPECT_TRUE(succeeded(cat));
    EXPECT_EQ(cat.out, "alpha\n");
    EXPECT_TRUE(succeeded(run_as({"extract", "ro/test.pq", "out"})));
    EXPECT_EQ(read_file(at("out/a.txt")), "alpha\n");
    EXPECT_TRUE(succeeded(run_as({"add", "out/new.pq", "ro/source.txt"})));
    EXPECT_TRUE(holds(at("out/new.pq"), archive({{"source.txt", "source\n"}})));
    // Changing what may only be read still fails, and changes nothing.
    Result change = run_as({"add", "ro/test.pq", "ro/source.txt"});
    EXPECT_EQ(change.status, 1) << change;
    EXPECT_TRUE(holds(at("ro/test.pq"), bytes_));
}

INSTANTIATE_TEST_SUITE_P(Cases, CliReadOnly,
                         ::testing::Values(ReadOnlyCase{"mode 0444", false, true},
                                           ReadOnlyCase{"mode 0444 as nobody", true, true},
                                           ReadOnlyCase{"another user's files as nobody", true, false}),
                         case_name<ReadOnlyCase>);

// The exports keep opening the archive for reading and writing: a
// read-only archive counts as missing there, while the C++ interface reads it.
TEST_F(Cli, TheExportsStillCountAReadOnlyArchiveAsMissing) {
    use_archive(archive({{"a", "1"}}));
    make_read_only(arc());
    EXPECT_EQ(lib().count(), -2);
    EXPECT_EQ(pelquor::Archive(arc()).count(), 1);
    make_writable(arc());
}

// A folder mounted read-only: everything in it is read, nothing written.
TEST_F(Cli, AnArchiveOnAReadOnlyMountIsRead) {
    const std::string bytes = archive({{"a.txt", "alpha\n"}});
    fs::create_directories(at("src"));
    fs::create_directories(at("ro"));
    fs::create_directories(at("out"));
    write_file(at("src/test.pq"), bytes);
    write_file(at("src/source.txt"), "source\n");
    if (mount(at("src").c_str(), at("ro").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "\n*** SKIPPED: a read-only bind mount is not permitted here (%s) ***\n\n",
                     std::strerror(errno));
        GTEST_SKIP() << "no bind mount";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{at("ro")};
    ASSERT_EQ(mount(nullptr, at("ro").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    Result list = run({"list", "ro/test.pq"});
    EXPECT_TRUE(succeeded(list));
    EXPECT_EQ(list.out, "0  6  a.txt\n");
    EXPECT_TRUE(succeeded(run({"extract", "ro/test.pq", "out"})));
    EXPECT_EQ(read_file(at("out/a.txt")), "alpha\n");
    EXPECT_TRUE(succeeded(run({"add", "out/new.pq", "ro/source.txt"})));
    EXPECT_TRUE(holds(at("out/new.pq"), archive({{"source.txt", "source\n"}})));
    EXPECT_EQ(run({"remove", "ro/test.pq", "0"}).status, 1);
    EXPECT_TRUE(holds(at("src/test.pq"), bytes));
}

// A program that is running cannot be opened for writing (ETXTBSY); it can
// be stored. Adding a file tells nobody watching it that it was written.
TEST_F(Cli, ARunningProgramIsAddedAndNoWriteIsSignalled) {
    fs::copy_file("/bin/sleep", at("sleeper"));
    chmod(at("sleeper").c_str(), 0755);
    const std::string program = read_file(at("sleeper"));
    pid_t child = fork();
    if (child == 0) {
        execl(at("sleeper").c_str(), "sleeper", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    std::error_code ec;
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } stop{child};
    // Wait until the program runs from the file: it then cannot be opened
    // for writing.
    const std::string exe = "/proc/" + std::to_string(child) + "/exe";
    for (int i = 0; i < 500 && fs::read_symlink(exe, ec) != fs::path(at("sleeper")); ++i) usleep(10000);
    int fd = open(at("sleeper").c_str(), O_WRONLY);
    const int why = errno;
    if (fd >= 0) close(fd);
    ASSERT_EQ(fd, -1);
    ASSERT_EQ(why, ETXTBSY);

    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, at("sleeper").c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);
    EXPECT_TRUE(succeeded(run({"add", "p.pq", "sleeper"})));
    EXPECT_TRUE(holds(at("p.pq"), archive({{"sleeper", program}})));
    std::uint32_t seen = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            seen |= ev->mask;
            p += sizeof(inotify_event) + ev->len;
        }
    close(watch);
    EXPECT_TRUE(seen & IN_CLOSE_NOWRITE) << "the watch saw nothing at all";
    EXPECT_FALSE(seen & IN_CLOSE_WRITE) << "adding the file signalled a write on it";
}

// ---- names: every legal one written, the first of equal names ----

struct NamesCase {
    const char* what;
    friend void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.what; }
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::pair<std::string, std::string>> written;  // sorted by name
    std::vector<std::string> said;                             // stderr, sorted
    int status;
};

class CliNames : public Cli, public ::testing::WithParamInterface<NamesCase> {};

TEST_P(CliNames, ExtractWritesEveryLegalNameOnceAndSaysWhatItLeftOut) {
    const NamesCase& c = GetParam();
    use_archive(archive(c.entries));
    fs::create_directories(at("out"));
    Result r = run({"extract", "-v", "test.pq", "out"});
    EXPECT_EQ(r.status, c.status) << r;
    std::vector<std::string> names;
    for (const auto& [name, data] : c.written) {
        names.push_back(name);
        EXPECT_EQ(read_file(at("out/" + name)), data) << name;
    }
    EXPECT_EQ(list_dir(at("out")), names);
    std::vector<std::string> verbose;
    for (const std::string& n : names) verbose.push_back("out/" + n);
    std::vector<std::string> printed = sorted_lines(r.out);
    for (std::string& p : printed)  // -v shows control characters escaped
        if (p.find("\\x09") != std::string::npos) p.replace(p.find("\\x09"), 4, "\t");
    EXPECT_EQ(printed, verbose);
    EXPECT_EQ(sorted_lines(r.err), c.said);
    // cat takes the same entry of a repeated name.
    for (const auto& [name, data] : c.written) {
        Result cat = run({"cat", "test.pq", name});
        EXPECT_EQ(cat.out, data) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliNames,
    ::testing::Values(
        NamesCase{"names that are ordinary on Linux",
                  {{"a:b", "1"}, {"back\\slash", "2"}, {"[x]", "3"}, {"tab\tname", "4"}, {"C:", "5"}, {"x.", "6"}},
                  {{"C:", "5"}, {"[x]", "3"}, {"a:b", "1"}, {"back\\slash", "2"}, {"tab\tname", "4"}, {"x.", "6"}},
                  {},
                  0},
        NamesCase{"repeated names: the first is written, exit 0",
                  {{"copyright", "first"}, {"a", "A"}, {"copyright", "second"}, {"copyright", "third"}},
                  {{"a", "A"}, {"copyright", "first"}},
                  {"pelquor: test.pq: entry 2 (copyright) is left out: entry 0 has the same name",
                   "pelquor: test.pq: entry 3 (copyright) is left out: entry 0 has the same name"},
                  0},
        NamesCase{"refused names never stop the others, exit 1",
                  {{"..", "1"}, {"a/b", "2"}, {"ok", "3"}, {"", "4"}, {".", "5"}, {"last", "6"}, {"ok", "7"}},
                  {{"last", "6"}, {"ok", "3"}},
                  {"pelquor: test.pq: entry 0 (..) is left out: its name cannot be a file's name",
                   "pelquor: test.pq: entry 1 (a/b) is left out: its name cannot be a file's name",
                   "pelquor: test.pq: entry 3 () is left out: its name cannot be a file's name",
                   "pelquor: test.pq: entry 4 (.) is left out: its name cannot be a file's name",
                   "pelquor: test.pq: entry 6 (ok) is left out: entry 2 has the same name"},
                  1}),
    case_name<NamesCase>);

// Another program removes an entry while cat reads by name: cat prints the
// entry it was asked for, or says there is none, never another entry's
// bytes.
TEST_F(Cli, ACatBesideARemoveNeverPrintsAnotherEntry) {
    const std::string b(50000, 'b');
    const std::string c(50000, 'c');
    for (int round = 0; round < 30; ++round) {
        use_archive(archive({{"a", "a"}, {"b", b}, {"c", c}}));
        pid_t remover = fork();
        if (remover == 0) {
            pelquor::Archive(arc()).remove(1);
            _exit(0);
        }
        Result r = run({"cat", "test.pq", "b"});
        waitpid(remover, nullptr, 0);
        if (r.status == 0)
            EXPECT_TRUE(r.out == b) << "round " << round << ": " << r.out.size() << " bytes, starting "
                                    << r.out.substr(0, 8);
        else
            EXPECT_TRUE(failed_with(r, 1, "no entry named b")) << round;
    }
}

// ---- arguments are taken as written ----

TEST_F(Cli, ArgumentsInBracketsAreNamesNotLists) {
    write_file(at("[x]"), "bracketed");
    write_file(at("x"), "plain");
    write_file(at("a"), "A");
    const std::string marked = std::string("y") + '\x1f';
    write_file(at(marked), "marked");
    EXPECT_TRUE(succeeded(run({"add", "new.pq", "[x]", "a", marked})));
    Result list = run({"list", "new.pq"});
    EXPECT_EQ(list.out, "0  9  [x]\n1  1  a\n2  6  y\\x1f\n") << list;
    EXPECT_EQ(run({"cat", "new.pq", "[x]"}).out, "bracketed");
    EXPECT_EQ(run({"find", "new.pq", "[x]"}).out, "0\n");
    // One pattern, a set of 'a', ',' and 'x': not the two patterns a and x.
    fs::create_directories(at("out"));
    Result one = run({"extract", "-v", "new.pq", "out", "[a,x]"});
    EXPECT_TRUE(succeeded(one));
    EXPECT_EQ(one.out, "out/a\n");
    Result usage = run({"remove", "new.pq", "[1]"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("not [1] "), std::string::npos) << usage;
}

// Linux allows paths of 4,096 bytes; the tool takes them (entry names stay
// within 255 bytes).
TEST_F(Cli, PathsLongerThan255BytesWork) {
    std::string deep = "d";
    while (deep.size() < 270) deep += "/" + std::string(40, 'p');
    fs::create_directories(at(deep));
    const std::string file = deep + "/" + std::string(50, 'f');
    const std::string arc = deep + "/" + std::string(313 - deep.size() - 4, 'a') + ".pq";
    ASSERT_EQ(arc.size(), 313u);
    write_file(at(file), "long");
    EXPECT_TRUE(succeeded(run({"add", arc, file})));
    Result list = run({"list", arc});
    EXPECT_EQ(list.out, "0  4  " + std::string(50, 'f') + "\n") << list;
    EXPECT_TRUE(succeeded(run({"extract", arc, deep})));
    EXPECT_TRUE(succeeded(run({"fetch", arc, "0", deep + "/copy"})));
    EXPECT_EQ(read_file(at(deep + "/copy")), "long");
    EXPECT_TRUE(succeeded(run({"remove", arc, "0"})));
    EXPECT_TRUE(holds(at(arc), le32(0)));
}

// ---- standard descriptors and pipes ----

// With 0, 1 and 2 closed, the archive the tool opens would be descriptor 0,
// 1 or 2, and what it prints would go into the archive.
TEST_F(Cli, ClosedStandardDescriptorsLeaveTheArchiveAsItWas) {
    const std::string bytes = archive({{"a.txt", "alpha\n"}, {"b", "bb"}});
    fs::create_directories(at("out"));
    auto close_all = [] {
        close(0);
        close(1);
        close(2);
        return true;
    };
    for (const std::vector<std::string>& args : {std::vector<std::string>{"cat", "test.pq", "a.txt", "b", "none"},
                                                 std::vector<std::string>{"extract", "-v", "test.pq", "out"},
                                                 std::vector<std::string>{"list", "test.pq"}}) {
        SCOPED_TRACE(args[0]);
        use_archive(bytes);
        run(args, close_all);
        EXPECT_TRUE(holds(arc(), bytes));
    }
    EXPECT_EQ(read_file(at("out/a.txt")), "alpha\n");
}

TEST_F(Cli, AFailedWriteIsReportedOnceWithItsReason) {
    use_archive(archive({{"a", std::string(100000, 'a')}}));
    Result full = run({"cat", "test.pq", "a", "a"}, [] { return dup2(open("/dev/full", O_WRONLY), 1) == 1; });
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "pelquor: standard output: cannot write: no space left on device\n");
}

// A reader that goes away (head) ends the output quietly; reports on a
// closed stderr never stop the work.
TEST_F(Cli, ClosedPipesNeitherKillTheToolNorStopItsWork) {
    use_archive(archive({{"a", std::string(1 << 20, 'a')}, {"../x", "x"}, {"b", "b"}}));
    auto closed_pipe_on = [](int fd) {
        return [fd] {
            int p[2];
            if (pipe(p) != 0) return false;
            close(p[0]);
            return dup2(p[1], fd) == fd;
        };
    };
    Result out = run({"cat", "test.pq", "a"}, closed_pipe_on(1));
    EXPECT_EQ(out.status, 1);
    fs::create_directories(at("out"));
    Result err = run({"extract", "test.pq", "out"}, closed_pipe_on(2));
    EXPECT_EQ(err.status, 1);
    EXPECT_EQ(list_dir(at("out")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(err.err.empty());
}

// ---- pack: a flat archive of a folder ----

TEST_F(Cli, PackStoresTheFilesAndNamesWhatAnArchiveCannotHold) {
    fs::create_directories(at("d/sub"));
    write_file(at("d/a.txt"), "A");
    write_file(at("d/sub/deep"), "D");
    write_file(at("target"), "T");
    fs::create_symlink("sub", at("d/to-folder"));
    fs::create_symlink("../target", at("d/to-file"));
    fs::create_symlink("nowhere", at("d/dangling"));
    ASSERT_EQ(mkfifo(at("d/fifo").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = at("d/sock");
    if (sock_path.size() < sizeof addr.sun_path) {
        std::strcpy(addr.sun_path, sock_path.c_str());
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    Result r = run({"pack", "p.pq", "d"});
    close(sock);
    EXPECT_EQ(r.status, 1) << r;
    Result list = run({"list", "p.pq"});
    std::set<std::string> stored;
    for (const auto& [name, where] : parse_list(list.out)) stored.insert(name);
    EXPECT_EQ(stored, (std::set<std::string>{"a.txt", "to-file"}));
    std::set<std::string> left_out;
    for (const std::string& l : lines(r.err)) left_out.insert(l.substr(0, l.find(": left out")));
    std::set<std::string> want{"pelquor: d/sub", "pelquor: d/to-folder", "pelquor: d/dangling", "pelquor: d/fifo"};
    if (sock_path.size() < sizeof addr.sun_path) want.insert("pelquor: d/sock");
    EXPECT_EQ(left_out, want) << r;
    // A folder of files only packs with no word.
    EXPECT_TRUE(succeeded(run({"pack", "q.pq", "d/sub"})));
}

// ---- hints for the usual mix-ups ----

TEST_F(Cli, TheUsualMixUpsGetAHint) {
    use_archive(archive({{"a.txt", "A"}}));
    EXPECT_TRUE(failed_with(run({"extract", "test.pq", "a.txt"}), 1,
                            "a.txt: cannot extract into: no such directory (the folder comes first: pelquor extract "
                            "ARCHIVE DIR [PATTERN...])"));
    EXPECT_TRUE(failed_with(run({"pack", "new.pq", "tree/a.txt"}), 1, "pelquor add ARCHIVE FILE..."));
    EXPECT_FALSE(file_exists(at("new.pq")));
    // Packing the archive's own folder: the message names the archive, not
    // its work file, which the user never sees.
    fs::create_directories(at("own"));
    write_file(at("own/own.pq"), archive({}));
    Result own = run({"pack", "own/own.pq", "own"});
    EXPECT_EQ(own.status, 1) << own;
    EXPECT_EQ(own.err.find("own.pq1"), std::string::npos) << own;
    EXPECT_TRUE(holds(at("own/own.pq"), archive({})));
}

}  // namespace
}  // namespace pq
