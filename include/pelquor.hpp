// Pelquor for C++ hosts: one archive object per archive path, failures as
// exceptions that say which file failed and why.
//
// An Archive keeps only its path: every call opens the archive, does its
// work and closes every file before it returns, exactly like the C exports,
// so several Archive objects (or threads, each with its own object on a
// different archive) never share state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelquor {

// Longest path or entry name, in bytes. Longer entry names are cut to this
// length; a longer path is refused, never cut, since the cut path would
// name another file.
inline constexpr std::size_t kMaxName = 255;

enum class ErrorKind {
    open,        // a file cannot be opened (missing, a directory, read-only, open elsewhere)
    create,      // a file cannot be created
    read,        // the system failed a read
    truncated,   // the archive ends (or begins) before a record it announces
    malformed,   // the archive holds a negative size that a walk would have to cross, or, for a
                 // change of its entries, its records do not end exactly at its last byte
    write,       // the system failed a write or a flush
    close,       // the system failed to close a file
    rename,      // the archive cannot be moved to its work file
    list,        // a directory cannot be listed
    too_large,   // a file or the new archive would reach 2 GiB, or its count pass 2147483647
    refused,     // the call would harm the archive or write outside its directory
    work_file,   // a work file from an earlier call is still there
    no_entry,    // the index is at or beyond the stored entry count
};

class Error : public std::runtime_error {
public:
    // reason: what the system said ("read-only"), or what is wrong.
    Error(ErrorKind kind, std::string path, std::string reason);

    ErrorKind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    ErrorKind kind_;
    std::string path_;
    std::string reason_;
};

struct Entry {
    std::string name;
    std::int32_t size = 0;     // data_size as stored
    std::int64_t offset = 0;   // where the entry's name_length byte is
};

// How an archive's index number is taken from a double: truncated toward
// zero, the low 32 bits read as a signed number; infinities, NaN and
// magnitudes of 2^63 or more give 0.
std::int32_t to_index(double value) noexcept;

// The characters after the last '\', '/' or ':'; empty when the path ends
// with one of them.
std::string file_part(std::string_view path);

// The file a changing call leaves behind only when it was cut short by a
// crash: the archive path with "1" appended.
std::string work_file_of(std::string_view archive_path);

// Whether a stored name can be the name of a file written out on this
// system: not empty, not "." or "..", no NUL byte and no separator ('/'; on
// Windows also '\\' and ':'), and kept by the system as it is (Windows drops
// trailing dots and spaces). Extraction through this interface writes
// entries only under such names: the others would lead out of the
// directory, or name no file or another file. (The C exports refuse '\\'
// and ':' on every system.)
bool is_file_name(std::string_view name);

// What a structural check of an archive found: either that it is sound, or
// the first fault a walk from the start meets.
struct CheckReport {
    bool sound = true;
    std::int64_t file_size = 0;  // bytes in the archive file
    std::int32_t count = 0;      // entry_count as stored
    // Where the first fault is: the entry being read (-1 when the fault is
    // in the 4-byte header, count when it comes after the last entry) and
    // the byte offset at which the walk found it.
    std::int32_t entry = -1;
    std::int64_t offset = 0;
    std::string fault;  // what is wrong; empty when sound
};

// What a work file left beside an archive calls for. A changing call's work
// file keeps the archive as it was before the change until the new archive
// is complete on disk, and is deleted then; one that is still there after
// the call was cut short may hold the only complete copy, and what to do
// with it depends on what the archive's own name holds now.
struct Leftover {
    enum State {
        none,     // no work file
        missing,  // the archive is gone: rename the work file back
        damaged,  // the new archive was being written: rename the work file back over it
        sound,    // the change finished: delete the work file, if the archive holds what is expected
        unknown,  // the archive cannot be checked
    };
    State state = none;
    std::string detail;   // the archive's fault, or why it cannot be checked
    std::string archive;  // the file judged: the archive path, or the file it leads to when it is a symbolic link
    std::string work;     // that file's work file
};

// Judges the work file beside the file an archive path leads to (a
// symbolic link is followed, as changing calls follow it). Whether the
// work file itself holds a sound archive is not judged here: check it
// before putting it back. Never throws for what it finds on disk.
Leftover judge_work_file(const std::string& archive_path);

// Whether another program holds the archive's work file open: its change
// is then under way, and the work file is no leftover; it must not be
// touched until that change has finished.
bool work_file_held(const std::string& archive_path);

