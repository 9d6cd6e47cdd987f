/* Lists an archive through the C interface in one walk, one line per entry
 * (index, size, name) as 'pelquor list' prints them, for scripts/bench.sh.
 * Usage: pelquor_bench_list ARCHIVE */
#include <stdio.h>

#include "pelquor_c.h"

static int print_entry(void* context, int32_t index, const char* name, size_t name_length, int32_t size) {
    (void)context;
    printf("%d  %d  %.*s\n", (int)index, (int)size, (int)name_length, name);
    return 0;
}

int main(int argc, char** argv) {
    pelquor_archive* archive = NULL;
    if (argc != 2 || pelquor_open(argv[1], &archive) != PELQUOR_OK) {
        fprintf(stderr, "usage: pelquor_bench_list ARCHIVE\n");
        return 2;
    }
    int status = pelquor_list(archive, print_entry, NULL);
    if (status != PELQUOR_OK) fprintf(stderr, "%s\n", pelquor_message(archive));
    pelquor_close(archive);
    return status == PELQUOR_OK ? 0 : 1;
}
