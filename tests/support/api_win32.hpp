// What the Windows test program knows about PELQUOR.dll: its file name and
// the export table, in ordinal order.
#pragma once

namespace pq {

inline constexpr const char* kDllName = "PELQUOR.dll";

struct DllExport {
    const char* name;
    unsigned short ordinal;
};

extern const DllExport kDllExports[13];

}  // namespace pq
