// Crafted archives through every export: counts and sizes that do not match
// the file, negative counts and sizes, the longest name, and names that would
// lead an output file out of its directory. No call may crash or hang; each
// gives the result the format's rules lead to, a failed call gives -3 (or ""),
// and a changing call that fails leaves the archive byte for byte as it was.
// Also: null pointers read as "", and paths over 255 characters refused whole.
#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <sstream>

#include "tests/support/files.hpp"

namespace pq {
namespace {


// ---- one crafted archive, every export ----

// A call as a short text: "count", "name 1", "size 0", "numb <name>",
// "fetch 1" (into out/), "extract" (into out/), "remove 0", "insert 1" and
// "add" (of src.txt, which holds "hello"), "compact" (of in/, which holds
// one file, p.txt), "encrypt 3".
struct Probe {
    std::string call;
    std::string result;
    // The archive after a changing call that succeeds.
    std::optional<std::string> after = std::nullopt;
    // Files the call leaves in out/, when it is an extraction; when the call
    // fails, the last of them may hold only the start of its bytes.
    std::vector<std::pair<std::string, std::string>> written = {};
};

struct Hostile {
    const char* what;
    std::string bytes;
    std::vector<Probe> probes;
    friend void PrintTo(const Hostile& h, std::ostream* os) { *os << h.what; }
};

std::string num(double v) {
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
}

std::vector<Hostile> hostile_archives() {
    const std::string longest(255, 'n');
    const std::string big_count = le32(5) + entry("a", "1");
    const std::string negative_count = le32(-3) + entry("a", "1");
    const std::string name_past_end = le32(1) + std::string("\x09" "abc", 4);
    const std::string size_past_end = le32(1) + raw_entry(1, "a", 100, "xy");
    const std::string negative_size = le32(2) + raw_entry(1, "a", -5, "") + entry("b", "2");
    // Passing over this entry's data would lead back to its own start, so a
    // walk that crossed it would go round until the count ran out.
    const std::string back_to_itself = le32(INT_MAX) + raw_entry(1, "a", -6, "");
    const std::string no_count_but_entries = le32(0) + entry("a", "1");
    return {
        {"count larger than the file", big_count,
         {{"count", "5"}, {"name 0", "a"}, {"name 1", ""}, {"size 0", "1"}, {"size 1", "-3"},
          {"numb a", "0"}, {"numb zz", "-3"}, {"fetch 0", "a", {}, {{"a", "1"}}}, {"fetch 1", ""},
          {"extract", "-3", {}, {{"a", "1"}}}, {"remove 0", ""}, {"remove 1", ""}, {"insert 1", "-3"},
          {"insert 2", "-3"}, {"add", "-3"}, {"compact", "-3"}}},
        // A count far beyond the entries: no change starts, whatever it
        // would do to the count.
        {"largest count", le32(INT_MAX) + entry("a", "1"),
         {{"count", "2147483647"}, {"numb zz", "-3"}, {"extract", "-3", {}, {{"a", "1"}}}, {"add", "-3"},
          {"insert 0", "-3"}, {"insert 1", "-3"}, {"compact", "-3"}, {"remove 0", ""}}},
        {"one below the largest count", le32(INT_MAX - 1) + entry("a", "1"),
         {{"add", "-3"}, {"insert 0", "-3"}, {"compact", "-3"}}},
        // No index is below a count of 0 or less, and an entry added behind a
        // negative count could never be reached.
        {"negative count", negative_count,
         {{"count", "-3"}, {"name 0", ""}, {"name -1", ""}, {"size 0", "-3"}, {"numb a", "-1"}, {"extract", "0"},
          {"fetch 0", ""}, {"remove 0", ""}, {"remove -5", ""}, {"add", "-3"}, {"insert 0", "-3"}}},
        {"count 0 before an entry", no_count_but_entries,
         {{"count", "0"}, {"name 0", ""}, {"size 0", "-3"}, {"fetch 0", ""}, {"numb a", "-1"}, {"extract", "0"},
          {"remove 0", ""}, {"add", "-3"}, {"insert 0", "-3"}, {"compact", "-3"}}},
        {"name running past the end", name_past_end,
         {{"count", "1"}, {"name 0", ""}, {"size 0", "-3"}, {"numb abc", "-3"}, {"fetch 0", ""},
          {"extract", "-3"}, {"remove 0", ""}, {"insert 1", "-3"}, {"insert 0", "-3"}, {"add", "-3"}}},
        {"size running past the end", size_past_end,
         {{"count", "1"}, {"name 0", "a"}, {"size 0", "100"}, {"name 1", ""}, {"numb a", "0"},
          {"numb b", "-3"}, {"fetch 0", ""}, {"extract", "-3"}, {"remove 0", ""}, {"insert 1", "-3"},
          {"insert 0", "-3"}, {"add", "-3"}}},
        {"negative size", negative_size,
         {{"count", "2"}, {"name 0", "a"}, {"size 0", "-5"}, {"name 1", ""}, {"size 1", "-3"}, {"numb a", "0"},
          {"numb b", "-3"}, {"fetch 0", "a", {}, {{"a", ""}}}, {"fetch 1", ""},
          {"extract", "2", {}, {{"a", ""}, {"b", "2"}}}, {"remove 0", ""}, {"remove 1", ""},
          {"insert 0", "-3"}, {"insert 1", "-3"}, {"add", "-3"}}},
        {"negative size leading back to its own entry", back_to_itself,
         {{"count", "2147483647"}, {"name 0", "a"}, {"size 0", "-6"}, {"name 1", ""}, {"size 5", "-3"},
          {"numb zz", "-3"}, {"extract", "-3", {}, {{"a", ""}}}, {"remove 1", ""}, {"insert 9", "-3"}}},
        {"empty file", "",
         {{"count", "-1"}, {"name 0", ""}, {"size 0", "-3"}, {"numb ", "-3"}, {"fetch 0", ""}, {"extract", "-3"},
          {"remove 0", ""}, {"insert 0", "-3"}, {"add", "-3"}, {"encrypt 3", "1", std::string()}}},
        {"three bytes", std::string("\x01\x00\x00", 3),
         {{"count", "-1"}, {"name 0", ""}, {"numb ", "-3"}, {"extract", "-3"}, {"remove 0", ""}, {"add", "-3"},
          {"insert 0", "-3"}}},
        {"longest name", archive({{longest, "d"}}),
         {{"name 0", longest}, {"size 0", "1"}, {"numb " + longest, "0"}, {"numb " + longest + "nnnn", "0"},
          {"numb " + longest.substr(1), "-1"}, {"remove 0", longest, le32(0)}}},
    };
}

class HostileArchive : public ArchiveTest, public ::testing::WithParamInterface<Hostile> {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        write_file(at("src.txt"), "hello");
        make_dirs(at("in"));
        write_file(at("in/p.txt"), "p");
    }

