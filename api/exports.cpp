// The 13 exports: a thin shell over one library-wide Archive. Each converts
// its arguments, calls the archive, and turns any failure into the agreed
// result. Nothing thrown inside ever reaches the host.
#define PELQUOR_BUILDING
#include "pelquor.h"

#include <cstring>
#include <new>

#include "archive/channel.hpp"
#include "pelquor.hpp"
#include "platform/fs.hpp"

namespace {

constexpr double kFailed = -3;

// The library-wide state: the selected archive and the buffer behind every
// string result.
struct Library {
    pelquor::Archive archive;
    char result[pelquor::kMaxName + 1] = {};
};

Library& library() {
    static Library lib;
    return lib;
}

std::string_view text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// Copies a name into the result buffer; a name holding a NUL ends there.
const char* give(const std::string& name) {
    char* buf = library().result;
    std::size_t n = std::strlen(name.c_str());
    if (n > pelquor::kMaxName) n = pelquor::kMaxName;
    std::memcpy(buf, name.c_str(), n);
    buf[n] = '\0';
    return buf;
}

// Holds the library-wide lock for one export's whole run: a host that calls
// from several threads at once gets its calls one after another, never one
// reading the archive path while another replaces it. The result buffer is
// still shared, as the exports' contract says: a string result is valid
// until the next string-returning call, whichever thread makes it. The run
// follows the exports' rules: every file opened for reading and writing, no
// path longer than 255 characters.
class OneAtATime {
public:
    OneAtATime() { pelquor::platform::lock_calls(); }
    ~OneAtATime() { pelquor::platform::unlock_calls(); }
    OneAtATime(const OneAtATime&) = delete;
    OneAtATime& operator=(const OneAtATime&) = delete;

private:
    pelquor::ExportRules rules_;
};

template <typename F>
double number_call(F&& f) noexcept {
    OneAtATime turn;
    try {
        return f();
    } catch (...) {
        return kFailed;
    }
}

template <typename F>
const char* string_call(F&& f) noexcept {
    OneAtATime turn;
    try {
        return give(f());
    } catch (...) {
        library().result[0] = '\0';
        return library().result;
    }
}

double size_or_missing(const std::optional<std::int32_t>& size) { return size ? *size : -1; }

}  // namespace

extern "C" {

PELQUOR_API double PELQUOR_CALL _add(const char* file) {
    return number_call([&] { return size_or_missing(library().archive.add(text(file))); });
}

PELQUOR_API double PELQUOR_CALL _compact(const char* directory) {
    return number_call([&] { return static_cast<double>(library().archive.pack(text(directory))); });
}

PELQUOR_API double PELQUOR_CALL _count(void) {
    OneAtATime turn;
    try {
        return library().archive.count();
    } catch (const pelquor::Error& e) {
        switch (e.kind()) {
            case pelquor::ErrorKind::open: return -2;
            case pelquor::ErrorKind::read:
            case pelquor::ErrorKind::truncated: return -1;
            default: return kFailed;
        }
    } catch (...) {
        return kFailed;
    }
}

PELQUOR_API double PELQUOR_CALL _decrypt(double key) {
    return number_call([&] {
        library().archive.decrypt(pelquor::to_index(key));
        return 1.0;
    });
}

PELQUOR_API double PELQUOR_CALL _encrypt(double key) {
    return number_call([&] {
        library().archive.encrypt(pelquor::to_index(key));
        return 1.0;
    });
}

PELQUOR_API double PELQUOR_CALL _extract(const char* directory) {
    return number_call([&] { return static_cast<double>(library().archive.extract(text(directory))); });
}

PELQUOR_API const char* PELQUOR_CALL _fetch(const char* target, double index) {
    return string_call([&] { return library().archive.fetch(text(target), pelquor::to_index(index)); });
}

PELQUOR_API double PELQUOR_CALL _insert(const char* file, double index) {
    return number_call([&] { return size_or_missing(library().archive.insert(text(file), pelquor::to_index(index))); });
}

PELQUOR_API const char* PELQUOR_CALL _name(double index) {
    return string_call([&] { return library().archive.name(pelquor::to_index(index)); });
}

PELQUOR_API double PELQUOR_CALL _numb(const char* name) {
    return number_call([&] {
        auto k = library().archive.find(text(name));
        return k ? static_cast<double>(*k) : -1.0;
    });
}

PELQUOR_API const char* PELQUOR_CALL _remove(double index) {
    return string_call([&] { return library().archive.remove(pelquor::to_index(index)); });
}

PELQUOR_API double PELQUOR_CALL _set(const char* archive) {
    return number_call([&] {
        library().archive.set_path(text(archive));
        return 1.0;
    });
}

PELQUOR_API double PELQUOR_CALL _size(double index) {
    return number_call([&] { return static_cast<double>(library().archive.size(pelquor::to_index(index))); });
}

}  // extern "C"
