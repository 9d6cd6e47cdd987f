/* A C host: lists an archive through the 13 exports.
 *
 *   list ARCHIVE
 *
 * Prints "index size name" per entry. Exits 1 when the archive cannot be
 * opened or read.
 */
#include <stdio.h>

#include "pelquor.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
        return 2;
    }
    _set(argv[1]);
    double count = _count();
    if (count == -2) {
        fprintf(stderr, "%s: cannot be opened\n", argv[1]);
        return 1;
    }
    if (count < 0) {
        fprintf(stderr, "%s: the entry count cannot be read\n", argv[1]);
        return 1;
    }
    printf("%s: %.0f entries\n", argv[1], count);
    for (int i = 0; i < (int)count; ++i) {
        double size = _size(i);
        const char* name = _name(i); /* valid until the next _name, _fetch or _remove */
        if (size == -3) {
            fprintf(stderr, "%s: entry %d cannot be read\n", argv[1], i);
            return 1;
        }
        printf("%d %.0f %s\n", i, size, name);
    }
    return 0;
}
