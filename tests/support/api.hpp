// The 13 exports as a table of function pointers, so that one suite runs
// against the library linked in directly and against the Windows DLL loaded
// at run time.
#pragma once

#include "pelquor.h"

namespace pq {

struct Api {
    double(PELQUOR_CALL* add)(const char*);
    double(PELQUOR_CALL* compact)(const char*);
    double(PELQUOR_CALL* count)(void);
    double(PELQUOR_CALL* decrypt)(double);
    double(PELQUOR_CALL* encrypt)(double);
    double(PELQUOR_CALL* extract)(const char*);
    const char*(PELQUOR_CALL* fetch)(const char*, double);
    double(PELQUOR_CALL* insert)(const char*, double);
    const char*(PELQUOR_CALL* name)(double);
    double(PELQUOR_CALL* numb)(const char*);
    const char*(PELQUOR_CALL* remove)(double);
    double(PELQUOR_CALL* set)(const char*);
    double(PELQUOR_CALL* size)(double);
};

// The exports under test.
const Api& api();

}  // namespace pq
