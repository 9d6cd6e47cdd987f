/* A Windows host program of the kind a host author writes: it declares the
 * exports through pelquor.h and links against an import library from the
 * zip, PELQUOR.lib (MSVC-style, built with no C runtime) or libPELQUOR.dll.a
 * (mingw). It works in the current directory, which holds in\a.txt ("abc")
 * and in\b.bin (the five bytes 0 1 2 3 4) and the empty folders out and all,
 * and exits with 0 when every call gave the expected result, or else with
 * the number of the first step that did not. The test then reads host.pq
 * and the written files with the Linux tool.
 */
#include "pelquor.h"

static int same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

static int run(void) {
    if (_set("host.pq") != 1) return 1;
    if (_count() != -2) return 2;                    /* not there yet */
    if (_add("in\\a.txt") != 3) return 3;           /* returns the size */
    if (_add("in/b.bin") != 5) return 4;
    if (_count() != 2) return 5;
    if (_numb("b.bin") != 1) return 6;
    if (_numb("c.txt") != -1) return 7;
    if (_size(1) != 5) return 8;
    if (!same(_name(0), "a.txt")) return 9;
    if (_insert("in\\b.bin", 0) != 5) return 10;    /* b.bin a.txt b.bin */
    if (!same(_remove(2), "b.bin")) return 11;      /* b.bin a.txt */
    if (!same(_fetch("out\\", 1), "a.txt")) return 12;
    if (_encrypt(77) < 0) return 13;
    if (_decrypt(77) < 0) return 14;
    if (_extract("all\\") != 2) return 15;
    if (_compact("in\\") != 2) return 16;          /* + a.txt b.bin, in listing order */
    if (_count() != 4) return 17;
    if (_set("missing\\none.pq") != 1 || _count() != -2) return 18;
    return 0;
}

#if defined(PELQUOR_HOST_NO_CRT)
/* No C runtime: the entry point is ours and ends the process itself, and
 * the marker that the runtime defines for code using floating point is
 * defined here. */
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
int _fltused;
void host_entry(void) { ExitProcess((unsigned)run()); }
#else
int main(void) { return run(); }
#endif
