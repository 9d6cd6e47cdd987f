// Windows spellings of paths: backslashes, drive letters, drive-relative
// paths, and names that match without regard to case. Every path is used as
// given and the system resolves it.
#include <filesystem>

#include "tests/win32/win32_files.hpp"

namespace pq {
namespace {

using win::backslashed;
using win::Entries;

class WindowsPaths : public ArchiveTest {
protected:
    // The drive the test directory is on, as "C:".
    std::string drive() const { return dir().substr(0, 2); }
    // The test directory without its drive: "\users\...".
    std::string rooted(const std::string& name) const { return backslashed(at(name)).substr(2); }
    std::string scratch() const { return at("scratch.bin"); }
};

// How a path to the same place is spelled.
struct Spelling {
    const char* what;
    std::string (*spell)(const std::string& forward_slashes);
};

class SpelledPaths : public WindowsPaths, public ::testing::WithParamInterface<Spelling> {
protected:
    std::string p(const std::string& name) const { return GetParam().spell(at(name)); }
};

// Every export that takes a path, with paths spelled one way.
TEST_P(SpelledPaths, EveryPathTakingExportWorks) {
    write_file(at("a.txt"), "alpha");
    std::filesystem::create_directories(at("in"));
    write_file(at("in/b.txt"), "beta");
    std::filesystem::create_directories(at("out"));

    ASSERT_EQ(lib().set(p("test.pq").c_str()), 1);
    EXPECT_EQ(lib().add(p("a.txt").c_str()), 5);
    EXPECT_EQ(lib().compact(p("in/").c_str()), 1);
    EXPECT_EQ(lib().insert(p("in/b.txt").c_str(), 0), 4);
    EXPECT_TRUE(holds(arc(), archive({{"b.txt", "beta"}, {"a.txt", "alpha"}, {"b.txt", "beta"}})));

    EXPECT_STREQ(lib().fetch(p("out/").c_str(), 1), "a.txt");
    EXPECT_EQ(read_file(at("out/a.txt")), "alpha");
    EXPECT_STREQ(lib().fetch(p("out/renamed.bin").c_str(), 0), "b.txt");
    EXPECT_EQ(read_file(at("out/renamed.bin")), "beta");
    std::filesystem::create_directories(at("all"));
    EXPECT_EQ(lib().extract(p("all/").c_str()), 3);
    EXPECT_EQ(list_dir(at("all")), (std::vector<std::string>{"a.txt", "b.txt"}));

    EXPECT_STREQ(lib().remove(2), "b.txt");
    EXPECT_EQ(lib().encrypt(77), 1);
    EXPECT_EQ(lib().decrypt(77), 1);
    EXPECT_TRUE(holds(arc(), archive({{"b.txt", "beta"}, {"a.txt", "alpha"}})));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SpelledPaths,
    ::testing::Values(Spelling{"backslashes", [](const std::string& s) { return backslashed(s); }},
                      Spelling{"forward_slashes", [](const std::string& s) { return s; }},
                      Spelling{"mixed", [](const std::string& s) {
                                   // Backslashes up to the test directory, '/' after it.
                                   std::size_t last = s.rfind('/', s.size() - 2);
                                   return backslashed(s.substr(0, last)) + s.substr(last);
                               }},
                      Spelling{"doubled_separators", [](const std::string& s) {
                                   std::string out;
                                   for (char c : s) out += c == '/' ? std::string("\\\\") : std::string(1, c);
                                   return out;  // starts with the drive, so never names a share
                               }}),
    [](const auto& tp) { return std::string(tp.param.what); });

TEST_F(WindowsPaths, DriveRelativeAndRootedPaths) {
    write_file(at("a.txt"), "alpha");
    ScopedCwd in(dir());
    // "C:a.txt" is a.txt in the current directory of drive C:, and the name
    // stored is what follows the colon.
    lib().set((drive() + "test.pq").c_str());
    EXPECT_EQ(lib().add((drive() + "a.txt").c_str()), 5);
    EXPECT_STREQ(lib().name(0), "a.txt");
    // "\dir\a.txt" is rooted on the current drive.
    lib().set(rooted("test.pq").c_str());
    EXPECT_EQ(lib().add(rooted("a.txt").c_str()), 5);
    EXPECT_EQ(lib().count(), 2);
    EXPECT_STREQ(lib().fetch((drive() + "copy.txt").c_str(), 1), "a.txt");
    EXPECT_EQ(read_file(at("copy.txt")), "alpha");
    EXPECT_TRUE(holds(arc(), archive({{"a.txt", "alpha"}, {"a.txt", "alpha"}})));
}

TEST_F(WindowsPaths, NamesMatchWithoutRegardToCase) {
    std::string bytes = archive({{"a.txt", "alpha"}});
    use_archive(bytes);
    write_file(at("b.txt"), "beta");
    std::string upper = backslashed(dir()) + "\\TEST.PQ";
    lib().set(upper.c_str());
    EXPECT_EQ(lib().count(), 1);
    EXPECT_EQ(lib().add((backslashed(dir()) + "\\B.TXT").c_str()), 4);
    // The entry keeps the name as given; the archive is still one file.
    EXPECT_STREQ(lib().name(1), "B.TXT");
    EXPECT_EQ(list_dir(dir()).size(), 2u);
    EXPECT_TRUE(holds(arc(), archive({{"a.txt", "alpha"}, {"B.TXT", "beta"}})));
    // The archive reached under another spelling is still the archive.
    lib().set(arc().c_str());
    EXPECT_EQ(lib().add(upper.c_str()), -3);
    EXPECT_TRUE(holds(arc(), archive({{"a.txt", "alpha"}, {"B.TXT", "beta"}})));
}

// Windows drops a name's trailing dots and spaces: "a." and "a " are stored
// as "a". Such names are refused for output, as names with a separator are,
// so that no two entries write one file and no entry lands under a name it
// does not have; the files before it stay written.
TEST_F(WindowsPaths, NamesTheSystemWouldStoreAsAnotherAreRefused) {
    std::filesystem::create_directories(at("out"));
    std::string bytes = archive({{"a", "plain"}, {"a.", "dotted"}, {"b", "other"}, {"b ", "spaced"}});
    use_archive(bytes);
    EXPECT_EQ(lib().extract(at("out/").c_str()), -3);
    EXPECT_EQ(list_dir(at("out")), std::vector<std::string>{"a"});
    EXPECT_EQ(read_file(at("out/a")), "plain");
    EXPECT_STREQ(lib().fetch(at("out/").c_str(), 1), "");
    EXPECT_EQ(read_file(at("out/a")), "plain");

    for (const std::string name : {"a.", "a ", "x.  .", "y. "}) {
        SCOPED_TRACE("[" + name + "]");
        std::filesystem::remove_all(at("out"));
        std::filesystem::create_directories(at("out"));
        use_archive(archive({{name, "data"}}));
        EXPECT_EQ(lib().extract(at("out/").c_str()), -3);
        EXPECT_STREQ(lib().fetch(at("out/").c_str(), 0), "");
        EXPECT_EQ(list_dir(at("out")), std::vector<std::string>{});
        // To a target of the caller's choosing, the entry is written as usual.
        EXPECT_STREQ(lib().fetch(at("out/chosen").c_str(), 0), name.c_str());
        EXPECT_EQ(read_file(at("out/chosen")), "data");
    }
}

// The archive's work file's name is refused for output under any spelling
// the system takes for it, another case included.
TEST_F(WindowsPaths, TheWorkFilesNameInAnotherCaseIsNoOutput) {
    std::string bytes = archive({{"TEST.PQ1", "would block"}, {"b.txt", "bravo"}});
    use_archive(bytes);
    EXPECT_EQ(lib().extract((backslashed(dir()) + "\\").c_str()), -3);
    EXPECT_STREQ(lib().fetch((backslashed(dir()) + "\\Test.Pq1").c_str(), 1), "");
    EXPECT_EQ(list_dir(dir()), std::vector<std::string>{"test.pq"});
    EXPECT_TRUE(holds(arc(), bytes));
    write_file(at("b.txt"), "beta");
    EXPECT_EQ(lib().add(at("b.txt").c_str()), 4);
}

// The path a Wine process sees under Z:, the drive Wine maps to the Linux
// root; empty where there is no such mapping (Windows itself).
std::string on_drive_z(const std::string& path) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
    auto to_unix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_unix_file_name")));
    if (!to_unix) return "";
    std::wstring wide(path.begin(), path.end());
    char* unix_path = to_unix(wide.c_str());
    if (!unix_path) return "";
    std::string z = "Z:" + backslashed(unix_path);
    ::HeapFree(::GetProcessHeap(), 0, unix_path);
    return z;
}

TEST_F(WindowsPaths, AnotherDriveLetterReachesTheSameFiles) {
    std::string zdir = on_drive_z(backslashed(dir()));
    if (zdir.empty()) GTEST_SKIP() << "no Wine drive mapping here";
    std::string zarc = zdir + "\\test.pq";
    std::string bytes = archive({{"a.txt", "alpha"}});
    use_archive(bytes);
    write_file(at("b.txt"), "beta");

    lib().set(zarc.c_str());
    EXPECT_EQ(lib().count(), 1);
    {
        // Held open under one name, locked under the other.
        HeldOpen other(arc());
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(lib().count(), -2);
        EXPECT_EQ(lib().add((zdir + "\\b.txt").c_str()), -3);
    }
    EXPECT_TRUE(holds(arc(), bytes));
    EXPECT_EQ(lib().add((zdir + "\\b.txt").c_str()), 4);
    std::string both = archive({{"a.txt", "alpha"}, {"b.txt", "beta"}});
    EXPECT_TRUE(holds(arc(), both));

    // The archive added to itself under its other name is refused.
    lib().set(arc().c_str());
    EXPECT_EQ(lib().add(zarc.c_str()), -3);
    EXPECT_TRUE(holds(arc(), both));
    // Extracting onto the archive under its other name is refused too.
    EXPECT_STREQ(lib().fetch(zarc.c_str(), 0), "");
    EXPECT_TRUE(holds(arc(), both));
}

}  // namespace
}  // namespace pq
