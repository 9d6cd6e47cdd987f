// Walking entries. A walk reads headers only: an entry's data is passed over
// by moving the position, never by reading it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/channel.hpp"

namespace pelquor {

// Opens the archive for reading; an empty path names no archive. While
// another program's change has the archive under its work file, waits for
// it within the call's budget.
Reader open_archive(const std::string& path);

// The same for the archive file at path, whose work file is `work`, without
// failing: nothing, and why, when it cannot be opened (not_found: neither
// the archive nor a work file is there).
std::optional<Reader> open_archive_if_there(const std::string& path, const std::string& work,
                                           platform::Patience& patience, platform::Errc& why, Purpose purpose);

// Walks every entry header from the start of the file and reports the first
// structural fault, or that the entries end exactly where the file does.
// Reads headers only; leaves the reader somewhere in the file.
CheckReport walk_to_end(Reader& r);

// Waits, within the budget, while anything is there under path, held or
// not: not_found once it has gone, locked when it is still there when the
// budget is spent. On a share whose locks other machines do not see, a
// work file is another machine's change under way for as long as a change
// takes.
platform::Errc wait_while_there(const std::string& path, platform::Patience& patience);

// Passes over the data of the entry whose data_size was just read. A
// negative size would send the walk backwards, so that a crafted archive
// could keep a walk going for billions of steps: it is refused; so is a size
// that leads past the end of the file, where no entry can follow.
void pass_data(Reader& r, std::int32_t data_size);

// Reads the entry count of an archive that is about to gain or lose
// entries. A negative count is refused: an entry added behind it could never
// be reached, and there is no entry to remove.
std::int32_t read_count_to_change(Reader& r);

// The entry count of an archive that gains `added` entries. A count that
// would pass the largest the field holds is refused, as a size of 2 GiB is:
// stored, it would wrap negative and no entry could be reached.
std::int32_t count_after_adding(const std::string& path, std::int32_t count, std::int64_t added);

// Refuses an index that names no entry: one at or beyond the stored count
// (an index below 0 names the first entry, when there is one).
void require_entry(const Reader& r, std::int32_t count, std::int32_t index);

// From the first entry, passes over n entries (none when n <= 0), leaving
// the reader at the start of entry n.
void skip_entries(Reader& r, std::int32_t n);

// Writes an opened file as one entry at the writer's position and returns
// its size. A file of 2 GiB or more, or one that would take the archive to
// 2 GiB, is refused before anything of the entry is written.
std::int32_t store_entry(Writer& out, Reader& src, const std::string& name);

}  // namespace pelquor
