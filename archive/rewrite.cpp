#include "archive/rewrite.hpp"

#include "archive/format.hpp"

namespace pelquor {

namespace {

// Returns once there is no work file. A work file that another program
// holds open is its rewrite under way: that is waited for, within the
// budget. One that nobody holds is a crash's leftover and may hold the
// archive's only complete copy: the call is refused at once.
void wait_for_work_file(const std::string& work, platform::Patience& patience) {
    platform::Errc e = platform::wait_while_held(work, patience);
    if (e == platform::Errc::not_found) return;
    if (e == platform::Errc::ok)
        fail(ErrorKind::work_file, work,
             "a work file from an earlier call is still there and may hold the archive's only complete copy");
    fail(ErrorKind::open, work, e);
}

}  // namespace

std::string check_rewritable(const std::string& archive_path) {
    if (archive_path.empty()) fail(ErrorKind::open, archive_path, platform::Errc::not_found);
    refuse_long_path(archive_path);
    // A link stays a link: the file it leads to is the one rewritten, with
    // its work file beside it.
    std::string path;
    platform::Errc e = platform::resolve_link(archive_path, path);
    if (e != platform::Errc::ok) fail(ErrorKind::open, archive_path, e);
    refuse_long_path(path);
    if (path.size() >= kMaxName) fail(ErrorKind::refused, path, "the path leaves no room for the work file's name");

    // Only a regular file is ever renamed or written: a directory or a
    // device named as the archive stays where it is, untouched.
    platform::OpenInfo info;
    e = platform::identity_of(path, info);
    if (e == platform::Errc::ok && !info.regular) fail(ErrorKind::open, path, platform::Errc::is_directory);
    if (e != platform::Errc::ok && e != platform::Errc::not_found) fail(ErrorKind::open, path, e);

    platform::Patience patience;
    wait_for_work_file(work_file_of(path), patience);
    return path;
}

namespace {

// Creates a missing archive as an empty one. `created` is set as soon as
// the file exists, so that a failure to write or close it still removes it
// and no file of less than 4 bytes is left under the archive's name. The
// file is only ever created new: an archive that another program's rewrite
// has just put there is never emptied.
void ensure_archive(const std::string& path, bool& created) {
    bool found;
    platform::Errc e = platform::exists(path, found);
    if (e != platform::Errc::ok) fail(ErrorKind::open, path, e);
    if (found) return;
    std::optional<Writer> w = Writer::create_new(path);
    if (!w) return;
    created = true;
    w->write_int32(0);
    // Once renamed, this file is the work file: it must be whole on disk
    // before its name can be.
    w->sync();
    w->close();
}

}  // namespace

Rewrite::Rewrite(const std::string& archive_path, Mode mode)
    : path_(check_rewritable(archive_path)), work_(work_file_of(path_)) {
    try {
        platform::Patience patience;
        bool vanished = false;
        for (;;) {
            if (mode == Mode::add) ensure_archive(path_, created_);
            platform::Errc e = platform::rename_noreplace(path_, work_);
            if (e == platform::Errc::ok) break;
            platform::OpenInfo work;
            bool work_there = platform::identity_of(work_, work) == platform::Errc::ok;
            if (created_) {
                // The empty archive this call created was closed before the
                // rename. When the rename failed because another program's
                // rewrite is under way (its work file is there, or it has moved
                // the archive away), that program may already have taken the file
                // up as the new archive it is writing: it is not ours to delete
                // any more, and an empty archive stays.
                if (e == platform::Errc::not_found || work_there) created_ = false;
            }
            if (e != platform::Errc::exists && e != platform::Errc::not_found) fail(ErrorKind::rename, path_, e);
            // A work file appeared, or the archive went away, since the look
            // above: another program's rewrite began in between. It is
            // waited for like one found at the start, and the call begins
            // again. With no work file, a missing archive is just missing.
            if (!work_there) {
                if (e == platform::Errc::not_found) fail(ErrorKind::open, path_, e);
                // That rewrite has already ended: one more try. A name that
                // blocks the rename but leads nowhere (a dangling link)
                // blocks it again.
                if (vanished) fail(ErrorKind::work_file, work_, "a work file appeared while the call began");
                vanished = true;
                continue;
            }
            wait_for_work_file(work_, patience);
        }
        renamed_ = true;
        try {
            old_.emplace(Reader::open(work_));
        } catch (const Error& err) {
            // The archive is about to be renamed back: name it, not the work
            // file, in the report.
            fail(err.kind(), path_, err.reason());
        }
        out_.emplace(Writer::create(path_));
        // Until the new archive is whole on disk, its header is left
        // unwritten and reads as no entries, with the entries' bytes behind
        // it: a check calls that damaged. After a power loss, a sound
        // archive beside the work file is then the complete new one.
        out_->hold_first(static_cast<std::size_t>(kHeaderSize));
    } catch (...) {
        roll_back();
        throw;
    }
}

Rewrite::~Rewrite() {
    if (!committed_) roll_back();
}

void Rewrite::commit() {
    // The new archive reaches the disk, its header last, before the old
    // copy is given up.
    out_->sync_held_last();
    out_->close();
    old_->close();
    committed_ = true;
    // The deletion rides out a short hold (a scanner looking at the file).
    // A work file that still cannot be deleted stays behind; the archive
    // itself is complete, and later changing calls refuse to run until it
    // is gone.
    (void)platform::remove(work_);
    // Until the directory is flushed, a power loss could still bring back
    // the old names: the old archive in the work file and the new one gone.
    // The call has done its work either way, so a failure here is not
    // reported as one of the call.
    (void)platform::sync_directory_of(path_);
}

void Rewrite::roll_back() noexcept {
    bool wrote = out_.has_value();
    out_.reset();
    old_.reset();
    if (!renamed_) {
        if (created_) (void)platform::remove(path_);
        return;
    }
    if (created_) {
        // Nothing was there before the call: leave nothing.
        if (wrote) (void)platform::remove(path_);
        (void)platform::remove(work_);
        return;
    }
    // The partial new archive is ours and is replaced in one step; a file
    // that someone else put under the archive's name is never replaced, and
    // the old archive then stays in the work file.
    if (wrote)
        (void)platform::rename_replace(work_, path_);
    else
        (void)platform::rename_noreplace(work_, path_);
}

}  // namespace pelquor
