// The handle-based C interface: each call converts its arguments, runs the
// C++ archive held by the handle, and turns what it throws into a status
// and a message kept in the handle. Nothing thrown inside reaches the
// caller, and no state outside the handle is touched.
#define PELQUOR_BUILDING
#include "pelquor_c.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pelquor.hpp"
#include "platform/fs.hpp"

// The handle: the C++ archive plus what the last call left behind. pelquor_message,
// pelquor_error_path and pelquor_error_reason return pointers into message, path and reason, which
// stay valid until the next call through call() clears or replaces them.
struct pelquor_archive {
    pelquor::Archive archive;
    int status = PELQUOR_OK;
    std::string message, path, reason;
    std::string fault;  // the last check's fault, which its report points to
    // The last table's arrays.
    std::vector<int32_t> sizes;
    // End offset in names of each entry's name, with the names joined and no separators between
    // them. Name i runs from name_ends[i-1] (0 for the first) up to name_ends[i].
    std::vector<size_t> name_ends;
    std::string names;
};

namespace {

// A null C string becomes an empty view, so the C++ calls never receive a null pointer.
std::string_view text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// The strings are taken by value and moved in, so any allocation happens while the caller builds
// the arguments.
void set_failure(pelquor_archive* a, int status, std::string path, std::string reason, std::string message) {
    a->status = status;
    a->path = std::move(path);
    a->reason = std::move(reason);
    a->message = std::move(message);
}

// A folder as the C++ calls take it: a prefix to which names are appended.
std::string folder_prefix(const char* folder) {
    std::string f(text(folder));
    // "out" becomes "out/", "out/" stays as it is, and an empty folder stays empty, so names are
    // appended to nothing.
    if (!f.empty() && f.back() != '/') f += '/';
    return f;
}

// Runs one call on the handle: clears what the last call left, and turns a
// failure into its status and message.
template <typename F>
int call(pelquor_archive* a, F&& f) noexcept {
    // A null handle has nowhere to keep a message, so only the status reports it.
    if (!a) return PELQUOR_E_ARGUMENT;
    try {
        // The fields are reset first, so a call that succeeds leaves an empty message, path and
        // reason.
        a->status = PELQUOR_OK;
        a->message.clear();
        a->path.clear();
        a->reason.clear();
        // The body may return a failure status itself, after argument_missing or file_missing has
        // filled the fields.
        int status = f();
        return status;
    } catch (const pelquor::Error& e) {
        try {
            // Error kinds map onto consecutive statuses starting at PELQUOR_E_OPEN, so the kind
            // with value 0 becomes PELQUOR_E_OPEN. The order of ErrorKind must match the order of
            // the statuses.
            set_failure(a, static_cast<int>(e.kind()) + PELQUOR_E_OPEN, e.path(), e.reason(), e.what());
        } catch (...) {
            // Copying the strings ran out of memory before set_failure's body ran, so the message
            // stays as cleared and only the status changes.
            a->status = PELQUOR_E_MEMORY;
        }
    } catch (const std::bad_alloc&) {
        a->status = PELQUOR_E_MEMORY;
    } catch (const std::exception& e) {
        try {
            set_failure(a, PELQUOR_E_INTERNAL, a->archive.path(), e.what(),
                        a->archive.path() + ": failed: " + e.what());
        } catch (...) {
            a->status = PELQUOR_E_MEMORY;
        }
    } catch (...) {
        a->status = PELQUOR_E_INTERNAL;
    }
    return a->status;
}

// Returns the status so that a body can return it directly. For example: "<archive path>: bad
// argument: count is a null pointer".
int argument_missing(pelquor_archive* a, const char* what) {
    set_failure(a, PELQUOR_E_ARGUMENT, a->archive.path(), std::string(what) + " is a null pointer",
                a->archive.path() + ": bad argument: " + what + " is a null pointer");
    return a->status;
}

int file_missing(pelquor_archive* a, const std::string& file) {
    // add_all and insert report a missing file as an empty result rather than throwing, so the
    // failure is recorded here.
    set_failure(a, PELQUOR_E_MISSING, file, "no such file", file + ": cannot store: no such file");
    return a->status;
}

// The first of files that does not exist, to name in the message when the
// archive refused them for one missing; the first file when none is missing
// any more.
std::string first_missing(const std::vector<std::string>& files) {
    for (const std::string& f : files) {
        bool found = false;
        // A file whose existence cannot be checked is passed over rather than named.
        if (pelquor::platform::exists(f, found) == pelquor::platform::Errc::ok && !found) return f;
    }
    // An empty list gives an empty name.
    return files.empty() ? std::string() : files.front();
}

}  // namespace

