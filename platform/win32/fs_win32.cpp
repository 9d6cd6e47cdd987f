// The file-system layer on Windows (kernel32).
//
// Exclusive opens are the system's own: every open asks for read and write
// access and shares nothing but deletion, so it fails while any other handle
// has the file open for reading or writing, and every later open for
// reading or writing fails while ours is held. The read-only attribute
// refuses write access to everyone, and a rename never replaces its target
// unless asked to. Renames are written through. Paths are used exactly as
// given; the system takes both '\' and '/' as separators.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/retry.hpp"

namespace pelquor::platform {

namespace {

// Reads and writes go to the system in pieces a DWORD can count.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
// copy_range moves at most this much per call, through memory.
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

Errc from_error(DWORD e) {
    switch (e) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_NOT_READY: return Errc::not_found;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return Errc::locked;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
        case ERROR_DIR_NOT_EMPTY: return Errc::exists;
        case ERROR_ACCESS_DENIED: return Errc::denied;
        case ERROR_WRITE_PROTECT: return Errc::read_only;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return Errc::no_space;
        case ERROR_FILENAME_EXCED_RANGE: return Errc::too_long;
        default: return Errc::io;
    }
}

Errc last_error() { return from_error(::GetLastError()); }

// The system answers "access denied" for a directory, for a file with the
// read-only attribute and for a file it will not let us write; the
// attributes tell which.
Errc refused(const std::string& path, DWORD e) {
    if (e != ERROR_ACCESS_DENIED) return from_error(e);
    DWORD attrs = ::GetFileAttributesA(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return Errc::denied;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Errc::is_directory;
    if (attrs & FILE_ATTRIBUTE_READONLY) return Errc::read_only;
    return Errc::denied;
}

// Whether a failure means only that the file is in use elsewhere: another
// handle shares too little or holds a lock, or the system says "access
// denied" for a file that is neither read-only nor a directory (it is being
// deleted, or a scanner has it). Such a failure is worth another try.
bool in_use(const std::string& path, DWORD e) {
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) return true;
    if (e != ERROR_ACCESS_DENIED) return false;
    DWORD attrs = ::GetFileAttributesA(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
}

// Runs a call's tries; each try reports its result and the system's error
// (NO_ERROR when the failure came from a check of its own), judged against
// `path`, the file whose being in use would explain it.
template <class Try>
Errc patiently(Call call, const std::string& path, Try&& try_once) {
    return retry_while_in_use(call, [&] {
        DWORD error = NO_ERROR;
        Errc e = try_once(error);
        return Attempt{e, e != Errc::ok && error != NO_ERROR && in_use(path, error)};
    });
}

HANDLE handle_of(Handle h) { return reinterpret_cast<HANDLE>(h); }

FileId id_of(const BY_HANDLE_FILE_INFORMATION& fi) {
    return FileId{fi.dwVolumeSerialNumber,
                  (std::uint64_t{fi.nFileIndexHigh} << 32) | std::uint64_t{fi.nFileIndexLow}};
}

std::int64_t size_of(const BY_HANDLE_FILE_INFORMATION& fi) {
    return static_cast<std::int64_t>((std::uint64_t{fi.nFileSizeHigh} << 32) | std::uint64_t{fi.nFileSizeLow});
}

// Checks that a freshly opened handle is a writable file on disk (not a
// device such as NUL or a pipe) and fills in what the caller learns about it.
// Closes the handle on any failure. Windows itself refuses write access to a
// read-only file; where a privileged caller gets it anyway (Wine running as
// root does), the attribute still decides.
Errc check_opened(HANDLE h, OpenInfo& info, bool for_writing = true) {
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return Errc::is_directory;
    }
    BY_HANDLE_FILE_INFORMATION fi;
    if (!::GetFileInformationByHandle(h, &fi)) {
        Errc e = last_error();
        ::CloseHandle(h);
        return e;
    }
    if (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::CloseHandle(h);
        return Errc::is_directory;
    }
    if (for_writing && (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
        ::CloseHandle(h);
        return Errc::read_only;
    }
    info.size = size_of(fi);
    info.id = id_of(fi);
    return Errc::ok;
}

// Shares nothing but deletion: no other handle may read or write the file
// while it is held, but its holder may rename or delete it by name (a
// rewrite moves the archive it holds to the work file, and deletes the work
// file before it lets go of it).
HANDLE open_exclusive(const std::string& path, DWORD disposition, DWORD attributes,
                      DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return ::CreateFileA(path.c_str(), access, FILE_SHARE_DELETE, nullptr, disposition, attributes, nullptr);
}

// Moves the file pointer to an absolute offset.
bool seek(HANDLE h, std::int64_t offset) {
    LONG high = static_cast<LONG>(offset >> 32);
    DWORD low = ::SetFilePointer(h, static_cast<LONG>(static_cast<std::uint32_t>(offset)), &high, FILE_BEGIN);
    return !(low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR);
}

bool ends_in_separator(const std::string& path) { return path.back() == '\\' || path.back() == '/'; }

struct ListState {
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA first;  // the item FindFirstFileA found, not yet handed out
    bool have_first = false;
};

// FindFirstFileA reports these when nothing matches or the directory part
// leads nowhere: the listing is then empty, and nothing exists.
bool nothing_there(DWORD e) {
    switch (e) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_NO_MORE_FILES:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
        case ERROR_INVALID_DRIVE:
        case ERROR_NOT_READY:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_FILENAME_EXCED_RANGE: return true;
        default: return false;
    }
}

bool is_dot_or_dotdot(const char* n) { return std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0; }

// One try of each call that may meet a file in use, with the system's error
// for a failure; the exported functions below wrap them in the tries.

// Opened only for reading, the file still shares nothing but deletion, so
// no writer gets it while it is read.
Errc open_existing_once(const std::string& path, Handle& out, OpenInfo& info, DWORD& error, bool for_writing) {
    if (path.empty()) return Errc::not_found;
    HANDLE h = open_exclusive(path, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              for_writing ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ);
    if (h == INVALID_HANDLE_VALUE) return refused(path, error = ::GetLastError());
    Errc e = check_opened(h, info, for_writing);
    if (e != Errc::ok) return e;
    out = reinterpret_cast<Handle>(h);
    return Errc::ok;
}

Errc create_once(const std::string& path, Handle& out, OpenInfo& info, DWORD& error) {
    if (path.empty()) return Errc::not_found;
    // CREATE_ALWAYS empties an existing file only once the open has
    // succeeded, and with no sharing it cannot succeed while the file is open
    // elsewhere: such a file keeps its contents. A hidden or system file is
    // emptied only when the open names the same attributes, so they are
    // carried over.
    // A read-only file is refused before the open could empty it.
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    DWORD old = ::GetFileAttributesA(path.c_str());
    if (old != INVALID_FILE_ATTRIBUTES && !(old & FILE_ATTRIBUTE_DIRECTORY)) {
        if (old & FILE_ATTRIBUTE_READONLY) return Errc::read_only;
        attributes = old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    }
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    HANDLE h = open_exclusive(path, CREATE_ALWAYS, attributes);
    if (h == INVALID_HANDLE_VALUE) return refused(path, error = ::GetLastError());
    Errc e = check_opened(h, info);
    if (e != Errc::ok) return e;
    info.size = 0;
    out = reinterpret_cast<Handle>(h);
    return Errc::ok;
}

Errc create_new_once(const std::string& path, Handle& out, OpenInfo& info, DWORD& error) {
    if (path.empty()) return Errc::not_found;
    HANDLE h = open_exclusive(path, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) return refused(path, error = ::GetLastError());
    Errc e = check_opened(h, info);
    if (e != Errc::ok) {
        // The file is this call's own: nothing of it may stay.
        ::DeleteFileA(path.c_str());
        return e;
    }
    out = reinterpret_cast<Handle>(h);
    return Errc::ok;
}

}  // namespace

