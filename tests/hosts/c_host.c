/* A C host of the handle-based interface, linked to libpelquor.so: every
 * function once against a real archive in the empty folder given as its
 * argument, the failures a host meets (a missing archive, a missing file, a
 * refused file, an index past the end, null arguments), and threads that
 * each work on an archive of their own through their own handle. Prints
 * each failed check and exits 1 when there was one.
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "pelquor_c.h"

static int failures;

#define CHECK(cond)                                                     \
    do {                                                                \
        if (!(cond)) {                                                  \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                 \
        }                                                               \
    } while (0)

static char dir[512];

static const char* in_dir(const char* name) {
    static char paths[8][640];
    static int next;
    char* p = paths[next++ % 8];
    snprintf(p, sizeof paths[0], "%s/%s", dir, name);
    return p;
}

static void write_file(const char* path, const void* data, size_t size) {
    FILE* f = fopen(path, "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", path);
        exit(2);
    }
}

/* The whole file in a buffer of the caller's; its size, or -1. */
static long read_file(const char* path, char* buf, size_t cap) {
    FILE* f = fopen(path, "rb");
    if (!f) return -1;
    size_t n = fread(buf, 1, cap, f);
    fclose(f);
    return (long)n;
}

static int same_file(const char* path, const char* data, size_t size) {
    char buf[256];
    long n = read_file(path, buf, sizeof buf);
    return n == (long)size && memcmp(buf, data, size) == 0;
}

struct listing {
    char names[8][16];
    int32_t sizes[8];
    int n;
};

static int on_entry(void* context, int32_t index, const char* name, size_t name_length, int32_t size) {
    struct listing* l = context;
    if (index != l->n || l->n == 8 || name_length >= sizeof l->names[0]) return 1;
    memcpy(l->names[l->n], name, name_length + 1);
    l->sizes[l->n++] = size;
    return 0;
}

static int ends_with_txt(void* context, const char* name, size_t name_length) {
    (void)context;
    return name_length >= 4 && strcmp(name + name_length - 4, ".txt") == 0;
}

static void on_written(void* context, const char* name) {
    struct listing* l = context;
    if (l->n < 8) snprintf(l->names[l->n++], sizeof l->names[0], "%s", name);
}