extern "C" {

// The array is indexed by status and has 18 names, so 0 through 17 are known. A negative or larger
// status gives "unknown".
PELQUOR_C_API const char* pelquor_status_name(int status) {
    static const char* const names[] = {"ok",       "open",     "create",    "read",     "truncated", "malformed",
                                        "write",    "close",    "rename",    "list",     "too large", "refused",
                                        "work file", "no entry", "missing",  "argument", "memory",    "internal"};
    if (status < 0 || status >= static_cast<int>(sizeof names / sizeof names[0])) return "unknown";
    return names[status];
}

// Only records the path; the archive file is not read here. If either argument is null, or
// anything throws, *archive is left unchanged.
PELQUOR_C_API int pelquor_open(const char* path, pelquor_archive** archive) {
    if (!path || !archive) return PELQUOR_E_ARGUMENT;
    try {
        auto* a = new pelquor_archive;
        a->archive.set_path(path);
        *archive = a;
        return PELQUOR_OK;
    } catch (...) {
        return PELQUOR_E_MEMORY;
    }
}

// Deleting a null handle does nothing.
PELQUOR_C_API void pelquor_close(pelquor_archive* archive) { delete archive; }

PELQUOR_C_API const char* pelquor_message(const pelquor_archive* archive) {
    // A null handle gives a static empty string, never a null pointer.
    return archive ? archive->message.c_str() : "";
}

PELQUOR_C_API const char* pelquor_error_path(const pelquor_archive* archive) {
    return archive ? archive->path.c_str() : "";
}

PELQUOR_C_API const char* pelquor_error_reason(const pelquor_archive* archive) {
    return archive ? archive->reason.c_str() : "";
}

PELQUOR_C_API int pelquor_count(pelquor_archive* archive, int32_t* count) {
    return call(archive, [&]() -> int {
        // Null outputs are checked inside call() so that the message is kept in the handle.
        if (!count) return argument_missing(archive, "count");
        *count = archive->archive.count();
        return PELQUOR_OK;
    });
}

PELQUOR_C_API int pelquor_list(pelquor_archive* archive, pelquor_entry_fn entry, void* context) {
    return call(archive, [&]() -> int {
        if (!entry) return argument_missing(archive, "entry");
        std::vector<pelquor::Entry> all = archive->archive.entries();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (entry(context, static_cast<int32_t>(i), all[i].name.c_str(), all[i].name.size(), all[i].size)) break;
        return PELQUOR_OK;
    });
}

// The returned arrays belong to the handle and stay valid until the next pelquor_table call or
// pelquor_close. For entries "a" and "bc", names holds "abc", name_ends holds {1, 3} and count is
// 2.
PELQUOR_C_API int pelquor_table(pelquor_archive* archive, int32_t* count, const int32_t** sizes,
                                const size_t** name_ends, const char** names) {
    return call(archive, [&]() -> int {
        if (!count || !sizes || !name_ends || !names) return argument_missing(archive, "an output");
        // The entries are read before the old arrays are cleared, so a failed read leaves the
        // previous table intact.
        std::vector<pelquor::Entry> all = archive->archive.entries();
        archive->sizes.clear();
        archive->name_ends.clear();
        archive->names.clear();
        archive->sizes.reserve(all.size());
        archive->name_ends.reserve(all.size());
        for (const pelquor::Entry& e : all) {
            archive->sizes.push_back(e.size);
            archive->names += e.name;
            archive->name_ends.push_back(archive->names.size());
        }
        *count = static_cast<int32_t>(all.size());
        *sizes = archive->sizes.data();
        *name_ends = archive->name_ends.data();
        *names = archive->names.data();
        return PELQUOR_OK;
    });
}

PELQUOR_C_API int pelquor_find(pelquor_archive* archive, const char* name, int32_t* index) {
    return call(archive, [&]() -> int {
        if (!name) return argument_missing(archive, "name");
        if (!index) return argument_missing(archive, "index");
        std::optional<std::int32_t> k = archive->archive.find(name);
        // An absent name becomes a thrown no_entry error, so call() gives it the no-entry status
        // and a message naming the entry.
        if (!k) throw pelquor::Error(pelquor::ErrorKind::no_entry, archive->archive.path(),
                                     "no entry is named \"" + std::string(name) + "\"");
        *index = *k;
        return PELQUOR_OK;
    });
}

PELQUOR_C_API int pelquor_size(pelquor_archive* archive, int32_t index, int32_t* size) {
    return call(archive, [&]() -> int {
        if (!size) return argument_missing(archive, "size");
        *size = archive->archive.size(index);
        return PELQUOR_OK;
    });
}

PELQUOR_C_API int pelquor_read(pelquor_archive* archive, int32_t index, void* buffer, size_t capacity,
                               size_t* size) {
    return call(archive, [&]() -> int {
        // A null buffer is allowed with capacity 0, which asks only for the size.
        if (!buffer && capacity > 0) return argument_missing(archive, "buffer");
        if (!size) return argument_missing(archive, "size");
        auto* out = static_cast<char*>(buffer);
        std::size_t total = 0;
        archive->archive.read(index, [&](const char* piece, std::size_t n) {
            // Bytes beyond capacity are counted but not copied, so *size is the entry's full
            // length. With capacity 10 and pieces of 6 and 8 bytes, 6 and then 4 bytes are copied
            // and *size is 14.
            if (total < capacity) std::memcpy(out + total, piece, std::min(n, capacity - total));
            total += n;
        });
        *size = total;
        return PELQUOR_OK;
    });
}

PELQUOR_C_API int pelquor_fetch(pelquor_archive* archive, int32_t index, const char* target) {
    return call(archive, [&]() -> int {
        if (!target) return argument_missing(archive, "target");
        // fetch takes the target first and the index second.
        archive->archive.fetch(target, index);
        return PELQUOR_OK;
    });
}

PELQUOR_C_API int pelquor_extract(pelquor_archive* archive, const char* folder, pelquor_name_test wanted,
                                  pelquor_written_fn written, void* context, int32_t* count) {
    return call(archive, [&]() -> int {
        if (!folder) return argument_missing(archive, "folder");
        const std::string prefix = folder_prefix(folder);
        std::function<void(const std::string&)> on_written;
        if (written)
            on_written = [&](const std::string& path) {
                // Paths under the folder reach the callback relative to it: with prefix "out/",
                // "out/a.txt" is passed as "a.txt". An empty prefix matches every path and leaves
                // it whole.
                bool under = path.compare(0, prefix.size(), prefix) == 0;
                written(context, path.c_str() + (under ? prefix.size() : 0));
            };
        std::function<bool(const std::string&)> test;
        // With no wanted callback, extract receives an empty test.
        if (wanted) test = [&](const std::string& name) { return wanted(context, name.c_str(), name.size()) != 0; };
        std::int32_t n = archive->archive.extract(prefix, on_written, test);
        if (count) *count = n;
        return PELQUOR_OK;
    });
}

PELQUOR_C_API int pelquor_check(pelquor_archive* archive, pelquor_check_report* report) {
    return call(archive, [&]() -> int {
        if (!report) return argument_missing(archive, "report");
        pelquor::CheckReport r = archive->archive.check();
        // The fault is copied into the handle so that report->fault stays valid after r goes away,
        // until the next check on this handle.
        archive->fault = r.fault;
        report->sound = r.sound ? 1 : 0;
        report->file_size = r.file_size;
        report->count = r.count;
        report->entry = r.entry;
        report->offset = r.offset;
        report->fault = archive->fault.c_str();
        return PELQUOR_OK;
    });
}

PELQUOR_C_API int pelquor_add(pelquor_archive* archive, const char* const* files, size_t count, int32_t* sizes) {
    return call(archive, [&]() -> int {
        // A null files array is allowed only when count is 0.
        if (!files && count > 0) return argument_missing(archive, "files");
        std::vector<std::string> paths;
        paths.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // A null entry fails the whole call before anything is added.
            if (!files[i]) return argument_missing(archive, "a file");
            paths.emplace_back(files[i]);
        }
        auto stored = archive->archive.add_all(paths);
        // add_all gives nothing when a file is missing, so the paths are checked again to name the
        // missing one.
        if (!stored) return file_missing(archive, first_missing(paths));
        // When given, sizes must have room for count values.
        if (sizes) std::copy(stored->begin(), stored->end(), sizes);
        return PELQUOR_OK;
    });
}