Errc read_at(Handle h, std::int64_t offset, void* buf, std::size_t n, std::size_t& got) {
    got = 0;
    Fault f = fault_for(Call::read);
    if (f == Fault::fail) return Errc::injected;
    if (f == Fault::short_io) n = shortened(n);
    if (n > kMaxTransfer) n = kMaxTransfer;
    if (!seek(handle_of(h), offset)) return last_error();
    DWORD r = 0;
    if (!::ReadFile(handle_of(h), buf, static_cast<DWORD>(n), &r, nullptr)) {
        // Reading at or past the end is no error: it reads nothing.
        if (::GetLastError() == ERROR_HANDLE_EOF) return Errc::ok;
        return last_error();
    }
    got = r;
    return Errc::ok;
}

Errc write_at(Handle h, std::int64_t offset, const void* buf, std::size_t n, std::size_t& put) {
    put = 0;
    Fault f = fault_for(Call::write);
    if (f == Fault::fail) return Errc::injected;
    if (f == Fault::short_io) n = shortened(n);
    if (n > kMaxTransfer) n = kMaxTransfer;
    if (!seek(handle_of(h), offset)) return last_error();
    DWORD w = 0;
    if (!::WriteFile(handle_of(h), buf, static_cast<DWORD>(n), &w, nullptr)) return last_error();
    put = w;
    return Errc::ok;
}