static void every_function(void) {
    const char abc[] = "abc", bin[] = {0, 1, 2, 3, 4};
    write_file(in_dir("a.txt"), abc, 3);
    write_file(in_dir("b.bin"), bin, 5);
    mkdir(in_dir("pack"), 0755);
    mkdir(in_dir("out"), 0755);
    write_file(in_dir("pack/x.txt"), "xx", 2);
    write_file(in_dir("pack/y.dat"), "yyy", 3);

    char archive_path[640];
    snprintf(archive_path, sizeof archive_path, "%s", in_dir("c.pq"));
    pelquor_archive* a = NULL;
    CHECK(pelquor_open(archive_path, &a) == PELQUOR_OK && a != NULL);
    if (!a) return;

    /* Not there yet: the failure names the archive and the system's reason. */
    int32_t count = 77;
    CHECK(pelquor_count(a, &count) == PELQUOR_E_OPEN && count == 77);
    CHECK(strcmp(pelquor_error_path(a), archive_path) == 0);
    CHECK(strlen(pelquor_error_reason(a)) > 0);
    CHECK(strncmp(pelquor_message(a), archive_path, strlen(archive_path)) == 0);
    CHECK(strstr(pelquor_message(a), "cannot open") != NULL);

    const char* files[] = {in_dir("a.txt"), in_dir("b.bin")};
    int32_t sizes[2] = {0, 0};
    CHECK(pelquor_add(a, files, 2, sizes) == PELQUOR_OK && sizes[0] == 3 && sizes[1] == 5);
    CHECK(strcmp(pelquor_message(a), "") == 0); /* success clears the last failure */

    /* A missing file among several: nothing is added, the file is named. */
    char before[256], after[256];
    long before_size = read_file(archive_path, before, sizeof before);
    const char* with_missing[] = {in_dir("a.txt"), in_dir("none.txt")};
    CHECK(pelquor_add(a, with_missing, 2, NULL) == PELQUOR_E_MISSING);
    CHECK(strcmp(pelquor_error_path(a), in_dir("none.txt")) == 0);
    /* The archive itself is refused as one of its own entries. */
    CHECK(pelquor_insert(a, 0, archive_path, NULL) == PELQUOR_E_REFUSED);
    CHECK(pelquor_remove(a, 2) == PELQUOR_E_NO_ENTRY);
    CHECK(read_file(archive_path, after, sizeof after) == before_size &&
          memcmp(before, after, (size_t)before_size) == 0);

    CHECK(pelquor_count(a, &count) == PELQUOR_OK && count == 2);
    struct listing l = {0};
    CHECK(pelquor_list(a, on_entry, &l) == PELQUOR_OK && l.n == 2);
    CHECK(strcmp(l.names[0], "a.txt") == 0 && l.sizes[0] == 3);
    CHECK(strcmp(l.names[1], "b.bin") == 0 && l.sizes[1] == 5);

    /* The same in arrays of the handle's. */
    const int32_t* table_sizes = NULL;
    const size_t* name_ends = NULL;
    const char* names = NULL;
    CHECK(pelquor_table(a, &count, &table_sizes, &name_ends, &names) == PELQUOR_OK && count == 2);
    CHECK(table_sizes[0] == 3 && table_sizes[1] == 5 && name_ends[0] == 5 && name_ends[1] == 10);
    CHECK(memcmp(names, "a.txtb.bin", 10) == 0);

    int32_t index = -1, size = -1;
    CHECK(pelquor_find(a, "b.bin", &index) == PELQUOR_OK && index == 1);
    CHECK(pelquor_find(a, "c.txt", &index) == PELQUOR_E_NO_ENTRY && index == 1);
    CHECK(strstr(pelquor_error_reason(a), "c.txt") != NULL);
    CHECK(pelquor_size(a, 1, &size) == PELQUOR_OK && size == 5);

    char buf[8];
    size_t got = 0;
    memset(buf, 'z', sizeof buf);
    CHECK(pelquor_read(a, 1, buf, sizeof buf, &got) == PELQUOR_OK && got == 5 && memcmp(buf, bin, 5) == 0);
    /* A buffer too small gets what fits and the whole size, like snprintf. */
    memset(buf, 'z', sizeof buf);
    CHECK(pelquor_read(a, 1, buf, 2, &got) == PELQUOR_OK && got == 5 && memcmp(buf, bin, 2) == 0 && buf[2] == 'z');
    CHECK(pelquor_read(a, 0, NULL, 0, &got) == PELQUOR_OK && got == 3);

    char out[640];
    snprintf(out, sizeof out, "%s/", in_dir("out"));
    CHECK(pelquor_fetch(a, 0, out) == PELQUOR_OK && same_file(in_dir("out/a.txt"), abc, 3));

    CHECK(pelquor_insert(a, 0, in_dir("b.bin"), &size) == PELQUOR_OK && size == 5); /* b.bin a.txt b.bin */
    CHECK(pelquor_remove(a, 0) == PELQUOR_OK);                                      /* a.txt b.bin */
    int32_t packed = 0;
    CHECK(pelquor_pack(a, in_dir("pack"), &packed) == PELQUOR_OK && packed == 2); /* no '/' at the end */
    CHECK(pelquor_count(a, &count) == PELQUOR_OK && count == 4);

    struct listing w = {0};
    int32_t written = 0;
    /* Into a folder that is not there. */
    CHECK(pelquor_extract(a, in_dir("all"), ends_with_txt, on_written, &w, &written) != PELQUOR_OK && w.n == 0);
    mkdir(in_dir("all"), 0755);
    CHECK(pelquor_extract(a, in_dir("all"), ends_with_txt, on_written, &w, &written) == PELQUOR_OK);
    CHECK(written == 2 && w.n == 2 && strcmp(w.names[0], "a.txt") == 0 && strcmp(w.names[1], "x.txt") == 0);
    CHECK(same_file(in_dir("all/a.txt"), abc, 3) && same_file(in_dir("all/x.txt"), "xx", 2));
    struct stat st;
    CHECK(stat(in_dir("all/b.bin"), &st) != 0 && stat(in_dir("all/y.dat"), &st) != 0);

    pelquor_check_report report;
    long plain_size = read_file(archive_path, before, sizeof before);
    CHECK(pelquor_encrypt(a, 77) == PELQUOR_OK);
    CHECK(read_file(archive_path, after, sizeof after) == plain_size && memcmp(before, after, (size_t)plain_size) != 0);
    CHECK(pelquor_decrypt(a, 77) == PELQUOR_OK);
    CHECK(read_file(archive_path, after, sizeof after) == plain_size && memcmp(before, after, (size_t)plain_size) == 0);
    CHECK(pelquor_check(a, &report) == PELQUOR_OK && report.sound == 1 && report.count == 4 &&
          report.file_size == plain_size && strcmp(report.fault, "") == 0);
    /* Bytes after the last entry: a fault is a result, not a failure. */
    FILE* f = fopen(archive_path, "ab");
    CHECK(f && fputc('!', f) == '!' && fclose(f) == 0);
    CHECK(pelquor_check(a, &report) == PELQUOR_OK && report.sound == 0 && report.entry == 4 &&
          report.offset == plain_size && strlen(report.fault) > 0);

    CHECK(pelquor_count(NULL, &count) == PELQUOR_E_ARGUMENT);
    CHECK(pelquor_count(a, NULL) == PELQUOR_E_ARGUMENT && strstr(pelquor_message(a), "count") != NULL);
    CHECK(pelquor_open(NULL, &a) == PELQUOR_E_ARGUMENT);
    CHECK(strcmp(pelquor_status_name(PELQUOR_E_NO_ENTRY), "no entry") == 0);
    CHECK(strcmp(pelquor_status_name(PELQUOR_E_INTERNAL), "internal") == 0);
    CHECK(strcmp(pelquor_status_name(-1), "unknown") == 0 && strcmp(pelquor_status_name(18), "unknown") == 0);
    pelquor_close(a);
    pelquor_close(NULL);
}

