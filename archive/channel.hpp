// The two kinds of file channel: a Reader that walks an existing file and a
// Writer that produces a new one. Both hold their file exclusively from open
// to close and buffer their I/O, so a walk or a copy never costs a system
// call per byte. Nothing is kept between calls: each open reads the file
// anew.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pelquor.hpp"
#include "platform/fs.hpp"

namespace pelquor {

[[noreturn]] void fail(ErrorKind kind, const std::string& path, platform::Errc reason);
[[noreturn]] void fail(ErrorKind kind, const std::string& path, std::string reason);

// Whose rules a call follows. The 13 exports open every file they read for
// reading and writing (a read-only archive counts as missing there) and
// take no path longer than kMaxName; the C++ interface and the tool open
// what they only read for reading only, so read-only media, read-only files
// and running programs can be read, and take paths as long as the system
// allows. A call made on a thread while an ExportRules lives there follows
// the exports' rules.
class ExportRules {
public:
    ExportRules();
    ExportRules(const ExportRules&) = delete;
    ExportRules& operator=(const ExportRules&) = delete;
    ~ExportRules();

private:
    bool outer_;
};

// Whether the call on this thread follows the exports' rules.
bool export_rules();

// The longest path the call on this thread may use.
std::size_t longest_path();

// Refuses a path longer than the call may use as one that cannot be opened.
// Such a path is never cut to fit: the cut path names another file.
void refuse_long_path(const std::string& path);

// What a file is opened for: only to be read (a file to store, an archive to
// read), or as the archive a change is about to rewrite.
enum class Purpose { read, change };

// Owns an open platform handle and closes it (unchecked) unless closed
// explicitly first.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(platform::Handle h) : h_(h) {}
    FileHandle(FileHandle&& o) noexcept : h_(o.h_), owned_(o.owned_) { o.h_ = platform::kNoHandle; }
    // A handle that someone else opened and closes: closing this one only
    // lets go of it.
    static FileHandle borrowed(platform::Handle h) {
        FileHandle f(h);
        f.owned_ = false;
        return f;
    }
    FileHandle& operator=(FileHandle&& o) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { discard(); }

    platform::Handle get() const { return h_; }
    bool is_open() const { return h_ != platform::kNoHandle; }
    // Closes and reports the system's answer.
    platform::Errc close();
    // Closes, ignoring the answer (for unwinding after a failure).
    void discard();

private:
    platform::Handle h_ = platform::kNoHandle;
    bool owned_ = true;
};

class Reader {
public:
    // Opens an existing file; ErrorKind::open when it cannot.
    static Reader open(const std::string& path, Purpose purpose = Purpose::read);
    // The same, but a file that cannot be opened is no error: nothing, and
    // why (a path too long to use says too_long).
    static std::optional<Reader> open_if_there(const std::string& path, platform::Errc& why,
                                               Purpose purpose = Purpose::read);
    // A reader over a file that the caller has open and keeps open, from its
    // start: it takes no lock and never closes the file.
    static Reader borrowing(platform::Handle h, const std::string& path, std::int64_t size);

    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&&) noexcept = default;

    const std::string& path() const { return path_; }
    // Size of the file when it was opened.
    std::int64_t size() const { return size_; }
    platform::FileId id() const { return id_; }
    std::int64_t position() const { return pos_; }
    // The open file, for the platform calls that act on a held file.
    platform::Handle handle() const { return file_.get(); }

    // Moves to an absolute position; before 0 fails as a read past the start.
    void seek(std::int64_t pos);
    // Moves by n, which may be negative; past the end is accepted and the
    // next read fails.
    void skip_bytes(std::int64_t n);

    std::uint8_t read_byte();
    std::int32_t read_int32();
    // A name_length byte and that many bytes.
    std::string read_name();
    // Exactly n bytes, or ErrorKind::truncated.
    void read_exact(void* out, std::size_t n);
    // Up to n bytes from the position; 0 only at the end of the file.
    std::size_t read_some(void* out, std::size_t n);

    void close();

    // Forgets every byte read so far, so that the next read asks the file
    // again: the handle may have come to read another version of it (a
    // share's rename, see platform::rename_held).
    void forget_read() { buf_len_ = 0; }

