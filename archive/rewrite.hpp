// The rewrite protocol, the one way an archive is ever changed.
//
// The archive is renamed to its work file (the archive path with "1"
// appended), read from there, and written anew under its own name. The work
// file keeps the old archive until the new one is complete and flushed to
// disk, so a crash at any moment leaves at least one complete copy. A
// rewrite that is not committed rolls back: the work file goes back under
// the archive's name, and the archive is byte for byte as it was.
//
// Several programs may change one archive at once, so the names are handed
// on by one rule: a file is renamed or deleted only by the program that
// holds it open, and the archive's name is only ever given to a file by the
// program that holds the work file. A change opens the archive first and
// renames it while holding it, so that the work file exists only while its
// holder has it open (unless a crash left it); a missing archive is
// created as an empty work file, never under the archive's own name. The
// work file's name thus serves as the lock on the archive's name: while one
// program holds it, nobody else can put a file there, and a roll-back always
// finds the name free to take the old archive back.
#pragma once

#include <optional>
#include <string>

#include "archive/channel.hpp"

namespace pelquor {

class Rewrite {
public:
    // Entries are only ever added behind the last one or taken out by a
    // walk, so a change of entries first walks the archive: one whose
    // records do not end exactly at its last byte (any file that is not an
    // archive, or one with bytes after its last entry) is refused before
    // it is touched. A scramble takes any file as it is.
    enum class Mode {
        change,    // the archive must exist and walk to its end
        add,       // the same, but a missing archive is created empty first
        scramble,  // the archive must exist; any content
    };

    // Refuses to start where check_rewritable refuses; a work file already
    // there may hold the only copy of an archive after a crash and is never
    // overwritten.
    Rewrite(const std::string& archive_path, Mode mode);
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;
    ~Rewrite();

    // The old archive, read from the work file, at offset 0.
    Reader& old() { return *old_; }
    // The new archive under the archive path.
    Writer& out() { return *out_; }

    // Flushes the new archive to disk, closes both files, deletes the work
    // file and flushes the directory, so that the change survives a power
    // loss once this returns.
    void commit();

private:
    // Takes the old archive: held open and renamed to the work file, or, for
    // a missing archive in add mode, an empty work file made for the call.
    void take_old(Mode mode);
    void roll_back() noexcept;

    std::string path_;
    std::string work_;
    bool created_ = false;    // the old archive is an empty work file this call made
    bool committed_ = false;
    std::optional<Reader> old_;  // held from the start to the end
    std::optional<Writer> out_;
};

// Checks that a changing call may begin on this archive path, before
// anything is touched, and returns the path of the file to rewrite: the
// archive path, or the file it leads to when it is a symbolic link. Refuses
// a path too long to use, one with no room for the work file's name,
// anything but a regular file or nothing under that name, and a work file
// that is already there.
std::string check_rewritable(const std::string& archive_path);

}  // namespace pelquor
