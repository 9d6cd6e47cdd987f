// Adding at the edges that only a real file system shows: files and
// archives near 2 GiB (sparse, so they cost no disk), the archive reached
// through links, and files locked by another process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/support/child_lock.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

constexpr std::int64_t kTwoGiB = std::int64_t{1} << 31;

// A file of the given length that holds `head` at its start and nothing
// but a hole after it.
void write_sparse(const std::string& path, const std::string& head, std::int64_t length) {
    write_file(path, head);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(length)), 0) << path;
}

// What a file looks like without reading gigabytes of it: its identity, its
// length, the disk it takes (a rewrite would fill the hole) and its start.
struct Snapshot {
    struct stat st {};
    std::string head;

    explicit Snapshot(const std::string& path) {
        if (::stat(path.c_str(), &st) != 0) return;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char buf[64];
        ssize_t got = ::pread(fd, buf, sizeof buf, 0);
        if (got > 0) head.assign(buf, static_cast<std::size_t>(got));
        ::close(fd);
    }
};

::testing::AssertionResult unchanged(const std::string& path, const Snapshot& before) {
    Snapshot now(path);
    if (now.st.st_ino != before.st.st_ino || now.st.st_size != before.st.st_size ||
        now.st.st_blocks != before.st.st_blocks || now.head != before.head)
        return ::testing::AssertionFailure()
               << path << " changed: " << before.st.st_size << " bytes in " << before.st.st_blocks
               << " blocks became " << now.st.st_size << " bytes in " << now.st.st_blocks << " blocks";
    if (file_exists(path + "1")) return ::testing::AssertionFailure() << "a work file is left: " << path << "1";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult missing_or_empty(const std::string& path) {
    if (missing(path)) return ::testing::AssertionSuccess();
    return holds(path, le32(0));
}

class Limits : public ArchiveTest {};

// Files too large for a 32-bit size field are refused before anything is
// written, whatever their low 32 bits say.
TEST_F(Limits, FilesOf2GiBOrMoreAreRefused) {
    const std::int64_t sizes[] = {kTwoGiB, kTwoGiB + 1, (std::int64_t{1} << 32) + 3, kTwoGiB - 1};
    const std::string before = archive({{"a", "1"}});
    for (std::int64_t size : sizes) {
        SCOPED_TRACE(size);
        write_sparse(at("big"), "", size);
        ::unlink(arc().c_str());
        EXPECT_EQ(lib().add(at("big").c_str()), -3);
        EXPECT_TRUE(missing_or_empty(arc()));
        EXPECT_EQ(lib().insert(at("big").c_str(), 0), -3);
        EXPECT_TRUE(missing_or_empty(arc()));

        use_archive(before);
        EXPECT_EQ(lib().add(at("big").c_str()), -3);
        EXPECT_TRUE(holds(arc(), before));
        for (double index : {0.0, 1.0}) {
            EXPECT_EQ(lib().insert(at("big").c_str(), index), -3);
            EXPECT_TRUE(holds(arc(), before));
        }
    }
}

// An archive whose one entry holds `data` bytes (a hole): 4 + 1 + 3 + 4 +
// data bytes long.
std::int64_t sparse_archive(const std::string& path, std::int64_t data) {
    std::string head = le32(1) + raw_entry(3, "big", static_cast<std::int32_t>(data), "");
    write_sparse(path, head, static_cast<std::int64_t>(head.size()) + data);
    return static_cast<std::int64_t>(head.size()) + data;
}

// A call whose new archive would be 2^31 bytes or more is refused, and the
// archive keeps every byte (it would lose its hole if it were rewritten).
TEST_F(Limits, NewArchiveOf2GiBOrMoreIsRefused) {
    write_file(at("f"), "0123456789");
    const std::int64_t added = 1 + 1 + 4 + 10;  // the entry of "f"
    for (std::int64_t new_size : {kTwoGiB, kTwoGiB + 1, kTwoGiB + 15}) {  // the archive itself stays under 2 GiB
        SCOPED_TRACE(new_size);
        std::int64_t length = sparse_archive(arc(), new_size - added - 12);
        ASSERT_EQ(length + added, new_size);
        Snapshot before(arc());
        EXPECT_EQ(lib().add(at("f").c_str()), -3);
        EXPECT_TRUE(unchanged(arc(), before));
        for (double index : {0.0, 1.0}) {
            EXPECT_EQ(lib().insert(at("f").c_str(), index), -3);
            EXPECT_TRUE(unchanged(arc(), before));
        }
    }
    // The same archive can still be listed and shrunk: walks pass over the
    // data without reading it.
    EXPECT_EQ(lib().count(), 1);
    EXPECT_STREQ(lib().name(0), "big");
    EXPECT_EQ(lib().size(0), static_cast<double>(kTwoGiB + 15 - added - 12));
    EXPECT_EQ(lib().numb("f"), -1);
    EXPECT_STREQ(lib().remove(0), "big");
    EXPECT_TRUE(holds(arc(), le32(0)));
}

// The archive cannot be stored in itself under another name: a hard link
// or a symbolic link is the same file.
TEST_F(Limits, TheArchiveThroughALinkIsRefused) {
    const std::string before = archive({{"a", "1"}, {"b", "22"}});
    use_archive(before);
    ::mkdir(at("elsewhere").c_str(), 0755);
    ASSERT_EQ(::link(arc().c_str(), at("elsewhere/hard.bin").c_str()), 0);
    ASSERT_EQ(::symlink(arc().c_str(), at("soft.bin").c_str()), 0);
    ASSERT_EQ(::symlink("test.pq", at("relative.bin").c_str()), 0);
    for (const std::string& link : {at("elsewhere/hard.bin"), at("soft.bin"), at("relative.bin")}) {
        SCOPED_TRACE(link);
        EXPECT_EQ(lib().add(link.c_str()), -3);
        EXPECT_TRUE(holds(arc(), before));
        for (double index : {0.0, 1.0, 2.0}) {
            EXPECT_EQ(lib().insert(link.c_str(), index), -3);
            EXPECT_TRUE(holds(arc(), before));
        }
    }
}

// A link to the work file's name points at the old archive while a call
// runs; outside a call it names nothing, so there is nothing to add.
TEST_F(Limits, ALinkToTheWorkFileNamesNothing) {
    const std::string before = archive({{"a", "1"}});
    use_archive(before);
    ASSERT_EQ(::symlink((arc() + "1").c_str(), at("work.bin").c_str()), 0);
    EXPECT_EQ(lib().add(at("work.bin").c_str()), -1);
    EXPECT_EQ(lib().insert(at("work.bin").c_str(), 0), -1);
    EXPECT_TRUE(holds(arc(), before));
}

// Even a link that leads nowhere, under the work file's name, keeps
// changing calls from starting; it stays as it was.
TEST_F(Limits, ADanglingLinkNamedAsTheWorkFileBlocksChanges) {
    write_file(at("f"), "data");
    ASSERT_EQ(::symlink(at("nowhere").c_str(), (arc() + "1").c_str()), 0);
    EXPECT_EQ(lib().add(at("f").c_str()), -3);
    EXPECT_EQ(lib().insert(at("f").c_str(), 0), -3);
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_FALSE(file_exists(arc()));

    const std::string before = archive({{"a", "1"}});
    write_file(arc(), before);
    EXPECT_EQ(lib().add(at("f").c_str()), -3);
    EXPECT_EQ(lib().insert(at("f").c_str(), 1), -3);
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_EQ(read_file(arc()), before);
    char target[256] = {};
    ASSERT_GT(::readlink((arc() + "1").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), at("nowhere"));
}

// The existence test takes the whole path; a file that is there under a
// path longer than 255 characters cannot be opened by it and is refused.
TEST_F(Limits, ExistingFileWithAPathLongerThan255CharactersIsRefused) {
    std::string deep = at("");
    while (deep.size() < 300) {
        deep += std::string(40, 'd') + "/";
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << deep;
    }
    std::string file = deep + "f.txt";
    write_file(file, "deep");
    const std::string before = archive({{"a", "1"}});
    use_archive(before);
    EXPECT_EQ(lib().add(file.c_str()), -3);
    EXPECT_EQ(lib().insert(file.c_str(), 0), -3);
    EXPECT_TRUE(holds(arc(), before));
}


TEST_F(Limits, FileLockedByAnotherProcessCannotBeAdded) {
    write_file(at("busy.txt"), "busy");
    const std::string before = archive({{"a", "1"}});
    use_archive(before);
    {
        LockedByChild other(at("busy.txt"));
        ASSERT_TRUE(other.locked());
        EXPECT_EQ(lib().add(at("busy.txt").c_str()), -3);
        EXPECT_TRUE(holds(arc(), before));
        for (double index : {0.0, 1.0}) {
            EXPECT_EQ(lib().insert(at("busy.txt").c_str(), index), -3);
            EXPECT_TRUE(holds(arc(), before));
        }
    }
    EXPECT_EQ(lib().add(at("busy.txt").c_str()), 4);
    EXPECT_TRUE(holds(arc(), archive({{"a", "1"}, {"busy.txt", "busy"}})));
}

TEST_F(Limits, ArchiveLockedByAnotherProcessIsLeftAlone) {
    write_file(at("f"), "data");
    const std::string before = archive({{"a", "1"}, {"b", "2"}});
    use_archive(before);
    {
        LockedByChild other(arc());
        ASSERT_TRUE(other.locked());
        EXPECT_EQ(lib().count(), -2);
        EXPECT_STREQ(lib().name(0), "");
        EXPECT_EQ(lib().size(0), -3);
        EXPECT_EQ(lib().numb("a"), -3);
        EXPECT_EQ(lib().add(at("f").c_str()), -3);
        EXPECT_EQ(lib().insert(at("f").c_str(), 1), -3);
        EXPECT_STREQ(lib().remove(0), "");
        EXPECT_TRUE(holds(arc(), before));
    }
    EXPECT_STREQ(lib().remove(0), "a");
    EXPECT_TRUE(holds(arc(), archive({{"b", "2"}})));
}

}  // namespace
}  // namespace pq
