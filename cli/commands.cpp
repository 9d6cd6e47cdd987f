#include "commands.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "pelquor.hpp"
#include "terminal.hpp"
#include "wildcard.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace pelquor::cli {

namespace {

namespace fs = std::filesystem;

bool ends_with_separator(const std::string& path) { return !path.empty() && path.back() == '/'; }

// The library joins entry names straight onto a directory prefix; a person
// names a directory with or without its trailing '/'.
std::string as_prefix(const std::string& dir) {
    if (dir.empty() || ends_with_separator(dir)) return dir;
    return dir + "/";
}

// The name a file is stored under: the part after the last separator.
std::string stored_name(const std::string& file) { return file_part(file).substr(0, kMaxName); }

void say(const std::string& line) { std::printf("%s\n", line.c_str()); }

// An existing directory is needed by pack and extract; the library would
// pack nothing from a missing one and fail only at the first entry of an
// extract. hint says what the person most likely meant.
bool require_directory(const std::string& dir, const char* what, const std::string& hint) {
    std::error_code ec;
    std::string path = dir.empty() ? "." : dir;
    if (fs::is_directory(path, ec)) return true;
    complain(path + ": " + what + ": " + (fs::exists(path, ec) ? "not a directory" : "no such directory") + " (" +
             hint + ")");
    return false;
}

// Checks an index against the entry count before a command uses it, so
// that an index beyond the entries is reported as such and not as a walk
// that ran off the end of the file. limit_extra is 1 where the count itself
// is a valid index (inserting at the end).
bool require_index(const Archive& a, std::int32_t index, std::int32_t limit_extra, Progress* line = nullptr) {
    std::int32_t count = a.count();
    std::int64_t limit = std::int64_t{count < 0 ? 0 : count} + limit_extra;
    if (index < limit) return true;
    if (line) line->clear();
    std::string holds = std::to_string(count < 0 ? 0 : count) + (count == 1 ? " entry" : " entries");
    if (limit_extra > 0)
        complain(a.path() + ": no position " + std::to_string(index) + ": the archive holds " + holds +
                 ", so the index can be 0 to " + std::to_string(limit - 1));
    else
        complain(a.path() + ": no entry " + std::to_string(index) + ": the archive holds " + holds);
    return false;
}

}  // namespace

int run_list(const Request& rq) {
    std::vector<Entry> list = Archive(rq.archive).entries();
    int index_width = static_cast<int>(std::to_string(list.empty() ? 0 : list.size() - 1).size());
    int size_width = 1;
    for (const Entry& e : list) size_width = std::max(size_width, static_cast<int>(std::to_string(e.size).size()));
    for (std::size_t i = 0; i < list.size(); ++i)
        std::printf("%*zu  %*d  %s\n", index_width, i, size_width, static_cast<int>(list[i].size),
                    printable(list[i].name).c_str());
    return kDone;
}

int run_count(const Request& rq) {
    std::printf("%d\n", static_cast<int>(Archive(rq.archive).count()));
    return kDone;
}

int run_find(const Request& rq) {
    std::optional<std::int32_t> at = Archive(rq.archive).find(rq.name);
    if (!at) {
        complain(rq.archive + ": no entry named " + printable(rq.name));
        return kFailed;
    }
    std::printf("%d\n", static_cast<int>(*at));
    return kDone;
}

int run_add(const Request& rq) {
    Archive a(rq.archive);
    // Files are added in order: after `done` of them, the next is at hand;
    // after the last, the archive is being written.
    Progress progress("adding", rq.files.size());
    if (!rq.files.empty()) progress.update(1, rq.files[0]);
    auto sizes = a.add_all(rq.files, [&](std::size_t done) {
        if (done < rq.files.size()) progress.update(done + 1, rq.files[done]);
    });
    progress.clear();
    if (!sizes) {
        // Nothing was changed; name the file that is not there.
        std::error_code ec;
        for (const std::string& f : rq.files)
            if (!fs::exists(f, ec)) {
                complain(f + ": cannot add: no such file");
                return kFailed;
            }
        complain(rq.archive + ": cannot add: one of the files does not exist");
        return kFailed;
    }
    if (rq.verbose)
        for (std::size_t i = 0; i < rq.files.size(); ++i)
            say(printable(stored_name(rq.files[i])) + "  " + std::to_string((*sizes)[i]));
    return kDone;
}