Errc copy_range(Handle from, std::int64_t from_offset, Handle to, std::int64_t to_offset,
                std::size_t n, std::size_t& copied) {
    copied = 0;
    Fault f = fault_for(Call::copy);
    if (f == Fault::fail) return Errc::injected;
    if (f == Fault::short_io) n = shortened(n);
    // The system has no file-to-file copy between open handles: one read and
    // one write through memory.
    std::vector<unsigned char> buf(n < kCopyBuffer ? n : kCopyBuffer);
    if (buf.empty()) return Errc::ok;
    if (!seek(handle_of(from), from_offset)) return last_error();
    DWORD r = 0;
    if (!::ReadFile(handle_of(from), buf.data(), static_cast<DWORD>(buf.size()), &r, nullptr)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return Errc::ok;
        return last_error();
    }
    if (!seek(handle_of(to), to_offset)) return last_error();
    DWORD done = 0;
    while (done < r) {
        DWORD w = 0;
        if (!::WriteFile(handle_of(to), buf.data() + done, r - done, &w, nullptr)) return last_error();
        if (w == 0) return Errc::no_space;
        done += w;
    }
    copied = r;
    return Errc::ok;
}

Errc sync(Handle h) {
    if (fault_for(Call::sync) == Fault::fail) return Errc::injected;
    if (!::FlushFileBuffers(handle_of(h))) return last_error();
    return Errc::ok;
}

Errc close(Handle h) {
    Fault f = fault_for(Call::close);
    // The handle is gone whatever CloseHandle answers.
    BOOL ok = ::CloseHandle(handle_of(h));
    if (f == Fault::fail) return Errc::injected;
    return ok ? Errc::ok : last_error();
}

