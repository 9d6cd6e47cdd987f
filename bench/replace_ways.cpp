// Ways of replacing many small files that already exist, without the library:
// each writes SIZE bytes for every name listed in NAMES (one per line) into
// DIR, where a file of that name already is. Timed by hyperfine beside
// `tar -xf` over the same files, they show what each way of dropping the old
// file costs on the machine's file system, apart from anything the library
// does around it.
//
//   replace_ways WAY NAMES DIR SIZE
//
//   unlink-first  delete the old file, then create and write the new one
//                 (tar's way; a failed write would leave neither)
//   rename-over   write a new file beside it, rename it over the old one
//   rename-over-allocated
//                 the same, with the new file's blocks allocated before the
//                 write (fallocate), so that ext4 has no delayed allocation
//                 to force out when the rename drops the old file
//   swap          write a new file beside it, swap the two names with
//                 renameat2(RENAME_EXCHANGE), delete the old one (what
//                 extraction does, without its checks of the old file)
//   swap-checked  the same with the library's checks and locks: lstat, open,
//                 flock and close of the old file; flock and fstat of the new
//   swap-deleters the swap, with the old files deleted by four threads while
//                 the next files are written (the library starts no threads;
//                 this shows what that would buy)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

int swap_names(const std::string& a, const std::string& b) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */));
}

void write_new(const std::string& path, const std::vector<char>& bytes, bool lock, bool allocate) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) die(path);
    if (lock) {
        struct stat st;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0) die(path);
    }
    if (allocate && ::fallocate(fd, 0, 0, static_cast<off_t>(bytes.size())) != 0) die(path);
    if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) die(path);
    ::close(fd);
}

void check_old(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) die(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) die(path);
    ::close(fd);
}

// Deletes the names it is given on four threads; at most 64 wait.
class Deleters {
public:
    Deleters() {
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { run(); });
    }
    ~Deleters() {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
        }
        more_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void add(std::string path) {
        std::unique_lock<std::mutex> g(m_);
        room_.wait(g, [this] { return queue_.size() < 64; });
        queue_.push_back(std::move(path));
        more_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::string path;
            {
                std::unique_lock<std::mutex> g(m_);
                more_.wait(g, [this] { return done_ || !queue_.empty(); });
                if (queue_.empty()) return;
                path = std::move(queue_.front());
                queue_.pop_front();
                room_.notify_one();
            }
            ::unlink(path.c_str());
        }
    }

    std::mutex m_;
    std::condition_variable more_, room_;
    std::deque<std::string> queue_;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: replace_ways WAY NAMES DIR SIZE\n");
        return 2;
    }
    const std::string way = argv[1];
    const std::string dir = std::string(argv[3]) + "/";
    const std::vector<char> bytes(static_cast<std::size_t>(std::stoul(argv[4])), 'x');
    std::ifstream names(argv[2]);
    if (!names) die(argv[2]);

    if (way != "unlink-first" && way != "rename-over" && way != "rename-over-allocated" && way != "swap" &&
        way != "swap-checked" && way != "swap-deleters") {
        std::fprintf(stderr, "no such way: %s\n", way.c_str());
        return 2;
    }
    const bool checked = way == "swap-checked";
    const bool allocate = way == "rename-over-allocated";
    std::optional<Deleters> deleters;
    if (way == "swap-deleters") deleters.emplace();
    std::string name;
    for (unsigned k = 0; std::getline(names, name); ++k) {
        const std::string path = dir + name;
        if (way == "unlink-first") {
            if (::unlink(path.c_str()) != 0) die(path);
            write_new(path, bytes, false, false);
            continue;
        }
        // Beside it under a name of its own; the deleters need one per file.
        const std::string temp = dir + ".replace-" + std::to_string(deleters ? k : 0) + ".part";
        if (checked) check_old(path);
        write_new(temp, bytes, checked, allocate);
        if (way.rfind("rename-over", 0) == 0) {
            if (::rename(temp.c_str(), path.c_str()) != 0) die(path);
        } else {
            if (swap_names(temp, path) != 0) die(path);
            if (deleters)
                deleters->add(temp);
            else if (::unlink(temp.c_str()) != 0)
                die(temp);
        }
    }
    return 0;
}