int run_insert(const Request& rq) {
    Archive a(rq.archive);
    std::error_code ec;
    Progress progress("adding", 1);
    progress.update(1, rq.file);
    if (fs::exists(rq.archive, ec) && !require_index(a, rq.index, 1, &progress)) return kFailed;
    if (!fs::exists(rq.archive, ec) && rq.index != 0) {
        progress.clear();
        complain(rq.archive + ": no position " + std::to_string(rq.index) +
                 ": the archive does not exist yet, so the index can only be 0");
        return kFailed;
    }
    std::optional<std::int32_t> size = a.insert(rq.file, rq.index);
    progress.clear();
    if (!size) {
        complain(rq.file + ": cannot add: no such file");
        return kFailed;
    }
    if (rq.verbose) say(printable(stored_name(rq.file)) + "  " + std::to_string(*size));
    return kDone;
}

int run_remove(const Request& rq) {
    Archive a(rq.archive);
    // The look at the count may already wait for another program's change.
    Progress progress("removing", 0);
    if (!require_index(a, rq.index, 0, &progress)) return kFailed;
    std::string name = a.remove(rq.index);
    progress.clear();
    if (rq.verbose) say(printable(name));
    return kDone;
}

int run_fetch(const Request& rq) {
    Archive a(rq.archive);
    if (!require_index(a, rq.index, 0)) return kFailed;
    // A target that is an existing directory means "into it", as with cp.
    std::string target = rq.target;
    std::error_code ec;
    if (!target.empty() && !ends_with_separator(target) && fs::is_directory(target, ec)) target += '/';
    std::string name = a.fetch(target, rq.index);
    if (rq.verbose) say(printable(target.empty() || ends_with_separator(target) ? target + name : target));
    return kDone;
}

int run_extract(const Request& rq) {
    if (!require_directory(rq.directory, "cannot extract into",
                           "the folder comes first: pelquor extract ARCHIVE DIR [PATTERN...]"))
        return kFailed;
    Archive a(rq.archive);
    const std::vector<std::string>& patterns = rq.names;
    // With patterns, how many entries are written is known only at the end.
    std::int32_t count = patterns.empty() ? a.count() : 0;
    Progress progress("extracting", count > 0 ? static_cast<std::size_t>(count) : 0);
    std::size_t done = 0;
    auto written = [&](const std::string& path) {
        progress.update(++done, path);
        if (rq.verbose) {
            progress.clear();
            say(printable(path));
        }
    };
    std::vector<bool> matched(patterns.size(), false);
    // What the mount shows, extract writes: of equal names the first entry,
    // as a search by name finds it, and every name that can be a file's
    // name here. Each entry left out is named once, and the others go on.
    std::unordered_map<std::string, std::int32_t> first_of;
    std::int32_t index = -1;
    bool refused = false;
    auto wanted = [&](const std::string& name) {
        ++index;
        bool any = patterns.empty();
        for (std::size_t i = 0; i < patterns.size(); ++i)
            if (wildcard_match(patterns[i], name)) matched[i] = any = true;
        if (!any) return false;
        std::string why;
        auto same = first_of.find(name);
        if (!is_file_name(name)) {
            why = "its name cannot be a file's name";
            refused = true;
        } else if (same != first_of.end()) {
            why = "entry " + std::to_string(same->second) + " has the same name";
        } else {
            first_of.emplace(name, index);
            return true;
        }
        progress.clear();
        complain(rq.archive + ": entry " + std::to_string(index) + " (" + printable(name) + ") is left out: " + why);
        return false;
    };
    a.extract(as_prefix(rq.directory), written, wanted);
    progress.clear();
    // As with tar, a pattern that matches no entry is an error, reported
    // after the entries the others matched are written.
    int status = refused ? kFailed : kDone;
    for (std::size_t i = 0; i < patterns.size(); ++i)
        if (!matched[i]) {
            complain(rq.archive + ": no entry matches " + printable(patterns[i]));
            status = kFailed;
        }
    return status;
}

