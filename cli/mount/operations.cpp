// The FUSE requests. Several threads serve them at once; none of them ever
// waits for a walk of the archive or for another program.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "mount.hpp"

namespace pelquor::cli::mount {

namespace {

// What the kernel may keep (names, attributes, listings) is kept until the
// watcher takes it back, when the archive changes.
constexpr double kForever = 365.0 * 24 * 3600;

Folder& folder_of(fuse_req_t req) { return *static_cast<Folder*>(fuse_req_userdata(req)); }

struct stat folder_attributes(const Version& v) {
    struct stat st {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2;
    st.st_uid = v.owner;
    st.st_gid = v.group;
    st.st_atim = st.st_mtim = st.st_ctim = v.mtime;
    return st;
}

struct stat file_attributes(const Version& v, const Shown& f) {
    struct stat st {};
    st.st_ino = v.node_of(f);
    st.st_mode = S_IFREG | 0444;
    st.st_nlink = 1;
    st.st_size = f.size;
    st.st_blocks = (f.size + 511) / 512;
    st.st_uid = v.owner;
    st.st_gid = v.group;
    st.st_atim = st.st_mtim = st.st_ctim = v.mtime;
    return st;
}

// A file's entry for the kernel, to keep until taken back when keep is
// set (and then noted as given), for a moment otherwise.
fuse_entry_param entry_of(const Version& v, const Shown& f, bool keep) {
    fuse_entry_param e{};
    e.attr = file_attributes(v, f);
    e.ino = e.attr.st_ino;
    e.attr_timeout = e.entry_timeout = keep ? kForever : 0;
    if (keep) v.give(f);
    return e;
}

// An open file: the version it was opened in, which keeps its descriptor.
struct OpenFile {
    std::shared_ptr<const Version> version;
    const Shown* file;
};

OpenFile& open_file(const fuse_file_info* fi) { return *reinterpret_cast<OpenFile*>(fi->fh); }
using Listing = std::shared_ptr<const Version>;
const Listing& open_listing(const fuse_file_info* fi) { return *reinterpret_cast<Listing*>(fi->fh); }

// Every request is answered exactly once; one that fails for want of memory
// is answered with EIO.
template <class Work>
void answer(fuse_req_t req, Work&& work) {
    try {
        work();
    } catch (...) {
        fuse_reply_err(req, EIO);
    }
}

void on_init(void*, fuse_conn_info* conn) {
    // A node's bytes never change: the kernel need not ask before each read
    // whether the file changed.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    // Listings always come with every file's attributes, so that 'ls -l'
    // and the like ask nothing more.
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    answer(req, [&] {
        Look v = folder_of(req).look(true);
        auto at = v->by_name.find(name);
        if (parent != FUSE_ROOT_ID || at == v->by_name.end()) return (void)fuse_reply_err(req, ENOENT);
        fuse_entry_param e = entry_of(*v, v->files[at->second], true);
        fuse_reply_entry(req, &e);
    });
}

void on_getattr(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
    answer(req, [&] {
        if (node == FUSE_ROOT_ID) {
            Look v = folder_of(req).look(true);
            struct stat st = folder_attributes(*v);
            return (void)fuse_reply_attr(req, &st, kForever);
        }
        if (fi != nullptr) {
            const OpenFile& h = open_file(fi);
            struct stat st = file_attributes(*h.version, *h.file);
            return (void)fuse_reply_attr(req, &st, kForever);
        }
        Look v = folder_of(req).look(false);
        const Shown* f = v->file(node);
        // A file of an earlier version: the kernel looks its name up anew.
        if (f == nullptr) return (void)fuse_reply_err(req, ESTALE);
        struct stat st = file_attributes(*v, *f);
        fuse_reply_attr(req, &st, kForever);
    });
}

void on_opendir(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
    answer(req, [&] {
        if (node != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOTDIR);
        Folder& folder = folder_of(req);
        auto listing = std::make_unique<Listing>(folder.look(true).shared());
        // The kernel keeps the listing; an opening in a new version drops
        // what it kept, in case it was filled from an old one after the
        // watcher took it back.
        fi->cache_readdir = 1;
        fi->keep_cache = folder.listing_unchanged(**listing) ? 1 : 0;
        fi->fh = reinterpret_cast<std::uint64_t>(listing.get());
        if (fuse_reply_open(req, fi) == 0) listing.release();
    });
}

// Offsets 0 and 1 are "." and "..", then the files in archive order. With
// plus, each file comes with its attributes, for the kernel to keep when
// the listing is of the latest version.
void list(fuse_req_t req, std::size_t size, off_t offset, fuse_file_info* fi, bool plus) {
    answer(req, [&] {
        const Version& v = *open_listing(fi);
        Look latest = folder_of(req).look(false);
        const bool keep = &*latest == &v;
        std::vector<char> buf(size);
        std::size_t used = 0;
        for (auto k = static_cast<std::size_t>(offset); k < v.files.size() + 2; ++k) {
            const char* name = k == 0 ? "." : k == 1 ? ".." : v.files[k - 2].name.c_str();
            const auto next = static_cast<off_t>(k + 1);
            std::size_t need;
            if (k < 2) {
                fuse_entry_param e{};
                e.attr = folder_attributes(v);
                need = plus ? fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e, next)
                            : fuse_add_direntry(req, buf.data() + used, size - used, name, &e.attr, next);
            } else if (plus) {
                // The file is noted as given only once it fits.
                fuse_entry_param e = entry_of(v, v.files[k - 2], false);
                e.attr_timeout = e.entry_timeout = keep ? kForever : 0;
                need = fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e, next);
                if (keep && need <= size - used) v.give(v.files[k - 2]);
            } else {
                struct stat st = file_attributes(v, v.files[k - 2]);
                need = fuse_add_direntry(req, buf.data() + used, size - used, name, &st, next);
            }
            if (need > size - used) break;
            used += need;
        }
        fuse_reply_buf(req, buf.data(), used);
    });
}

void on_readdir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    list(req, size, offset, fi, false);
}

