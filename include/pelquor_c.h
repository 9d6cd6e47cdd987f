/* Pelquor for bindings: a handle per archive path, a status from every call
 * and a message that says which file failed and why.
 *
 * Where pelquor.h keeps one archive path for the whole library and flattens
 * every failure to -3, this interface keeps everything in the handle: a
 * pelquor_archive holds its archive path and what its last call left (its
 * status and message). Different handles share nothing and may be used
 * from different threads at once; one handle is used by one thread at a
 * time. Like the 13 exports, every call opens the archive, does its work
 * and closes every file before it returns, so a handle holds no file open
 * between calls, and a changing call that fails leaves the archive byte for
 * byte as it was.
 *
 * Texts are NUL-terminated 8-bit strings, passed to the system as they are.
 * An entry name may hold any byte but NUL, so names handed to callbacks
 * also come with their length. Strings that a call returns belong to the
 * handle and stay valid until the next call on it or its close.
 *
 * Every call but pelquor_close, pelquor_message, pelquor_error_path,
 * pelquor_error_reason and pelquor_status_name returns PELQUOR_OK (0) or
 * one of the failures below; an output argument is written only on
 * PELQUOR_OK, unless its call says otherwise.
 *
 * Shipped in libpelquor.so beside the 13 exports; not in PELQUOR.dll.
 */
#ifndef PELQUOR_C_H
#define PELQUOR_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(PELQUOR_BUILDING) && !defined(_WIN32)
#define PELQUOR_C_API __attribute__((visibility("default")))
#else
#define PELQUOR_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pelquor_archive pelquor_archive;

/* Results. 1 to 13 are the ways an archive call fails, as the C++
 * interface's ErrorKind names them; the rest belong to this interface. */
enum {
    PELQUOR_OK = 0,
    PELQUOR_E_OPEN = 1,       /* a file cannot be opened (missing, a directory, read-only, held elsewhere) */
    PELQUOR_E_CREATE = 2,     /* a file cannot be created */
    PELQUOR_E_READ = 3,       /* the system failed a read */
    PELQUOR_E_TRUNCATED = 4,  /* the archive ends (or begins) before a record it announces */
    PELQUOR_E_MALFORMED = 5,  /* the archive holds a negative size that a walk would cross */
    PELQUOR_E_WRITE = 6,      /* the system failed a write or a flush */
    PELQUOR_E_CLOSE = 7,      /* the system failed to close a file */
    PELQUOR_E_RENAME = 8,     /* the archive cannot be moved to its work file */
    PELQUOR_E_LIST = 9,       /* a folder cannot be listed */
    PELQUOR_E_TOO_LARGE = 10, /* a file or the new archive would reach 2 GiB */
    PELQUOR_E_REFUSED = 11,   /* the call would harm the archive or write outside its folder */
    PELQUOR_E_WORK_FILE = 12, /* a work file from an earlier call is still there */
    PELQUOR_E_NO_ENTRY = 13,  /* no entry has that index or name */
    PELQUOR_E_MISSING = 14,   /* a file to store does not exist */
    PELQUOR_E_ARGUMENT = 15,  /* a null pointer where one is not allowed */
    PELQUOR_E_MEMORY = 16,    /* memory ran out */
    PELQUOR_E_INTERNAL = 17   /* anything else; the message says what */
};

/* A short lowercase name of a status ("ok", "open", "no entry", ...);
 * "unknown" for a number that is none. */
PELQUOR_C_API const char* pelquor_status_name(int status);

/* ---- handles ---- */

/* Makes a handle for the archive at path, any path as given, into *archive.
 * No file is touched: an archive that is not there yet is made by the first
 * call that adds to it. */
PELQUOR_C_API int pelquor_open(const char* path, pelquor_archive** archive);
/* Frees the handle (a null one is ignored). */
PELQUOR_C_API void pelquor_close(pelquor_archive* archive);

/* What the handle's last call left: "" after success, else one line
 * "PATH: WHAT: REASON" ("pack.pq: cannot open: no such file"). The path is
 * the file that failed (the archive, a file being stored or written) and
 * the reason what the system said or what is wrong. */
PELQUOR_C_API const char* pelquor_message(const pelquor_archive* archive);
PELQUOR_C_API const char* pelquor_error_path(const pelquor_archive* archive);
PELQUOR_C_API const char* pelquor_error_reason(const pelquor_archive* archive);

/* ---- reading ---- */

/* The stored entry count, negative values included. */
PELQUOR_C_API int pelquor_count(pelquor_archive* archive, int32_t* count);