namespace {

Errc rename_noreplace_once(const std::string& from, const std::string& to, DWORD& error) {
    // Write-through: the rename is on disk when the call returns.
    if (!::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return from_error(error = ::GetLastError());
    return Errc::ok;
}

Errc rename_replace_once(const std::string& from, const std::string& to, DWORD& error) {
    // The system refuses to replace a read-only file or one that anyone
    // holds open. A hidden or system file stays hidden or system under its
    // new contents, as when it is emptied and written again.
    DWORD old = ::GetFileAttributesA(to.c_str());
    if (!::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return refused(to, error = ::GetLastError());
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if (old != INVALID_FILE_ATTRIBUTES && (old & kept) && !(old & FILE_ATTRIBUTE_REPARSE_POINT)) {
        DWORD now = ::GetFileAttributesA(to.c_str());
        if (now != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesA(to.c_str(), (now & ~FILE_ATTRIBUTE_NORMAL) | (old & kept));
    }
    return Errc::ok;
}

Errc remove_once(const std::string& path, DWORD& error) {
    if (!::DeleteFileA(path.c_str())) return refused(path, error = ::GetLastError());
    return Errc::ok;
}

// Whether a name leads to the file open under h. Asking for no access
// meets nobody's sharing.
Errc names_held(Handle h, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION held, named;
    if (!::GetFileInformationByHandle(handle_of(h), &held)) return last_error();
    HANDLE q = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (q == INVALID_HANDLE_VALUE) return last_error();
    BOOL ok = ::GetFileInformationByHandle(q, &named);
    Errc e = ok ? Errc::ok : last_error();
    ::CloseHandle(q);
    if (e != Errc::ok) return e;
    // Wine reports a volume of 0 for a handle whose file has been renamed
    // since it was opened; the file index alone tells the file apart within
    // the volume that holds the name.
    if (held.dwVolumeSerialNumber == 0) held.dwVolumeSerialNumber = named.dwVolumeSerialNumber;
    return id_of(held) == id_of(named) ? Errc::ok : Errc::not_found;
}

}  // namespace

Errc open_existing(const std::string& path, Handle& out, OpenInfo& info) {
    out = kNoHandle;
    return patiently(Call::open_existing, path,
                     [&](DWORD& error) { return open_existing_once(path, out, info, error, true); });
}

Errc open_read(const std::string& path, Handle& out, OpenInfo& info) {
    out = kNoHandle;
    return patiently(Call::open_existing, path,
                     [&](DWORD& error) { return open_existing_once(path, out, info, error, false); });
}

Errc create(const std::string& path, Handle& out, OpenInfo& info) {
    out = kNoHandle;
    return patiently(Call::create, path, [&](DWORD& error) { return create_once(path, out, info, error); });
}

Errc create_new(const std::string& path, Handle& out, OpenInfo& info) {
    out = kNoHandle;
    return patiently(Call::create, path, [&](DWORD& error) { return create_new_once(path, out, info, error); });
}

// A sharing violation may come from the file moved or from the one it
// replaces; either is a file in use.
Errc rename_replace(const std::string& from, const std::string& to) {
    return patiently(Call::rename, from, [&](DWORD& error) { return rename_replace_once(from, to, error); });
}

Errc remove(const std::string& path) {
    return patiently(Call::remove, path, [&](DWORD& error) { return remove_once(path, error); });
}

// The holder's own handle shares deletion, so the rename and the deletion
// by name go through while it is held; another program's handle (a
// scanner's look) may still refuse them for a moment.
Errc rename_held(Handle h, const std::string& from, const std::string& to) {
    return patiently(Call::rename, from, [&](DWORD& error) {
        Errc e = names_held(h, from);
        return e == Errc::ok ? rename_noreplace_once(from, to, error) : e;
    });
}

Errc remove_held(Handle h, const std::string& path) {
    return patiently(Call::remove, path, [&](DWORD& error) {
        Errc e = names_held(h, path);
        return e == Errc::ok ? remove_once(path, error) : e;
    });
}

Errc replaceable(const std::string& path, FileId& present) {
    present = FileId{};
    if (fault_for(Call::identity) == Fault::fail) return Errc::injected;
    DWORD attrs = ::GetFileAttributesA(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD e = ::GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? Errc::ok : from_error(e);
    }
    // Asking for no access meets nobody's sharing: the identity is known
    // even of a file that is open elsewhere. A link is followed here.
    HANDLE q = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (q != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION fi;
        if (::GetFileInformationByHandle(q, &fi)) present = id_of(fi);
        ::CloseHandle(q);
    }
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Errc::ok;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Errc::is_directory;
    if (attrs & FILE_ATTRIBUTE_READONLY) return Errc::read_only;
    // An open with no sharing fails while anyone else holds the file, as
    // the rename onto it would; it is closed again at once.
    HANDLE h = open_exclusive(path, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) return refused(path, ::GetLastError());
    OpenInfo info;
    Errc e = check_opened(h, info);
    if (e != Errc::ok) return e;
    ::CloseHandle(h);
    return Errc::ok;
}

Errc resolve_link(const std::string& path, std::string& target) {
    target = path;
    if (fault_for(Call::identity) == Fault::fail) return Errc::injected;
    // Plain files here are reached by their own names.
    return Errc::ok;
}

// A share's server keeps the share modes of every client's opens, so a
// file held on another machine refuses opens here too.
bool locks_seen_by_all(const std::string&) { return true; }

Errc probe(const std::string& path) {
    Fault f = fault_for(Call::probe);
    if (f == Fault::fail) return Errc::injected;
    if (f == Fault::busy) return Errc::locked;
    if (path.empty()) return Errc::not_found;
    // The system refuses an open whose sharing does not allow what another
    // handle already does with the file. This look asks for read access and
    // shares nothing but deletion, so it fails beside every handle that can
    // read or write the file, whatever that handle shares: this layer's own
    // exclusive opens, and also a virus scanner's or an indexer's look, which
    // reads and shares reading only and still keeps the file from being
    // opened for writing, replaced or deleted. A holder that only reads the
    // attributes keeps nobody out and is not seen.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        return in_use(path, e) ? Errc::locked : refused(path, e);
    }
    ::CloseHandle(h);
    return Errc::ok;
}

namespace {
// Statically initialised: ready before the first call, with nothing to run
// at load time.
SRWLOCK g_calls = SRWLOCK_INIT;
}  // namespace

void lock_calls() { ::AcquireSRWLockExclusive(&g_calls); }

void unlock_calls() { ::ReleaseSRWLockExclusive(&g_calls); }

Errc pause(unsigned milliseconds) {
    if (fault_for(Call::pause) == Fault::fail) return Errc::injected;
    ::Sleep(milliseconds);
    return Errc::ok;
}

Errc sync_directory_of(const std::string& path) {
    if (fault_for(Call::sync_dir) == Fault::fail) return Errc::injected;
    // Renames already go to disk on their own (write-through). A creation or
    // deletion is flushed with the directory, which the system lets only a
    // handle with write access and backup semantics flush; where it refuses
    // one (an ordinary user, a network share), the directory is left to the
    // system's own lazy write and the call still succeeds.
    std::size_t cut = path.find_last_of("\\/:");
    std::string dir = cut == std::string::npos ? "." : path.substr(0, cut + 1);
    HANDLE h = ::CreateFileA(dir.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        if (e == ERROR_ACCESS_DENIED || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_PARAMETER) return Errc::ok;
        return from_error(e);
    }
    Errc result = Errc::ok;
    if (!::FlushFileBuffers(h)) {
        DWORD e = ::GetLastError();
        if (e != ERROR_ACCESS_DENIED && e != ERROR_NOT_SUPPORTED && e != ERROR_INVALID_FUNCTION &&
            e != ERROR_INVALID_PARAMETER)
            result = from_error(e);
    }
    ::CloseHandle(h);
    return result;
}

Errc exists(const std::string& path, bool& found) {
    found = false;
    if (fault_for(Call::exists) == Fault::fail) return Errc::injected;
    if (path.empty() || ends_in_separator(path)) return Errc::ok;
    // A directory search of the path, as the system matches it: a name or a
    // pattern, compared without regard to case.
    WIN32_FIND_DATAA data;
    HANDLE find = ::FindFirstFileA(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        if (nothing_there(e) || e == ERROR_ACCESS_DENIED) return Errc::ok;
        return from_error(e);
    }
    ::FindClose(find);
    found = true;
    return Errc::ok;
}

Errc identity_of(const std::string& path, OpenInfo& info) {
    info = OpenInfo{};
    if (fault_for(Call::identity) == Fault::fail) return Errc::injected;
    if (path.empty()) return Errc::not_found;
    // No read, write or delete access is asked for, so this open neither
    // meets nor disturbs anyone's sharing; it reaches directories too.
    HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    BY_HANDLE_FILE_INFORMATION fi;
    BOOL ok = ::GetFileInformationByHandle(h, &fi);
    Errc e = ok ? Errc::ok : last_error();
    bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
    ::CloseHandle(h);
    if (e != Errc::ok) return e;
    info.id = id_of(fi);
    info.size = size_of(fi);
    info.regular = disk && !(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    return Errc::ok;
}

Listing::~Listing() {
    auto* s = static_cast<ListState*>(state_);
    if (!s) return;
    if (s->find != INVALID_HANDLE_VALUE) ::FindClose(s->find);
    delete s;
}

Errc Listing::open(const std::string& pattern) {
    if (fault_for(Call::list_open) == Fault::fail) return Errc::injected;
    auto* s = new ListState;
    state_ = s;
    s->find = ::FindFirstFileA(pattern.c_str(), &s->first);
    if (s->find == INVALID_HANDLE_VALUE) {
        // A directory that is not there, or a pattern that matches nothing,
        // simply lists nothing.
        DWORD e = ::GetLastError();
        return nothing_there(e) ? Errc::ok : from_error(e);
    }
    s->have_first = true;
    return Errc::ok;
}

Errc Listing::next(std::string& name, bool& done) {
    done = true;
    auto* s = static_cast<ListState*>(state_);
    if (!s || s->find == INVALID_HANDLE_VALUE) return Errc::ok;
    if (fault_for(Call::list_next) == Fault::fail) return Errc::injected;
    for (;;) {
        WIN32_FIND_DATAA data;
        if (s->have_first) {
            data = s->first;
            s->have_first = false;
        } else if (!::FindNextFileA(s->find, &data)) {
            DWORD e = ::GetLastError();
            return e == ERROR_NO_MORE_FILES ? Errc::ok : from_error(e);
        }
        if (is_dot_or_dotdot(data.cFileName)) continue;
        name = data.cFileName;
        done = false;
        return Errc::ok;
    }
}

// A new file has no attribute that a change would need to carry over: a
// read-only archive refuses the change before anything is written.
Errc keep_permissions(Handle, Handle) { return Errc::ok; }

bool keeps_name(const std::string& name) { return name.empty() || (name.back() != '.' && name.back() != ' '); }

const char* separators() { return "\\/:"; }

}  // namespace pelquor::platform