void on_readdirplus(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    list(req, size, offset, fi, true);
}

void on_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete &open_listing(fi);
    fuse_reply_err(req, 0);
}

void on_open(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
    answer(req, [&] {
        if ((fi->flags & O_ACCMODE) != O_RDONLY) return (void)fuse_reply_err(req, EROFS);
        Look v = folder_of(req).look(true);
        const Shown* f = v->file(node);
        // A file of an earlier version: the kernel looks its name up anew
        // and opens what it finds.
        if (f == nullptr) return (void)fuse_reply_err(req, ESTALE);
        auto handle = std::make_unique<OpenFile>(OpenFile{v.shared(), f});
        fi->keep_cache = 1;
        fi->noflush = 1;
        fi->fh = reinterpret_cast<std::uint64_t>(handle.get());
        if (fuse_reply_open(req, fi) == 0) handle.release();
    });
}

// A positioned read of the entry's bytes in the version the file was opened
// in, handed to the kernel without a copy through the tool (by splice where
// the kernel offers it). The bytes are copied, never taken out of the
// archive's cache. A version whose file was written into or cut short
// since it was walked gives EIO: its bytes may be another version's.
void on_read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    const OpenFile& h = open_file(fi);
    off_t left = offset < h.file->size ? h.file->size - offset : 0;
    if (left == 0 || size == 0) return (void)fuse_reply_buf(req, nullptr, 0);
    if (!h.version->intact()) return (void)fuse_reply_err(req, EIO);
    fuse_bufvec bytes{};
    bytes.count = 1;
    bytes.buf[0].size = std::min(size, static_cast<std::size_t>(left));
    bytes.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    bytes.buf[0].fd = h.version->fd;
    bytes.buf[0].pos = h.file->data + offset;
    fuse_reply_data(req, &bytes, static_cast<fuse_buf_copy_flags>(0));
}

void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete &open_file(fi);
    fuse_reply_err(req, 0);
}

}  // namespace

fuse_lowlevel_ops operations() {
    fuse_lowlevel_ops ops{};
    ops.init = on_init;
    ops.lookup = on_lookup;
    ops.getattr = on_getattr;
    ops.opendir = on_opendir;
    ops.readdir = on_readdir;
    ops.readdirplus = on_readdirplus;
    ops.releasedir = on_releasedir;
    ops.open = on_open;
    ops.read = on_read;
    ops.release = on_release;
    return ops;
}

}  // namespace pelquor::cli::mount