/* Each thread adds its own file to its own archive through its own handle,
 * many times, and reads it back: handles share nothing. */
enum { kThreads = 4, kRounds = 20 };

static void* worker(void* arg) {
    int id = (int)(size_t)arg;
    char file[640], archive_path[640];
    snprintf(file, sizeof file, "%s/t%d.txt", dir, id);
    snprintf(archive_path, sizeof archive_path, "%s/t%d.pq", dir, id);
    pelquor_archive* a = NULL;
    if (pelquor_open(archive_path, &a) != PELQUOR_OK) return (void*)1;
    size_t bad = 0;
    const char* files[] = {file};
    for (int r = 0; r < kRounds; ++r) {
        char data[4], back[4];
        size_t got = 0;
        int32_t count = 0;
        snprintf(data, sizeof data, "%d%d", id, r % 10);
        write_file(file, data, 2);
        if (pelquor_add(a, files, 1, NULL) != PELQUOR_OK || pelquor_count(a, &count) != PELQUOR_OK ||
            count != r + 1 || pelquor_read(a, r, back, sizeof back, &got) != PELQUOR_OK || got != 2 ||
            memcmp(back, data, 2) != 0)
            ++bad;
    }
    pelquor_close(a);
    return (void*)bad;
}

static void threads(void) {
    pthread_t t[kThreads];
    for (size_t i = 0; i < kThreads; ++i) CHECK(pthread_create(&t[i], NULL, worker, (void*)i) == 0);
    for (size_t i = 0; i < kThreads; ++i) {
        void* bad = (void*)1;
        CHECK(pthread_join(t[i], &bad) == 0 && bad == NULL);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s EMPTY_FOLDER\n", argv[0]);
        return 2;
    }
    snprintf(dir, sizeof dir, "%s", argv[1]);
    every_function();
    threads();
    if (failures) return 1;
    puts("c host: every function, its failures and four threads passed");
    return 0;
}
