// Checking an archive's structure: one walk from the start that measures
// every record against the bytes the file really has, so that the first
// fault is reported with its place instead of failing a read.
#include "archive/channel.hpp"
#include "archive/format.hpp"
#include "archive/records.hpp"

namespace pelquor {

CheckReport Archive::check() const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    CheckReport rep = walk_to_end(r);
    r.close();
    return rep;
}

Leftover judge_work_file(const std::string& archive_path) {
    Leftover l;
    // The work file is the one a change of this path would use: beside the
    // file a symbolic link leads to, named as that file with "1" appended.
    l.work = Archive(archive_path).work_file();
    l.archive = l.work.substr(0, l.work.size() - 1);
    bool found = false;
    if (platform::exists(l.work, found) != platform::Errc::ok || !found) return l;
    platform::Errc e = platform::exists(l.archive, found);
    if (e != platform::Errc::ok) {
        l.state = Leftover::unknown;
        l.detail = platform::describe(e);
        return l;
    }
    if (!found) {
        l.state = Leftover::missing;
        return l;
    }
    try {
        CheckReport rep = Archive(l.archive).check();
        l.state = rep.sound ? Leftover::sound : Leftover::damaged;
        l.detail = rep.fault;
    } catch (const Error& err) {
        l.state = Leftover::unknown;
        l.detail = err.reason();
    }
    return l;
}

bool work_file_held(const std::string& archive_path) {
    return platform::probe(Archive(archive_path).work_file()) == platform::Errc::locked;
}

}  // namespace pelquor
