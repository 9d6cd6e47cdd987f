// The suite against PELQUOR.dll, loaded at run time from beside the test
// program. Every export is resolved by its name and by its ordinal, and the
// two must lead to the same function.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/api.hpp"
#include "tests/support/api_win32.hpp"

namespace pq {

namespace {

template <typename F>
void resolve(HMODULE dll, const DllExport& e, F& slot, std::string& problems) {
    FARPROC by_name = ::GetProcAddress(dll, e.name);
    FARPROC by_ordinal = ::GetProcAddress(dll, MAKEINTRESOURCEA(e.ordinal));
    if (!by_name) problems += std::string(" ") + e.name + " is not exported by name;";
    if (!by_ordinal) problems += std::string(" ordinal ") + std::to_string(e.ordinal) + " is not exported;";
    if (by_name && by_ordinal && by_name != by_ordinal)
        problems += std::string(" ") + e.name + " and ordinal " + std::to_string(e.ordinal) + " differ;";
    slot = reinterpret_cast<F>(reinterpret_cast<void*>(by_name));
}

Api load(std::string& problems) {
    Api table{};
    HMODULE dll = ::LoadLibraryA(kDllName);
    if (!dll) {
        problems = std::string("LoadLibraryA(") + kDllName + ") failed, error " + std::to_string(::GetLastError());
        return table;
    }
    const DllExport* e = kDllExports;
    resolve(dll, e[0], table.add, problems);
    resolve(dll, e[1], table.compact, problems);
    resolve(dll, e[2], table.count, problems);
    resolve(dll, e[3], table.decrypt, problems);
    resolve(dll, e[4], table.encrypt, problems);
    resolve(dll, e[5], table.extract, problems);
    resolve(dll, e[6], table.fetch, problems);
    resolve(dll, e[7], table.insert, problems);
    resolve(dll, e[8], table.name, problems);
    resolve(dll, e[9], table.numb, problems);
    resolve(dll, e[10], table.remove, problems);
    resolve(dll, e[11], table.set, problems);
    resolve(dll, e[12], table.size, problems);
    return table;
}

}  // namespace

const DllExport kDllExports[13] = {
    {"_add", 1},   {"_compact", 2}, {"_count", 3},   {"_decrypt", 4}, {"_encrypt", 5},
    {"_extract", 6}, {"_fetch", 7}, {"_insert", 8},  {"_name", 9},    {"_numb", 10},
    {"_remove", 11}, {"_set", 12},  {"_size", 13},
};

const Api& api() {
    // Without every export the suite cannot run at all: say why and stop.
    static const Api table = [] {
        std::string problems;
        Api t = load(problems);
        if (!problems.empty()) {
            std::fprintf(stderr, "%s:%s\n", kDllName, problems.c_str());
            std::exit(2);
        }
        return t;
    }();
    return table;
}

}  // namespace pq
