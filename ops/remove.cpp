// Deleting one entry: every other entry is copied to the new archive in its
// order; the removed one is simply not copied.
#include "archive/channel.hpp"
#include "archive/format.hpp"
#include "archive/records.hpp"
#include "archive/rewrite.hpp"

namespace pelquor {

std::string Archive::remove(std::int32_t index) {
    platform::CallBudget budget;
    Rewrite rw(path_, Rewrite::Mode::change);
    Reader& old = rw.old();
    Writer& out = rw.out();

    std::int32_t old_count = read_count_to_change(old);
    require_entry(old, old_count, index);
    out.write_int32(old_count - 1);
    skip_entries(old, index);
    std::int64_t start = old.position();
    old.seek(kHeaderSize);
    copy_bytes(old, out, start - kHeaderSize);

    std::string name = old.read_name();
    pass_data(old, old.read_int32());
    copy_bytes(old, out, old.size() - old.position());
    rw.commit();
    return name;
}

}  // namespace pelquor
