#include "archive/channel.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "archive/format.hpp"

namespace pelquor {

namespace {

// The reader's buffer. A walk that jumps over a large entry's data asks the
// system only for what an entry header can take at the landing point; reads
// that go on where the last one ended, or after a short hop, double the
// window, so a walk over small entries and sequential work stream in large
// blocks while a walk over large entries never reads the data it skips.
constexpr std::size_t kReadBuffer = 256 * 1024;
// The first read of a file, and the least a stream asks for.
constexpr std::size_t kMinWindow = 4 * 1024;
// A read after a jump: the largest entry header (1 + 255 + 4 bytes) fits.
constexpr std::size_t kLandingWindow = 512;
// A hop past the buffer's end of at most this much passes over entries
// small enough that reading on in large windows costs less than a system
// call per entry; a longer hop is a jump.
constexpr std::int64_t kShortHop = 8 * 1024;
constexpr std::size_t kWriteBuffer = 256 * 1024;
// Runs at least this long are copied by the kernel, file to file.
constexpr std::int64_t kKernelCopy = 64 * 1024;
constexpr std::size_t kKernelChunk = std::size_t{1} << 30;

}  // namespace

void fail(ErrorKind kind, const std::string& path, platform::Errc reason) {
    throw Error(kind, path, platform::describe(reason));
}

void fail(ErrorKind kind, const std::string& path, std::string reason) {
    throw Error(kind, path, std::move(reason));
}

namespace {

thread_local bool t_export_rules = false;

}  // namespace

ExportRules::ExportRules() : outer_(t_export_rules) { t_export_rules = true; }

ExportRules::~ExportRules() { t_export_rules = outer_; }

bool export_rules() { return t_export_rules; }

std::size_t longest_path() { return t_export_rules ? kMaxName : std::string::npos; }

void refuse_long_path(const std::string& path) {
    if (path.size() > longest_path()) fail(ErrorKind::open, path, platform::Errc::too_long);
}

// ---- FileHandle ----

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    if (this != &o) {
        discard();
        h_ = o.h_;
        owned_ = o.owned_;
        o.h_ = platform::kNoHandle;
    }
    return *this;
}

platform::Errc FileHandle::close() {
    if (!is_open()) return platform::Errc::ok;
    platform::Handle h = h_;
    h_ = platform::kNoHandle;
    return owned_ ? platform::close(h) : platform::Errc::ok;
}

void FileHandle::discard() { (void)close(); }

// ---- Reader ----

Reader Reader::open(const std::string& path, Purpose purpose) {
    platform::Errc e;
    std::optional<Reader> r = open_if_there(path, e, purpose);
    if (!r) fail(ErrorKind::open, path, e);
    return std::move(*r);
}

std::optional<Reader> Reader::open_if_there(const std::string& path, platform::Errc& why, Purpose purpose) {
    why = platform::Errc::ok;
    if (path.size() > longest_path()) {
        why = platform::Errc::too_long;
        return std::nullopt;
    }
    platform::Handle h;
    platform::OpenInfo info;
    why = purpose == Purpose::change || export_rules() ? platform::open_existing(path, h, info)
                                                       : platform::open_read(path, h, info);
    if (why != platform::Errc::ok) return std::nullopt;
    return over(FileHandle(h), path, info.size, info.id);
}

Reader Reader::borrowing(platform::Handle h, const std::string& path, std::int64_t size) {
    return over(FileHandle::borrowed(h), path, size, platform::FileId{});
}

Reader Reader::over(FileHandle file, const std::string& path, std::int64_t size, platform::FileId id) {
    Reader r;
    r.file_ = std::move(file);
    r.path_ = path;
    r.size_ = size;
    r.id_ = id;
    // A small file needs no more buffer than it has bytes (an empty one
    // gets one byte, so that a read finds the end of the file).
    r.capacity_ = static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, static_cast<std::int64_t>(kReadBuffer)));
    r.buf_.reset(new unsigned char[r.capacity_]);
    r.window_ = kMinWindow;
    return r;
}

std::size_t Reader::buffered() const {
    std::int64_t end = buf_start_ + static_cast<std::int64_t>(buf_len_);
    if (pos_ < buf_start_ || pos_ >= end) return 0;
    return static_cast<std::size_t>(end - pos_);
}

