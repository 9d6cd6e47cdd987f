#include "archive/rewrite.hpp"

#include "archive/format.hpp"
#include "archive/records.hpp"

namespace pelquor {

namespace {

// Returns once there is no work file. A work file that another program
// holds open is its rewrite under way: that is waited for, within the
// budget. One that nobody holds is a crash's leftover and may hold the
// archive's only complete copy: the call is refused at once. On a share
// whose locks other machines do not see, nobody seems to hold another
// machine's work file either: there a work file is waited for as long as
// the budget lasts, and only one that outlasts it is taken for a leftover.
void wait_for_work_file(const std::string& work, platform::Patience& patience) {
    platform::Errc e = platform::wait_while_held(work, patience);
    if (e == platform::Errc::not_found) return;
    if (e == platform::Errc::ok && !platform::locks_seen_by_all(work)) {
        e = wait_while_there(work, patience);
        if (e == platform::Errc::not_found) return;
        if (e == platform::Errc::locked)
            fail(ErrorKind::work_file, work,
                 "a work file has stayed longer than a change takes (on this share, another machine's change "
                 "shows no lock here) and may hold the archive's only complete copy");
    }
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
    if (path.size() >= longest_path())
        fail(ErrorKind::refused, path, "the path leaves no room for the work file's name");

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

// Each time a call starts over, another program's change has come and gone
// under it (the names moved between two of its steps); far fewer rounds
// than this ever happen.
constexpr int kRounds = 100;

}  // namespace

Rewrite::Rewrite(const std::string& archive_path, Mode mode)
    : path_(check_rewritable(archive_path)), work_(work_file_of(path_)) {
    try {
        take_old(mode);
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

void Rewrite::take_old(Mode mode) {
    platform::Patience patience;
    // A name that blocks the work file's creation or the rename onto it, but
    // leads nowhere when looked at (a dangling link), blocks every change;
    // once may be another call's work file that came and went.
    bool blocked_by_nothing = false;
    auto blocked = [&] {
        if (platform::probe(work_) != platform::Errc::not_found) return;
        if (blocked_by_nothing)
            fail(ErrorKind::work_file, work_, "a name that leads nowhere stands where the work file goes");
        blocked_by_nothing = true;
    };
    for (int round = 0;; ++round) {
        if (round == kRounds) fail(ErrorKind::rename, path_, "the archive kept changing while the call began");
        platform::Errc e;
        std::optional<Reader> old = open_archive_if_there(path_, work_, patience, e, Purpose::change);
        if (old) {
            // Held from here on, so nobody else moves or changes it now.
            if (mode != Mode::scramble) {
                CheckReport rep = walk_to_end(*old);
                if (!rep.sound && platform::probe(work_) == platform::Errc::locked) {
                    // Another program's change holds the work file, and what
                    // has the archive's name is the new archive it is just
                    // creating, not complete yet: let it go, and wait for that
                    // change as for any other.
                    old.reset();
                    wait_for_work_file(work_, patience);
                    continue;
                }
                if (!rep.sound && !platform::locks_seen_by_all(work_)) {
                    // On a share whose locks other machines do not see, it
                    // may be the same: neither their hold nor, for a while,
                    // their work file shows on this machine, and the size
                    // taken at the open may be an unfinished one. It is
                    // looked at again every 50 ms while the budget lasts;
                    // only an archive that stays unsound is called damaged.
                    old.reset();
                    if (patience.look(50)) continue;
                }
                if (!rep.sound) fail(ErrorKind::malformed, path_, "not an archive, or a damaged one: " + rep.fault);
                old->seek(0);
            }
            e = platform::rename_held(old->handle(), path_, work_);
            while (e == platform::Errc::exists) {
                // A call that found no archive has just made a work file
                // (it will find this archive and let it go), or a crash
                // left one.
                blocked();
                wait_for_work_file(work_, patience);
                e = platform::rename_held(old->handle(), path_, work_);
            }
            // The name led elsewhere by the time the file was held: another
            // program's change ended in between.
            if (e == platform::Errc::not_found) continue;
            if (e != platform::Errc::ok) fail(ErrorKind::rename, path_, e);
            if (!platform::locks_seen_by_all(work_)) {
                // Another machine's whole change may have come and gone
                // between the open and the move, which nothing here held
                // off: the work file then holds its new archive, which the
                // handle reads from now on, while the size was taken at the
                // open. A size that changed sends the archive back under
                // its name, and the call starts over on it.
                platform::OpenInfo now;
                if (platform::identity_of(work_, now) == platform::Errc::ok && now.size != old->size()) {
                    e = platform::rename_held(old->handle(), work_, path_);
                    if (e == platform::Errc::ok) continue;
                    old_ = std::move(old);
                    fail(ErrorKind::rename, work_, e);
                }
                // A version of the same size may have come in all the same
                // (an encryption keeps the size, and such a share keeps
                // times to the second): what was read before the move is
                // forgotten and the archive walked again, so that the call
                // builds only on the version the handle reads now.
                old->forget_read();
                if (mode != Mode::scramble) {
                    CheckReport rep = walk_to_end(*old);
                    if (!rep.sound) {
                        old_ = std::move(old);
                        fail(ErrorKind::malformed, path_, "not an archive, or a damaged one: " + rep.fault);
                    }
                    old->seek(0);
                }
            }
            old_ = std::move(old);
            // With the work file held, nobody else gives the archive's name
            // to a file: it is free (a file put there from outside the
            // library all the same is replaced).
            out_.emplace(Writer::create(path_));
            // Who may read and write the archive stays as it was, whatever
            // the umask; where that cannot be done, the new archive has the
            // bits any new file gets.
            (void)platform::keep_permissions(old_->handle(), out_->handle());
            return;
        }
        if (e != platform::Errc::not_found) fail(ErrorKind::open, path_, e);
        if (mode != Mode::add) fail(ErrorKind::open, path_, platform::Errc::not_found);

        // The old archive is an empty one, made as the work file: the name
        // that only one program at a time can hold.
        std::optional<Writer> empty = Writer::create_new(work_);
        if (!empty) {
            // A work file appeared meanwhile: judged on the next round.
            blocked();
            continue;
        }
        created_ = true;
        try {
            empty->write_int32(0);
            // Should a crash end the call after this, the work file is a
            // whole empty archive, which a check advises putting in place.
            empty->sync();
        } catch (...) {
            (void)platform::remove_held(empty->handle(), work_);
            throw;
        }
        old_.emplace(std::move(*empty).reread());
        // Only ever created new: an archive that another program made and
        // finished since the look above is never emptied. This call then
        // lets its work file go and starts over on that archive.
        out_ = Writer::create_new(path_);
        if (out_) return;
        roll_back();
        created_ = false;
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
    committed_ = true;
    // The work file's name goes while it is still held, so that nobody
    // finds a work file that nobody holds unless a crash left it. The
    // deletion rides out a short hold (a scanner looking at the file); a
    // work file that still cannot be deleted stays behind: the archive
    // itself is complete, and later changing calls refuse to run until it
    // is gone.
    (void)platform::remove_held(old_->handle(), work_);
    old_.reset();
    // Until the directory is flushed, a power loss could still bring back
    // the old names: the old archive in the work file and the new one gone.
    // The call has done its work either way, so a failure here is not
    // reported as one of the call.
    (void)platform::sync_directory_of(path_);
}

void Rewrite::roll_back() noexcept {
    // Putting the archive back does not fail for a budget the call has
    // spent waiting.
    platform::CallBudget budget(true);
    if (out_) {
        // The partial new archive is ours: its name goes first, while it is
        // held (or by name, when a failed close has already let it go).
        if (out_->is_open())
            (void)platform::remove_held(out_->handle(), path_);
        else
            (void)platform::remove(path_);
        out_.reset();
    }
    if (!old_) return;
    if (created_) {
        // Nothing was there before the call: leave nothing.
        (void)platform::remove_held(old_->handle(), work_);
    } else {
        // Nobody else gives the archive's name to a file while the work
        // file is held, so the name is free for the old archive. Should the
        // rename fail all the same, the old archive stays whole in the work
        // file, which then blocks changing calls until a person looks.
        (void)platform::rename_held(old_->handle(), work_, path_);
    }
    old_.reset();
}

}  // namespace pelquor