int run_cat(const Request& rq) {
#ifdef _WIN32
    // The bytes as stored: no line ends turned into CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    Archive a(rq.archive);
    // A name or index that names no entry is reported, and the others are
    // still written.
    if (rq.by_index)
        for (const std::string& text : rq.names)
            if (!decimal_index(text)) {
                complain("an index is a whole number from 0 up, not " + text + " (see 'pelquor cat --help')");
                return kUsage;
            }
    int status = kDone;
    // Each entry is found and read in one walk, so that a change by another
    // program in between can never make it another entry.
    for (const std::string& wanted : rq.names) {
        if (rq.by_index) {
            try {
                a.read(*decimal_index(wanted), write_out);
            } catch (const Error& e) {
                if (e.kind() != ErrorKind::no_entry) throw;
                complain(e.path() + ": " + e.reason());
                status = kFailed;
            }
        } else if (!a.read_named(wanted, write_out)) {
            complain(rq.archive + ": no entry named " + printable(wanted));
            status = kFailed;
        }
    }
    return status;
}

int run_pack(const Request& rq) {
    if (!require_directory(rq.directory, "cannot pack",
                           "pack takes a folder; 'pelquor add ARCHIVE FILE...' stores single files"))
        return kFailed;
    Archive a(rq.archive);
    Progress progress("packing", 0);
    std::size_t done = 0;
    std::vector<std::string> added;
    bool left_out = false;
    a.pack(
        as_prefix(rq.directory),
        [&](const std::string& name) {
            progress.update(++done, name);
            if (rq.verbose) added.push_back(name);
        },
        [&](const std::string& item, const std::string& why) {
            progress.clear();
            complain(as_prefix(rq.directory) + printable(item) + ": left out: " + why);
            left_out = true;
        });
    progress.clear();
    // Names are printed once the archive holds them: a pack that fails
    // adds nothing.
    for (const std::string& name : added) say(printable(name));
    return left_out ? kFailed : kDone;
}

std::optional<std::int32_t> decimal_index(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

bool is_decimal_integer(const std::string& text) {
    std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    return start < text.size() && text.find_first_not_of("0123456789", start) == std::string::npos;
}

std::int32_t low_32_bits(const std::string& decimal) {
    // The number modulo 2^32, digit by digit: unsigned arithmetic wraps
    // exactly there. A negative number is the two's complement of that.
    bool negative = !decimal.empty() && decimal[0] == '-';
    std::uint32_t low = 0;
    for (char c : decimal)
        if (c >= '0' && c <= '9') low = low * 10u + static_cast<std::uint32_t>(c - '0');
    if (negative) low = 0u - low;
    return static_cast<std::int32_t>(low);
}

int run_encrypt(const Request& rq) {
    Progress progress("encrypting", 0);
    Archive(rq.archive).encrypt(low_32_bits(rq.key));
    return kDone;
}

int run_decrypt(const Request& rq) {
    Progress progress("decrypting", 0);
    Archive(rq.archive).decrypt(low_32_bits(rq.key));
    return kDone;
}

int run_check(const Request& rq) {
    CheckReport rep = Archive(rq.archive).check();
    if (rep.sound) {
        say(rq.archive + ": sound: " + std::to_string(rep.count) + (rep.count == 1 ? " entry, " : " entries, ") +
            std::to_string(rep.file_size) + " bytes");
    } else {
        std::string where;
        if (rep.entry < 0)
            where = "in the header, offset " + std::to_string(rep.offset);
        else if (rep.entry >= rep.count)
            where = "after the last entry, offset " + std::to_string(rep.offset);
        else
            where = "entry " + std::to_string(rep.entry) + ", offset " + std::to_string(rep.offset);
        say(rq.archive + ": damaged: " + where + ": " + rep.fault);
    }
    // A work file blocks every change until it is dealt with.
    bool work = advise_work_file(rq.archive);
    return rep.sound && !work ? kDone : kFailed;
}

}  // namespace pelquor::cli