std::size_t Reader::fill(std::size_t need) {
    std::size_t have = buffered();
    if (have >= need) return have;

    std::int64_t end = buf_start_ + static_cast<std::int64_t>(buf_len_);
    if (have > 0) {
        // Keep the bytes already here and read on after them.
        std::memmove(buf_.get(), buf_.get() + (pos_ - buf_start_), have);
    }
    if (have > 0 || (buf_len_ > 0 && pos_ >= end && pos_ - end <= kShortHop)) {
        // Reading on, or hopping over small entries: stream.
        window_ = std::min(std::max(window_ * 2, kMinWindow), capacity_);
    } else if (buf_len_ > 0) {
        // A jump over large data: read the header that lies there, no more.
        window_ = kLandingWindow;
    }
    // The first read of the file keeps the window it was opened with.
    buf_start_ = pos_;
    buf_len_ = have;

    std::size_t want = std::min(std::max(need, window_), capacity_);
    while (buf_len_ < need) {
        std::size_t got;
        platform::Errc e = platform::read_at(file_.get(), buf_start_ + static_cast<std::int64_t>(buf_len_),
                                             buf_.get() + buf_len_, want - buf_len_, got);
        if (e != platform::Errc::ok) fail(ErrorKind::read, path_, e);
        if (got == 0) break;  // the end of the file
        buf_len_ += got;
    }
    return buf_len_;
}

void Reader::seek(std::int64_t pos) {
    if (pos < 0) fail(ErrorKind::truncated, path_, "a size leads before the start of the file");
    pos_ = pos;
}

void Reader::skip_bytes(std::int64_t n) { seek(pos_ + n); }

void Reader::read_exact(void* out, std::size_t n) {
    auto* dst = static_cast<unsigned char*>(out);
    if (n > kReadBuffer / 2) {
        // Too large to be worth buffering: take what is here, read the rest
        // straight into the caller's memory.
        while (n > 0) {
            std::size_t got = read_some(dst, n);
            if (got == 0) fail(ErrorKind::truncated, path_, "the file ends inside a record");
            dst += got;
            n -= got;
        }
        return;
    }
    if (fill(n) < n) fail(ErrorKind::truncated, path_, "the file ends inside a record");
    std::memcpy(dst, buf_.get() + (pos_ - buf_start_), n);
    pos_ += static_cast<std::int64_t>(n);
}

std::size_t Reader::read_some(void* out, std::size_t n) {
    if (n == 0) return 0;
    std::size_t have = buffered();
    if (have == 0 && n >= kReadBuffer / 2) {
        std::size_t got;
        platform::Errc e = platform::read_at(file_.get(), pos_, out, n, got);
        if (e != platform::Errc::ok) fail(ErrorKind::read, path_, e);
        pos_ += static_cast<std::int64_t>(got);
        return got;
    }
    if (have == 0) have = fill(1);
    std::size_t take = std::min(have, n);
    if (take > 0) std::memcpy(out, buf_.get() + (pos_ - buf_start_), take);
    pos_ += static_cast<std::int64_t>(take);
    return take;
}

std::uint8_t Reader::read_byte() {
    std::uint8_t b;
    read_exact(&b, 1);
    return b;
}

std::int32_t Reader::read_int32() {
    unsigned char b[4];
    read_exact(b, 4);
    return decode_int32(b);
}

std::string Reader::read_name() {
    std::size_t n = read_byte();
    std::string name(n, '\0');
    if (n > 0) read_exact(name.data(), n);
    return name;
}

void Reader::close() {
    platform::Errc e = file_.close();
    if (e != platform::Errc::ok) fail(ErrorKind::close, path_, e);
}

// ---- Writer ----

Writer::Writer(platform::Handle h, const std::string& path, const platform::OpenInfo& info)
    : file_(h), path_(path), id_(info.id) {}

Writer Writer::create(const std::string& path) {
    refuse_long_path(path);
    platform::Handle h;
    platform::OpenInfo info;
    platform::Errc e = platform::create(path, h, info);
    if (e != platform::Errc::ok) fail(ErrorKind::create, path, e);
    return Writer(h, path, info);
}

std::optional<Writer> Writer::create_new(const std::string& path) {
    platform::Handle h;
    platform::OpenInfo info;
    platform::Errc e = platform::create_new(path, h, info);
    if (e == platform::Errc::exists) return std::nullopt;
    if (e != platform::Errc::ok) fail(ErrorKind::create, path, e);
    return Writer(h, path, info);
}

void Writer::put(std::int64_t offset, const unsigned char* data, std::size_t n) {
    if (n > 0 && offset < static_cast<std::int64_t>(held_)) {
        // The held bytes are kept back: on disk they read as zeros.
        auto at = static_cast<std::size_t>(offset);
        std::size_t k = std::min(n, held_ - at);
        std::memcpy(held_bytes_ + at, data, k);
        held_put_ = std::max(held_put_, at + k);
        offset += static_cast<std::int64_t>(k);
        data += k;
        n -= k;
    }
    while (n > 0) {
        std::size_t done;
        platform::Errc e = platform::write_at(file_.get(), offset, data, n, done);
        if (e != platform::Errc::ok) fail(ErrorKind::write, path_, e);
        if (done == 0) fail(ErrorKind::write, path_, platform::Errc::no_space);
        offset += static_cast<std::int64_t>(done);
        data += done;
        n -= done;
    }
}