/* Called once per entry, in order; a non-zero result stops the walk (the
 * call still returns PELQUOR_OK). name is valid during the call only. */
typedef int (*pelquor_entry_fn)(void* context, int32_t index, const char* name, size_t name_length,
                                int32_t size);
/* Every entry, in one walk of the archive. */
PELQUOR_C_API int pelquor_list(pelquor_archive* archive, pelquor_entry_fn entry, void* context);

/* Every entry, in one walk, as arrays that belong to the handle: *count
 * entries, entry i holding sizes[i] bytes and named by the bytes of names
 * from name_ends[i - 1] (0 for the first) to name_ends[i]. For bindings,
 * which take each array in one piece instead of a call per entry. */
PELQUOR_C_API int pelquor_table(pelquor_archive* archive, int32_t* count, const int32_t** sizes,
                                const size_t** name_ends, const char** names);

/* The index of the first entry whose name equals name (cut to 255 bytes);
 * PELQUOR_E_NO_ENTRY when none has it. */
PELQUOR_C_API int pelquor_find(pelquor_archive* archive, const char* name, int32_t* index);
/* The data_size of entry index. */
PELQUOR_C_API int pelquor_size(pelquor_archive* archive, int32_t index, int32_t* size);

/* Copies the bytes of entry index into buffer, at most capacity of them,
 * and sets *size to the entry's size: when it is larger than capacity the
 * buffer holds only the first capacity bytes (the call still succeeds, as
 * snprintf does). buffer may be null when capacity is 0. */
PELQUOR_C_API int pelquor_read(pelquor_archive* archive, int32_t index, void* buffer, size_t capacity,
                               size_t* size);
/* Writes entry index to the file target, or to target + its name when
 * target is empty or ends with '/'. */
PELQUOR_C_API int pelquor_fetch(pelquor_archive* archive, int32_t index, const char* target);

/* Called with an entry's name; non-zero: extract it. */
typedef int (*pelquor_name_test)(void* context, const char* name, size_t name_length);
/* Called after each file is written, with the entry's name as written
 * under the folder. */
typedef void (*pelquor_written_fn)(void* context, const char* name);
/* Writes the entries into the folder (a '/' is added when it has none at
 * its end), every one or those that wanted accepts (wanted may be null);
 * written, when not null, hears of each file. *count, when count is not
 * null, is set to the number of files written. */
PELQUOR_C_API int pelquor_extract(pelquor_archive* archive, const char* folder, pelquor_name_test wanted,
                                  pelquor_written_fn written, void* context, int32_t* count);

/* What a structural check found. fault is "" for a sound archive; it
 * belongs to the handle like every returned string. */
typedef struct pelquor_check_report {
    int sound;          /* 1 when no fault was found */
    int64_t file_size;  /* bytes in the archive file */
    int32_t count;      /* entry_count as stored */
    int32_t entry;      /* entry being read at the fault: -1 in the header, count after the last */
    int64_t offset;     /* byte offset at which the walk found it */
    const char* fault;  /* what is wrong */
} pelquor_check_report;
/* Walks every entry header and reports the first fault. A fault is a
 * result (PELQUOR_OK with sound 0); only an archive that cannot be opened
 * or read fails. */
PELQUOR_C_API int pelquor_check(pelquor_archive* archive, pelquor_check_report* report);

/* ---- changing the archive ----
 * Each call rewrites the archive through its work file. */

/* Appends count files in one rewrite, each stored under the last part of
 * its path. PELQUOR_E_MISSING when one does not exist (its path is the
 * error path), and then nothing is changed. sizes, when not null, receives
 * count sizes. */
PELQUOR_C_API int pelquor_add(pelquor_archive* archive, const char* const* files, size_t count, int32_t* sizes);
/* Stores the file before entry index (index = count appends); size, when
 * not null, receives its size. */
PELQUOR_C_API int pelquor_insert(pelquor_archive* archive, int32_t index, const char* file, int32_t* size);
/* Removes entry index. */
PELQUOR_C_API int pelquor_remove(pelquor_archive* archive, int32_t index);
/* Appends every file of the folder (a '/' is added when it has none at its
 * end); *count, when count is not null, is set to how many were added. */
PELQUOR_C_API int pelquor_pack(pelquor_archive* archive, const char* folder, int32_t* count);
/* Scrambles or restores every byte of the archive with a key. */
PELQUOR_C_API int pelquor_encrypt(pelquor_archive* archive, int32_t key);
PELQUOR_C_API int pelquor_decrypt(pelquor_archive* archive, int32_t key);

#ifdef __cplusplus
}
#endif

#endif /* PELQUOR_C_H */
