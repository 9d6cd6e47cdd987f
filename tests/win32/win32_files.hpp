// Helpers the Windows-only tests share: paths in the system's own spellings
// and the file attributes.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.hpp"

namespace pq::win {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The same path with every '/' turned into '\'.
inline std::string backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

inline DWORD attributes_of(const std::string& path) { return ::GetFileAttributesA(path.c_str()); }

inline bool has_attribute(const std::string& path, DWORD attribute) {
    DWORD a = attributes_of(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & attribute) != 0;
}

inline void add_attribute(const std::string& path, DWORD attribute) {
    ::SetFileAttributesA(path.c_str(), attributes_of(path) | attribute);
}

// Reads an archive through the exports: every entry's name and data, the
// data by fetching it to a scratch file.
inline Entries listed(const Api& lib, const std::string& scratch) {
    Entries out;
    double n = lib.count();
    for (double k = 0; k < n; ++k) {
        std::string name = lib.name(k);
        lib.fetch(scratch.c_str(), k);
        out.emplace_back(name, read_file(scratch));
    }
    return out;
}

inline Entries sorted(Entries e) {
    std::sort(e.begin(), e.end());
    return e;
}

}  // namespace pq::win