void Writer::write(const void* data, std::size_t n) {
    const auto* src = static_cast<const unsigned char*>(data);
    if (buf_len_ + n > kWriteBuffer) {
        flush();
        if (n >= kWriteBuffer) {
            put(pos_, src, n);
            pos_ += static_cast<std::int64_t>(n);
            return;
        }
    }
    if (buf_len_ + n > capacity_) {
        // The buffer grows with what is written, up to its full size, so a
        // small archive costs a small buffer.
        std::size_t grown = std::min(kWriteBuffer, std::max({buf_len_ + n, capacity_ * 2, kMinWindow}));
        std::unique_ptr<unsigned char[]> bigger(new unsigned char[grown]);
        if (buf_len_ > 0) std::memcpy(bigger.get(), buf_.get(), buf_len_);
        buf_ = std::move(bigger);
        capacity_ = grown;
    }
    std::memcpy(buf_.get() + buf_len_, src, n);
    buf_len_ += n;
    pos_ += static_cast<std::int64_t>(n);
}

void Writer::write_int32(std::int32_t v) {
    unsigned char b[4];
    encode_int32(v, b);
    write(b, 4);
}

void Writer::write_name(std::string_view name) {
    if (name.size() > kMaxName) name = name.substr(0, kMaxName);
    unsigned char record[1 + kMaxName];
    record[0] = static_cast<unsigned char>(name.size());
    std::memcpy(record + 1, name.data(), name.size());
    write(record, 1 + name.size());
}

void Writer::write_at(std::int64_t offset, const void* data, std::size_t n) {
    flush();
    put(offset, static_cast<const unsigned char*>(data), n);
}

void Writer::flush() {
    if (buf_len_ == 0) return;
    std::size_t n = buf_len_;
    buf_len_ = 0;
    put(pos_ - static_cast<std::int64_t>(n), buf_.get(), n);
}

void Writer::sync() {
    flush();
    platform::Errc e = platform::sync(file_.get());
    if (e != platform::Errc::ok) fail(ErrorKind::write, path_, e);
}

void Writer::hold_first(std::size_t n) { held_ = std::min(n, sizeof held_bytes_); }

void Writer::sync_held_last() {
    sync();
    std::size_t n = held_put_;
    held_ = 0;
    held_put_ = 0;
    if (n == 0) return;
    put(0, held_bytes_, n);
    platform::Errc e = platform::sync(file_.get());
    if (e != platform::Errc::ok) fail(ErrorKind::write, path_, e);
}

void Writer::close() {
    flush();
    platform::Errc e = file_.close();
    if (e != platform::Errc::ok) fail(ErrorKind::close, path_, e);
}

Reader Writer::reread() && {
    flush();
    return Reader::over(std::move(file_), path_, pos_, id_);
}

// ---- copy_bytes ----

void copy_bytes(Reader& from, Writer& to, std::int64_t n) {
    if (n <= 0) return;
    auto take_buffered = [&]() {
        std::size_t have = from.buffered();
        std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(have), n));
        if (take == 0) return;
        to.write(from.buf_.get() + (from.pos_ - from.buf_start_), take);
        from.pos_ += static_cast<std::int64_t>(take);
        n -= static_cast<std::int64_t>(take);
    };
    take_buffered();
    if (n >= kKernelCopy && to.pos_ >= static_cast<std::int64_t>(to.held_)) {
        to.flush();
        while (n > 0) {
            std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(kKernelChunk)));
            std::size_t copied;
            platform::Errc e = platform::copy_range(from.file_.get(), from.pos_, to.file_.get(), to.pos_, chunk, copied);
            if (e != platform::Errc::ok) fail(ErrorKind::write, to.path_, e);
            if (copied == 0) fail(ErrorKind::truncated, from.path_, "the file ends inside an entry's data");
            from.pos_ += static_cast<std::int64_t>(copied);
            to.pos_ += static_cast<std::int64_t>(copied);
            n -= static_cast<std::int64_t>(copied);
        }
        return;
    }
    while (n > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(kReadBuffer)));
        if (from.fill(want) == 0) fail(ErrorKind::truncated, from.path_, "the file ends inside an entry's data");
        take_buffered();
    }
}

}  // namespace pelquor
