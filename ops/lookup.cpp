// Questions about single entries; none of them writes a file.
#include "archive/channel.hpp"
#include "archive/format.hpp"
#include "archive/records.hpp"

namespace pelquor {

std::int32_t Archive::count() const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    std::int32_t n = r.read_int32();
    r.close();
    return n;
}

std::string Archive::name(std::int32_t index) const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    require_entry(r, r.read_int32(), index);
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
    r.skip_bytes(r.read_byte());
    std::int32_t s = r.read_int32();
    r.close();
    return s;
}

std::optional<std::int32_t> Archive::find(std::string_view name) const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    std::string wanted = cut_name(name);
    std::int32_t n = r.read_int32();
    for (std::int32_t k = 0; k < n; ++k) {
        if (r.read_name() == wanted) {
            r.close();
            return k;
        }
        pass_data(r, r.read_int32());
    }
    r.close();
    return std::nullopt;
}

std::vector<Entry> Archive::entries() const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    std::int32_t n = r.read_int32();
    std::vector<Entry> list;
    for (std::int32_t k = 0; k < n; ++k) {
        Entry e;
        e.offset = r.position();
        e.name = r.read_name();
        e.size = r.read_int32();
        list.push_back(std::move(e));
        if (k + 1 < n) pass_data(r, list.back().size);
    }
    r.close();
    return list;
}

}  // namespace pelquor
