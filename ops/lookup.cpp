// Questions about single entries; none of them writes a file.
#include <algorithm>

#include "archive/channel.hpp"
#include "archive/format.hpp"
#include "archive/records.hpp"

namespace pelquor {

namespace {

// The most bytes of an entry that a read holds at once.
constexpr std::int64_t kPiece = 256 * 1024;

// Every entry from the count on, in one walk.
std::vector<Entry> walk_entries(Reader& r) {
    std::int32_t n = r.read_int32();
    std::vector<Entry> list;
    for (std::int32_t k = 0; k < n; ++k) {
        Entry e;
        // The offset recorded is where the entry's name starts, not where its data starts.
        e.offset = r.position();
        e.name = r.read_name();
        e.size = r.read_int32();
        list.push_back(std::move(e));
        // Data is passed only for entries before the last one, so the walk ends right after the
        // last entry's size field.
        if (k + 1 < n) pass_data(r, list.back().size);
    }
    return list;
}

// Passes the next `size` bytes to sink, piece by piece.
void pass_bytes(Reader& r, std::int64_t size, const std::function<void(const char*, std::size_t)>& sink) {
    // The buffer holds min(size, kPiece) bytes, and none for a size of zero or less, in which case
    // the loop does not run. For a size of 614400 the buffer is 262144 bytes and the sink gets
    // 262144, 262144, then 90112.
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::int64_t>(size > 0 ? size : 0, kPiece)));
    while (size > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(size, kPiece));
        r.read_exact(piece.data(), n);
        sink(piece.data(), n);
        size -= static_cast<std::int64_t>(n);
    }
}

}  // namespace

std::int32_t Archive::count() const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    // The count is the first int32 in the file, so nothing past it is read.
    std::int32_t n = r.read_int32();
    r.close();
    return n;
}

std::string Archive::name(std::int32_t index) const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    require_entry(r, r.read_int32(), index);
    // The index is handed to require_entry together with the count, and only after that does
    // skip_entries pass over the first `index` entries to reach the wanted one.
    skip_entries(r, index);
    std::string n = r.read_name();
    r.close();
    return n;
}

std::int32_t Archive::size(std::int32_t index) const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    require_entry(r, r.read_int32(), index);
    skip_entries(r, index);
    // The name is not read here: its first byte gives its length, and that many bytes are skipped
    // to reach the size.
    r.skip_bytes(r.read_byte());
    std::int32_t s = r.read_int32();
    r.close();
    return s;
}

std::string Archive::read(std::int32_t index, const std::function<void(const char*, std::size_t)>& sink) const {
    // There is no CallBudget here, so any waiting draws on an enclosing call's budget, or on the
    // Patience's own budget when there is none.
    Reader r = open_archive(path_);
    require_entry(r, r.read_int32(), index);
    skip_entries(r, index);
    std::string name = r.read_name();
    pass_bytes(r, r.read_int32(), sink);
    r.close();
    return name;
}

std::optional<std::int32_t> Archive::find(std::string_view name) const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    std::string wanted = cut_name(name);
    std::int32_t n = r.read_int32();
    for (std::int32_t k = 0; k < n; ++k) {
        // The search compares against the result of cut_name, not the raw argument. The first
        // match wins, so with duplicate names the lowest index comes back.
        if (r.read_name() == wanted) {
            r.close();
            return k;
        }
        pass_data(r, r.read_int32());
    }
    r.close();
    return std::nullopt;
}

std::optional<std::int32_t> Archive::read_named(std::string_view name,
                                                const std::function<void(const char*, std::size_t)>& sink) const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    std::string wanted = cut_name(name);
    std::int32_t n = r.read_int32();
    for (std::int32_t k = 0; k < n; ++k) {
        bool found = r.read_name() == wanted;
        // The size is read before the match is acted on, because both branches need it to pass or
        // deliver the data.
        std::int32_t size = r.read_int32();
        if (found) {
            pass_bytes(r, size, sink);
            r.close();
            return k;
        }
        pass_data(r, size);
    }
    r.close();
    return std::nullopt;
}

std::vector<Entry> Archive::entries() const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    std::vector<Entry> list = walk_entries(r);
    r.close();
    return list;
}

std::vector<Entry> entries_of_open(std::intptr_t handle, std::int64_t file_size, const std::string& path) {
    // The reader works over a handle opened elsewhere, and no close is called on it here.
    Reader r = Reader::borrowing(handle, path, file_size);
    return walk_entries(r);
}

}  // namespace pelquor
