// What the calling process's own state must not do to an archive: a umask
// that gives new files no write bits, and standard descriptors (0, 1, 2)
// that the host has closed, so that the next file opened lands on one of
// them and the host's own output would go into it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/fault.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

using pelquor::platform::Call;
using pelquor::platform::Fault;

mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets the umask for one scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

class ProcessState : public ArchiveTest {};

struct UmaskCase {
    const char* what;
    std::function<bool(const Api&, const std::string& dir)> call;  // true when the call reports success
    std::string after;
};

// A change writes the archive anew; the new file keeps the old one's
// permission bits, so the umask neither makes the change fail half-way
// (which stranded the archive in its work file) nor turns the archive
// read-only for the calls after it.
TEST_F(ProcessState, ChangesUnderAUmaskWithoutWriteBitsKeepTheArchivesPermissions) {
    const UmaskCase cases[] = {
        {"add", [](const Api& l, const std::string& d) { return l.add((d + "/c").c_str()) == 3; },
         archive({{"a", "aa"}, {"b", "bbbb"}, {"c", "ccc"}})},
        {"insert", [](const Api& l, const std::string& d) { return l.insert((d + "/c").c_str(), 0) == 3; },
         archive({{"c", "ccc"}, {"a", "aa"}, {"b", "bbbb"}})},
        {"remove", [](const Api& l, const std::string&) { return std::string(l.remove(0)) == "a"; },
         archive({{"b", "bbbb"}})},
    };
    for (const UmaskCase& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(at("c"), "ccc");
        use_archive(archive({{"a", "aa"}, {"b", "bbbb"}}));
        ASSERT_EQ(::chmod(arc().c_str(), 0640), 0);
        {
            ScopedUmask all_write_bits(0222);
            EXPECT_TRUE(c.call(lib(), dir()));
        }
        EXPECT_TRUE(holds(arc(), c.after));
        EXPECT_EQ(mode_of(arc()), 0640u);
        // Still an archive like any other: read and changed again.
        EXPECT_EQ(lib().count(), static_cast<double>(c.after == archive({{"b", "bbbb"}}) ? 1 : 3));
        EXPECT_EQ(lib().encrypt(9), 1);
        EXPECT_EQ(lib().decrypt(9), 1);
        EXPECT_TRUE(holds(arc(), c.after));
    }
}

// A missing archive is made as any program makes a new file: under this
// umask without write bits, which later changes then refuse, leaving it as
// it is.
TEST_F(ProcessState, AnArchiveMadeUnderAUmaskWithoutWriteBitsIsComplete) {
    write_file(at("c"), "ccc");
    ASSERT_EQ(lib().set(arc().c_str()), 1);
    {
        ScopedUmask all_write_bits(0222);
        EXPECT_EQ(lib().add(at("c").c_str()), 3);
    }
    const std::string made = archive({{"c", "ccc"}});
    EXPECT_TRUE(holds(arc(), made));
    EXPECT_EQ(mode_of(arc()) & 0222, 0u);
    EXPECT_LT(lib().add(at("c").c_str()), 0);
    EXPECT_TRUE(holds(arc(), made));
}

// ---- closed standard descriptors ----

struct Scribble {
    int fd;
    bool written = false;
};

// Plays the host's other thread, which writes to its standard descriptor
// while the library works: the first time the library reads or writes.
Fault scribble(Call call, void* context) {
    auto* s = static_cast<Scribble*>(context);
    if ((call == Call::read || call == Call::write || call == Call::copy) && !s->written) {
        s->written = true;
        const char junk[] = "JUNKJUNKJUNKJUNK";
        (void)!::write(s->fd, junk, sizeof junk - 1);
    }
    return Fault::none;
}

// Runs work in a child process whose descriptor fd is closed, while the
// host writes to fd; the child's exit status is what work returned.
int with_closed(int fd, const std::function<int()>& work) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fd);
        Scribble s{fd};
        pelquor::platform::set_fault_hook(&scribble, &s);
        int r = work();
        pelquor::platform::set_fault_hook(nullptr, nullptr);
        ::_exit(s.written ? r : 99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(ProcessState, ClosedStandardDescriptorsNeverReachAFileTheLibraryOpens) {
    const std::string before = archive({{"x", "xxxxxxxx"}, {"y", "yyyy"}});
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        write_file(at("z"), "zz");
        make_dirs(at("out"));
        use_archive(before);
        // A read keeps the archive byte for byte.
        EXPECT_EQ(with_closed(fd, [&] { return static_cast<int>(lib().count()); }), 2);
        EXPECT_TRUE(holds(arc(), before));
        // An extraction writes the outputs and nothing else.
        EXPECT_EQ(with_closed(fd, [&] { return static_cast<int>(lib().extract((at("out") + "/").c_str())); }), 2);
        EXPECT_TRUE(holds(arc(), before));
        EXPECT_EQ(read_file(at("out/x")), "xxxxxxxx");
        EXPECT_EQ(read_file(at("out/y")), "yyyy");
        // A change writes the new archive and nothing else into it.
        EXPECT_EQ(with_closed(fd, [&] { return static_cast<int>(lib().add(at("z").c_str())); }), 2);
        EXPECT_TRUE(holds(arc(), archive({{"x", "xxxxxxxx"}, {"y", "yyyy"}, {"z", "zz"}})));
        EXPECT_EQ(read_file(at("z")), "zz");
        remove_file(at("out/x"));
        remove_file(at("out/y"));
    }
}

}  // namespace
}  // namespace pq