// Every entry of an archive that the caller already has open (a file
// descriptor on POSIX, a HANDLE on Windows) and that was file_size bytes
// long when opened, in one walk from its start, as Archive::entries gives
// them. Nothing is locked or waited for, and the file stays open: the walk
// reads the very file the caller holds, as it is now, for a caller that
// must never wait for another program's change. path names the archive in
// errors.
std::vector<Entry> entries_of_open(std::intptr_t handle, std::int64_t file_size, const std::string& path);

class Archive {
public:
    Archive() = default;
    explicit Archive(std::string_view path) { set_path(path); }

    // Selects the archive, any path as given. No file is touched. Paths are
    // taken as long as the system allows (the C exports refuse those longer
    // than kMaxName).
    void set_path(std::string_view path);
    const std::string& path() const noexcept { return path_; }
    // The work file a changing call uses: work_file_of the file the path
    // leads to, which is the path itself unless it is a symbolic link.
    std::string work_file() const;

    // ---- reading ----

    // The stored entry count, negative values included. An index at or
    // beyond it names no entry: name, size, fetch and remove then fail with
    // ErrorKind::no_entry (an index below 0 names the first entry).
    std::int32_t count() const;
    std::string name(std::int32_t index) const;
    std::int32_t size(std::int32_t index) const;
    // Index of the first entry whose name equals name (cut to 255 bytes).
    std::optional<std::int32_t> find(std::string_view name) const;
    // Passes the bytes of the first entry whose name equals name to sink, in
    // the same walk that finds it, so that no change between a look-up and a
    // read can make it another entry's; returns the entry's index, or
    // nullopt when there is none.
    std::optional<std::int32_t> read_named(std::string_view name,
                                           const std::function<void(const char*, std::size_t)>& sink) const;
    // Every entry, in one walk from the start.
    std::vector<Entry> entries() const;
    // Walks every entry header of the archive and reports the first
    // structural fault: a count larger than the entries, a name or data
    // running past the end of the file, a negative data_size, bytes after
    // the last entry, a negative count. A fault is a result, not an error;
    // only an archive that cannot be opened or read throws. A scrambled
    // archive is in no known layout and normally reports a fault.
    CheckReport check() const;

    // ---- writing entries back to disk ----

    // Writes entry index to target (or to target + name when target is empty
    // or ends with '\', '/' or ':'); returns the entry's name.
    std::string fetch(std::string_view target, std::int32_t index) const;
    // Passes the bytes of entry index to sink, piece by piece and in order;
    // returns the entry's name.
    std::string read(std::int32_t index, const std::function<void(const char*, std::size_t)>& sink) const;
    // Writes every entry to directory + name, or only those whose stored
    // name wanted accepts when it is given; returns how many were written.
    // An entry whose name is no file name here (is_file_name) fails the
    // call when it is to be written: a caller that wants to go on past such
    // names leaves them out through wanted, as the tool does.
    // written, when given, is told each output path after its file is done.
    std::int32_t extract(std::string_view directory,
                         const std::function<void(const std::string&)>& written = {},
                         const std::function<bool(const std::string&)>& wanted = {}) const;

    // ---- changing the archive ----
    // Each call rewrites the archive through its work file; a call that
    // fails leaves the archive byte for byte as it was.

    // Appends the file; returns its size, or nullopt when it does not exist.
    std::optional<std::int32_t> add(std::string_view file);
    // Appends several files in one rewrite; nullopt when one of them does
    // not exist (and then nothing is changed). Returns each file's size.
    std::optional<std::vector<std::int32_t>> add_all(const std::vector<std::string>& files,
                                                     const std::function<void(std::size_t)>& progress = {});
    // Stores the file before entry index.
    std::optional<std::int32_t> insert(std::string_view file, std::int32_t index);
    // Removes entry index; returns its name.
    std::string remove(std::int32_t index);
    // Appends every item that prefix + "*" lists, each opened as prefix +
    // its name; returns how many were added. An item that is no regular file
    // (a directory, a link to one, a FIFO, a socket, a device) or that
    // cannot be opened fails the call, unless skipped is given: it is then
    // left out and told to skipped with the reason, and the others are
    // stored. The archive itself is never stored: packing its own
    // directory fails.
    std::int32_t pack(std::string_view prefix,
                      const std::function<void(const std::string&)>& added = {},
                      const std::function<void(const std::string& item, const std::string& why)>& skipped = {});
    // Scrambles or restores every byte of the archive with a key.
    void encrypt(std::int32_t key);
    void decrypt(std::int32_t key);

private:
    std::string path_;
};

}  // namespace pelquor