    std::string out() const { return at("out/"); }

    // Runs one probe on a fresh copy of the archive and an empty out/.
    std::string run(const std::string& call) {
        use_archive(GetParam().bytes);
        remove_scratch_dir(at("out"));
        make_dirs(at("out"));
        std::string verb = call.substr(0, call.find(' '));
        std::string arg = call.size() > verb.size() ? call.substr(verb.size() + 1) : "";
        double i = arg.empty() || verb == "numb" ? 0 : std::stod(arg);
        const Api& l = lib();
        if (verb == "count") return num(l.count());
        if (verb == "name") return l.name(i);
        if (verb == "size") return num(l.size(i));
        if (verb == "numb") return num(l.numb(arg.c_str()));
        if (verb == "fetch") return l.fetch(out().c_str(), i);
        if (verb == "extract") return num(l.extract(out().c_str()));
        if (verb == "remove") return l.remove(i);
        if (verb == "insert") return num(l.insert(at("src.txt").c_str(), i));
        if (verb == "add") return num(l.add(at("src.txt").c_str()));
        if (verb == "compact") return num(l.compact(at("in/").c_str()));
        if (verb == "encrypt") return num(l.encrypt(i));
        ADD_FAILURE() << "unknown probe " << call;
        return "?";
    }

    static bool changes(const std::string& call) {
        for (const char* verb : {"remove", "insert", "add", "compact", "encrypt"})
            if (call.rfind(verb, 0) == 0) return true;
        return false;
    }
};

TEST_P(HostileArchive, EveryExportGivesTheAgreedResult) {
    const Hostile& h = GetParam();
    for (const Probe& p : h.probes) {
        SCOPED_TRACE(p.call.substr(0, 40));
        auto start = std::chrono::steady_clock::now();
        std::string r = run(p.call);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(2)) << "the call took too long";
        EXPECT_EQ(r, p.result);
        if (p.after) {
            EXPECT_TRUE(holds(arc(), *p.after));
        } else {
            EXPECT_TRUE(holds(arc(), h.bytes)) << (changes(p.call) ? "a failed change" : "a read");
        }
        // A file being written when the call failed keeps what was copied
        // so far: it begins like the entry.
        bool failed = r == "" || r == "-3";
        std::vector<std::string> want;
        for (const auto& [name, bytes] : p.written) {
            want.push_back(name);
            if (!file_exists(at("out/" + name))) continue;
            std::string have = read_file(at("out/" + name));
            EXPECT_EQ(have, failed ? bytes.substr(0, have.size()) : bytes) << name;
        }
        EXPECT_EQ(list_dir(at("out")), want);
    }
}

