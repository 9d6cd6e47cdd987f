// The pieces of the archive object that every operation shares.
#include <cmath>

#include "archive/format.hpp"
#include "pelquor.hpp"
#include "platform/fs.hpp"

namespace pelquor {

namespace {

// Builds the message as "path: what: reason", e.g. kind open, path "a.arc", reason "x" gives
// "a.arc: cannot open: x". An empty path shows as "(no archive selected)". The extra 4 reserved
// bytes cover the two ": " separators.
std::string error_text(ErrorKind kind, const std::string& path, const std::string& reason) {
    const char* what = "";
    switch (kind) {
        case ErrorKind::open: what = "cannot open"; break;
        case ErrorKind::create: what = "cannot create"; break;
        case ErrorKind::read: what = "cannot read"; break;
        case ErrorKind::truncated: what = "damaged archive"; break;
        case ErrorKind::malformed: what = "damaged archive"; break;
        case ErrorKind::write: what = "cannot write"; break;
        case ErrorKind::close: what = "cannot close"; break;
        case ErrorKind::rename: what = "cannot move to the work file"; break;
        case ErrorKind::list: what = "cannot list"; break;
        case ErrorKind::too_large: what = "too large"; break;
        case ErrorKind::refused: what = "refused"; break;
        case ErrorKind::work_file: what = "work file left behind"; break;
        case ErrorKind::no_entry: what = "no such entry"; break;
    }
    // Put together in one piece: failures are ordinary results of the
    // exports, and a caller may meet many of them.
    const std::string_view where = path.empty() ? std::string_view("(no archive selected)") : std::string_view(path);
    const std::string_view what_text(what);
    std::string text;
    text.reserve(where.size() + what_text.size() + reason.size() + 4);
    text.append(where).append(": ").append(what_text).append(": ").append(reason);
    return text;
}

}  // namespace

// The base is initialized before the members, so error_text reads path and reason before they are
// moved into path_ and reason_.
Error::Error(ErrorKind kind, std::string path, std::string reason)
    : std::runtime_error(error_text(kind, path, reason)),
      kind_(kind),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

// A non-finite value, or one of magnitude 2^63 or more, gives 0. Any other value is truncated
// toward zero and keeps only its low 32 bits: 4294967297.9 gives 1, and -1.7 gives -1.
std::int32_t to_index(double value) noexcept {
    constexpr double k2to63 = 9223372036854775808.0;
    if (!std::isfinite(value) || std::fabs(value) >= k2to63) return 0;
    auto whole = static_cast<std::int64_t>(value);  // truncates toward zero
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
}

// Keeps what follows the last '\', '/' or ':'. "dir/a.arc" gives "a.arc", a path with none of them
// is returned whole, and a trailing separator gives an empty name.
std::string file_part(std::string_view path) {
    std::size_t cut = path.find_last_of("\\/:");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string work_file_of(std::string_view archive_path) { return std::string(archive_path) + "1"; }

void Archive::set_path(std::string_view path) { path_ = std::string(path); }

// Resolves a link first, so the work file sits beside the file the link leads to, as
// check_rewritable does. If resolving fails, the path is used as it stands.
std::string Archive::work_file() const {
    std::string file;
    if (platform::resolve_link(path_, file) != platform::Errc::ok) file = path_;
    return work_file_of(file);
}

}  // namespace pelquor
