/* Pelquor: many files in one archive file.
 *
 * A host selects an archive with _set, then calls the other exports. Numbers
 * travel as doubles, texts as NUL-terminated 8-bit strings (a null pointer
 * reads as ""). Strings returned point into one library-owned buffer of 256
 * bytes that the next _name, _fetch or _remove overwrites.
 *
 * Results: a double-returning call that fails returns -3 (or, for _count,
 * -2 when the archive cannot be opened and -1 when its count cannot be
 * read); a string-returning call that fails returns "". -1 from _add and
 * _insert means the file does not exist, from _numb that no entry has the
 * name. A failed call that changes the archive leaves it as it was.
 *
 * The archive path and the string buffer are shared by the whole library.
 * Calls made from several threads at once run one after another (each call
 * holds a library-wide lock), so none can disturb another; but a string
 * result is valid only until the next _name, _fetch or _remove, whichever
 * thread makes it: a host that calls those from several threads copies the
 * text under a lock of its own.
 */
#ifndef PELQUOR_H
#define PELQUOR_H

#if defined(_WIN32) && !defined(_WIN64)
#define PELQUOR_CALL __stdcall
#else
#define PELQUOR_CALL
#endif

#if defined(PELQUOR_BUILDING)
#if defined(_WIN32)
#define PELQUOR_API
#else
#define PELQUOR_API __attribute__((visibility("default")))
#endif
#else
#define PELQUOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

PELQUOR_API double PELQUOR_CALL _add(const char* file);
PELQUOR_API double PELQUOR_CALL _compact(const char* directory);
PELQUOR_API double PELQUOR_CALL _count(void);
PELQUOR_API double PELQUOR_CALL _decrypt(double key);
PELQUOR_API double PELQUOR_CALL _encrypt(double key);
PELQUOR_API double PELQUOR_CALL _extract(const char* directory);
PELQUOR_API const char* PELQUOR_CALL _fetch(const char* target, double index);
PELQUOR_API double PELQUOR_CALL _insert(const char* file, double index);
PELQUOR_API const char* PELQUOR_CALL _name(double index);
PELQUOR_API double PELQUOR_CALL _numb(const char* name);
PELQUOR_API const char* PELQUOR_CALL _remove(double index);
PELQUOR_API double PELQUOR_CALL _set(const char* archive);
PELQUOR_API double PELQUOR_CALL _size(double index);

#ifdef __cplusplus
}
#endif

#endif /* PELQUOR_H */