// The cipher never reads the entries: on any bytes, _encrypt and _decrypt
// with one key keep the length and undo each other.
TEST_P(HostileArchive, CipherRoundTripsWhateverBytesAreThere) {
    const std::string& bytes = GetParam().bytes;
    use_archive(bytes);
    EXPECT_EQ(lib().encrypt(77), 1);
    EXPECT_EQ(read_file(arc()).size(), bytes.size());
    EXPECT_EQ(lib().decrypt(77), 1);
    EXPECT_TRUE(holds(arc(), bytes));
}

INSTANTIATE_TEST_SUITE_P(Crafted, HostileArchive, ::testing::ValuesIn(hostile_archives()), [](const auto& tp) {
    std::string n = tp.param.what;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

// ---- files that are not archives, given to a change ----

// A change of entries first walks the file: whatever does not end with its
// last record exactly at its last byte is refused, byte for byte as it was,
// with no work file left. Mixing up the archive and a file to add must
// never rewrite the file, and an entry added behind bytes that no walk
// reaches could never be read. The cipher still scrambles any file.
struct NotArchive {
    const char* what;
    std::string bytes;
    friend void PrintTo(const NotArchive& n, std::ostream* os) { *os << n.what; }
};

class ChangeOfNonArchive : public ArchiveTest, public ::testing::WithParamInterface<NotArchive> {};

TEST_P(ChangeOfNonArchive, IsRefusedAndTouchesNothing) {
    const std::string& bytes = GetParam().bytes;
    write_file(at("src.txt"), "hello");
    make_dirs(at("in"));
    write_file(at("in/p.txt"), "p");
    const std::vector<std::pair<const char*, std::function<std::string()>>> calls = {
        {"add", [&] { return num(lib().add(at("src.txt").c_str())); }},
        {"insert 0", [&] { return num(lib().insert(at("src.txt").c_str(), 0)); }},
        {"insert 1", [&] { return num(lib().insert(at("src.txt").c_str(), 1)); }},
        {"remove 0", [&] { return std::string(lib().remove(0)) == "" ? "-3" : "removed"; }},
        {"compact", [&] { return num(lib().compact(at("in/").c_str())); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        use_archive(bytes);
        EXPECT_EQ(call(), "-3");
        EXPECT_TRUE(holds(arc(), bytes));
        EXPECT_FALSE(file_exists(arc() + "1"));
    }
    use_archive(bytes);
    EXPECT_EQ(lib().encrypt(5), 1);
    EXPECT_EQ(lib().decrypt(5), 1);
    EXPECT_TRUE(holds(arc(), bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ChangeOfNonArchive,
    ::testing::Values(NotArchive{"text", "Dear diary,\ntoday I packed nothing.\n"},
                      NotArchive{"gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8"
                                                     "\x01\x00\x00\x00",
                                                     22)},
                      NotArchive{"zip", std::string("PK\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                                    "\x00\x00\x00\x00\x00\x00",
                                                    22)},
                      NotArchive{"empty", ""},
                      NotArchive{"bytes after the last entry", archive({{"a", "1"}}) + "xyz"},
                      NotArchive{"count 0 before an entry", le32(0) + entry("a", "1")}),
    [](const auto& tp) {
        std::string n = tp.param.what;
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// ---- names that lead out of the output directory ----

class UnsafeName : public ArchiveTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        make_dirs(at("out/inner"));
        bytes_ = archive({{"ok", "1"}, {GetParam(), "2"}});
        use_archive(bytes_);
    }

    // The files below the test's directory other than the archive.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& [rel, is_dir] : walk(dir()))
            if (!is_dir) names.push_back(rel);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string bytes_;
};

TEST_P(UnsafeName, IsRefusedWhereItWouldFormThePath) {
    const std::string& name = GetParam();
    std::string inner = at("out/inner/");
    EXPECT_EQ(lib().name(1), name);

    // Extraction stops at the entry; the one before it stays written.
    EXPECT_EQ(lib().extract(inner.c_str()), -3);
    EXPECT_EQ(files(), (std::vector<std::string>{"out/inner/ok", "test.pq"}));
    EXPECT_STREQ(lib().fetch(inner.c_str(), 1), "");
    {
        ScopedCwd cwd(inner);
        EXPECT_STREQ(lib().fetch("", 1), "");
        EXPECT_STREQ(lib().fetch(nullptr, 1), "");
        EXPECT_EQ(lib().extract(""), -3);
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"out/inner/ok", "test.pq"}));

    // A target that names the output file uses no part of the name.
    EXPECT_EQ(lib().fetch((inner + "exact").c_str(), 1), name);
    EXPECT_EQ(read_file(inner + "exact"), "2");
    EXPECT_TRUE(holds(arc(), bytes_));
}

INSTANTIATE_TEST_SUITE_P(Names, UnsafeName,
                         ::testing::Values("..", ".", "a/b", "../up", "/abs", "a\\b", "..\\up", "c:d", "C:",
                                           "ok/"),
                         [](const auto& tp) {
                             std::string n;
                             for (char c : tp.param) n += isalnum(static_cast<unsigned char>(c)) ? std::string(1, c)
                                                                                                : "_" + std::to_string(int(c));
                             return n;
                         });

// ---- null pointers and long strings ----

class Arguments : public ArchiveTest {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        write_file(at("src.txt"), "hello");
        make_dirs(at("out"));
        make_dirs(at("pack"));
        write_file(at("pack/p"), "packed");
    }
};

TEST_F(Arguments, NullPointersReadAsEmptyStrings) {
    const std::string bytes = archive({{"", "nameless"}, {"x", "y"}});
    use_archive(bytes);
    EXPECT_EQ(lib().numb(nullptr), 0);
    EXPECT_EQ(lib().add(nullptr), -1);
    EXPECT_EQ(lib().insert(nullptr, 0), -1);
    EXPECT_TRUE(holds(arc(), bytes));

    use_archive(archive({{"x", "y"}}));
    {
        ScopedCwd cwd(at("out"));
        EXPECT_STREQ(lib().fetch(nullptr, 0), "x");
        EXPECT_EQ(lib().extract(nullptr), 1);
    }
    EXPECT_EQ(list_dir(at("out")), std::vector<std::string>{"x"});
    EXPECT_EQ(read_file(at("out/x")), "y");
    {
        ScopedCwd cwd(at("pack"));
        EXPECT_EQ(lib().compact(nullptr), 1);
    }
    EXPECT_TRUE(holds(arc(), archive({{"x", "y"}, {"p", "packed"}})));

    // No archive selected: every call fails as for a missing archive and
    // nothing is created.
    EXPECT_EQ(lib().set(nullptr), 1);
    EXPECT_EQ(lib().count(), -2);
    EXPECT_EQ(lib().add(at("src.txt").c_str()), -3);
    EXPECT_STREQ(lib().name(0), "");
    EXPECT_EQ(list_dir(dir()), (std::vector<std::string>{"out", "pack", "src.txt", "test.pq"}));
}

// A string of 1 MiB whose first 255 characters are `head`.
std::string mib_after(const std::string& head, char fill) {
    std::string s = head;
    s.resize(std::size_t{1} << 20, fill);
    return s;
}

// A path inside `dir` of exactly 255 characters.
std::string path_of_255(const std::string& dir, char fill) {
    std::string p = dir + "/";
    p.resize(255, fill);
    return p;
}

// Paths longer than 255 characters are refused whole, never cut to a path
// that names another file; entry names are still cut to 255 bytes.
TEST_F(Arguments, PathsLongerThan255CharactersAreRefusedNotCut) {
    const std::string name(255, 'n');
    const std::string bytes = archive({{name, "data"}});

    // The archive path: its first 255 characters name an archive, the whole
    // path names nothing, and every call fails as for a missing archive.
    std::string p255 = path_of_255(dir(), 'a');
    write_file(p255, bytes);
    const std::vector<std::string> files = list_dir(dir());
    for (const std::string& selected : {p255 + "z", mib_after(p255, 'z')}) {
        SCOPED_TRACE(selected.size());
        EXPECT_EQ(lib().set(selected.c_str()), 1);
        EXPECT_EQ(lib().count(), -2);
        EXPECT_STREQ(lib().name(0), "");
        EXPECT_EQ(lib().size(0), -3);
        EXPECT_EQ(lib().numb(name.c_str()), -3);
        EXPECT_STREQ(lib().fetch(at("out.bin").c_str(), 0), "");
        EXPECT_EQ(lib().extract(at("").c_str()), -3);
        EXPECT_EQ(lib().add(at("src.txt").c_str()), -3);
        EXPECT_EQ(lib().insert(at("src.txt").c_str(), 0), -3);
        EXPECT_STREQ(lib().remove(0), "");
        EXPECT_EQ(lib().compact(at("pack/").c_str()), -3);
        EXPECT_EQ(lib().encrypt(1), -3);
        EXPECT_EQ(lib().decrypt(1), -3);
        EXPECT_EQ(read_file(p255), bytes);
        EXPECT_EQ(list_dir(dir()), files);
    }

    use_archive(bytes);
    // A name to find: its first 255 characters.
    EXPECT_EQ(lib().numb(mib_after(name, 'x').c_str()), 0);
    // A file to add is looked up whole: one that is not there is missing,
    // however long its path, even where its first 255 characters name a
    // file.
    for (const std::string& missing : {mib_after(at("src.txt"), 'x'), path_of_255(dir(), 's') + "t"}) {
        SCOPED_TRACE(missing.size());
        write_file(missing.substr(0, 255), "cut");
        EXPECT_EQ(lib().add(missing.c_str()), -1);
        EXPECT_EQ(lib().insert(missing.c_str(), 0), -1);
        EXPECT_TRUE(holds(arc(), bytes));
        remove_file(missing.substr(0, 255));
    }

    // An output path: nothing is written under its first 255 characters.
    std::string target = mib_after(at("out/") + "q", 'q');
    EXPECT_STREQ(lib().fetch(target.c_str(), 0), "");
    EXPECT_EQ(lib().extract(target.c_str()), -3);
    EXPECT_EQ(list_dir(at("out")), std::vector<std::string>{});
    EXPECT_TRUE(holds(arc(), bytes));
}

}  // namespace
}  // namespace pq