private:
    friend void copy_bytes(Reader&, class Writer&, std::int64_t);
    friend class Writer;

    Reader() = default;
    // A reader over a file already open, from its start.
    static Reader over(FileHandle file, const std::string& path, std::int64_t size, platform::FileId id);
    // Makes at least `need` bytes from pos_ available in the buffer, or as
    // many as the file still has. Returns how many are available.
    std::size_t fill(std::size_t need);
    std::size_t buffered() const;

    FileHandle file_;
    std::string path_;
    std::int64_t size_ = 0;
    platform::FileId id_;
    std::int64_t pos_ = 0;
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t capacity_ = 0;    // bytes buf_ holds
    std::int64_t buf_start_ = 0;  // file offset of buf_[0]
    std::size_t buf_len_ = 0;
    std::size_t window_ = 0;      // how much the next fill asks the system for
};

class Writer {
public:
    // Creates (or empties) a file; ErrorKind::create when it cannot.
    static Writer create(const std::string& path);
    // Creates a file that is not there yet; nothing when the name is taken.
    static std::optional<Writer> create_new(const std::string& path);

    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;

    const std::string& path() const { return path_; }
    platform::FileId id() const { return id_; }
    // Bytes written so far: the length of the file once flushed.
    std::int64_t position() const { return pos_; }
    // The open file (kNoHandle once closed), for the platform calls that act
    // on a held file.
    platform::Handle handle() const { return file_.get(); }
    bool is_open() const { return file_.is_open(); }

    void write(const void* data, std::size_t n);
    void write_byte(std::uint8_t b) { write(&b, 1); }
    void write_int32(std::int32_t v);
    // A name_length byte and the name, cut to 255 bytes, in one record.
    void write_name(std::string_view name);
    // Overwrites bytes already written, at offset (for a header fixed up
    // at the end).
    void write_at(std::int64_t offset, const void* data, std::size_t n);

    void flush();
    // Flushes and forces the data to stable storage.
    void sync();

    // Keeps the first n bytes (at most 4) of the file in memory and writes
    // nothing in their place, so that they read as zeros; call before the
    // first write. sync_held_last() writes them. An archive's header then
    // counts no entries until the rest of the file is on stable storage,
    // and a check reports any bytes behind it as damage.
    void hold_first(std::size_t n);
    // Forces everything but the held bytes to stable storage, then writes
    // the held bytes and forces them too.
    void sync_held_last();
    // Flushes and closes; any failure is reported.
    void close();
    // Flushes, and hands the file over to a reader from its start without
    // closing it: nobody else can open it in between.
    Reader reread() &&;

private:
    friend void copy_bytes(Reader&, Writer&, std::int64_t);

    Writer() = default;
    Writer(platform::Handle h, const std::string& path, const platform::OpenInfo& info);
    void put(std::int64_t offset, const unsigned char* data, std::size_t n);

    FileHandle file_;
    std::string path_;
    platform::FileId id_;
    std::int64_t pos_ = 0;           // logical end: flushed + buffered
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t capacity_ = 0;       // bytes buf_ holds
    std::size_t buf_len_ = 0;        // buffered bytes, ending at pos_
    std::size_t held_ = 0;           // the first held_ bytes go to disk last
    std::size_t held_put_ = 0;       // how many of them were written so far
    unsigned char held_bytes_[4] = {};
};

// Moves the next n bytes from the reader to the writer unchanged; nothing
// when n <= 0. Large runs go through the kernel's copy.
void copy_bytes(Reader& from, Writer& to, std::int64_t n);

}  // namespace pelquor