PELQUOR_C_API int pelquor_insert(pelquor_archive* archive, int32_t index, const char* file, int32_t* size) {
    return call(archive, [&]() -> int {
        if (!file) return argument_missing(archive, "file");
        auto stored = archive->archive.insert(file, index);
        if (!stored) return file_missing(archive, file);
        if (size) *size = *stored;
        return PELQUOR_OK;
    });
}

PELQUOR_C_API int pelquor_remove(pelquor_archive* archive, int32_t index) {
    return call(archive, [&]() -> int {
        archive->archive.remove(index);
        return PELQUOR_OK;
    });
}

PELQUOR_C_API int pelquor_pack(pelquor_archive* archive, const char* folder, int32_t* count) {
    return call(archive, [&]() -> int {
        if (!folder) return argument_missing(archive, "folder");
        std::int32_t n = archive->archive.pack(folder_prefix(folder));
        if (count) *count = n;
        return PELQUOR_OK;
    });
}

PELQUOR_C_API int pelquor_encrypt(pelquor_archive* archive, int32_t key) {
    return call(archive, [&]() -> int {
        archive->archive.encrypt(key);
        return PELQUOR_OK;
    });
}

PELQUOR_C_API int pelquor_decrypt(pelquor_archive* archive, int32_t key) {
    return call(archive, [&]() -> int {
        archive->archive.decrypt(key);
        return PELQUOR_OK;
    });
}

}  // extern "C"
