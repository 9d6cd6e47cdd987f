// The calling convention of PELQUOR.dll as a 32-bit host meets it at run
// time. Each export is called through a plain function pointer by a few
// lines of assembly that record the stack pointer before the arguments are
// pushed and after the call returns, the x87 status word around the call,
// and the callee-saved registers. An export passes when it removed exactly
// its own arguments (4 bytes per string, 8 per double), left the callee-saved
// registers as they were, and returned a double in ST(0) (one value pushed on
// the x87 stack) or a string in EAX (the x87 stack untouched) with the value
// the call should give.
//
// Every export is called twice, once resolved by name and once by ordinal.
// Usage: pelquor_stdcall_probe.exe (in the directory of PELQUOR.dll; it
// works in a folder "stdcall-probe" below the current directory).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if !defined(__i386__)
#error "the probe checks the 32-bit calling convention and is built for i686 only"
#endif

namespace {

// What one call left behind; the offsets are used by the assembly below.
struct Observed {
    unsigned esp_before;         // 0: before the arguments were pushed
    unsigned esp_after;          // 4: after the call returned
    unsigned eax;                // 8
    unsigned short sw_before;    // 12: x87 status word before the call
    unsigned short sw_after;     // 14: and after it
    double st0;                  // 16: ST(0), popped (only for a double result)
    unsigned ebx, esi, edi;      // 24, 28, 32: callee-saved registers after the call
};
static_assert(offsetof(Observed, st0) == 16 && offsetof(Observed, edi) == 32, "offsets used by the assembly");

constexpr unsigned kEsiSentinel = 0x5a5a5a5au;
constexpr unsigned kEdiSentinel = 0xa5a5a5a5u;

}  // namespace

// cdecl: probe_call(function, arguments, bytes of arguments, observed, pops)
// Copies the argument bytes onto the stack exactly as a caller pushes them
// (the first argument at the lowest address), calls, and records. When pops
// is non-zero the result is taken from ST(0).
extern "C" void probe_call(const void* fn, const void* args, unsigned bytes, Observed* out, int pops);

asm(R"(
    .text
    .globl _probe_call
_probe_call:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl  20(%ebp), %ebx
    fnstsw 12(%ebx)
    movl  %esp, 0(%ebx)
    movl  12(%ebp), %esi
    movl  16(%ebp), %ecx
    subl  %ecx, %esp
    movl  %esp, %edi
    cld
    rep movsb
    movl  $0x5a5a5a5a, %esi
    movl  $0xa5a5a5a5, %edi
    call  *8(%ebp)
    movl  %esp, %edx
    movl  20(%ebp), %ecx
    movl  %edx, 4(%ecx)
    movl  %eax, 8(%ecx)
    fnstsw 14(%ecx)
    movl  %ebx, 24(%ecx)
    movl  %esi, 28(%ecx)
    movl  %edi, 32(%ecx)
    cmpl  $0, 24(%ebp)
    je    1f
    fstpl 16(%ecx)
1:
    leal  -12(%ebp), %esp
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret
)");

namespace {

struct Export {
    const char* name;
    unsigned short ordinal;
};

// The export table in ordinal order.
constexpr Export kExports[13] = {
    {"_add", 1},     {"_compact", 2}, {"_count", 3}, {"_decrypt", 4}, {"_encrypt", 5},
    {"_extract", 6}, {"_fetch", 7},   {"_insert", 8}, {"_name", 9},   {"_numb", 10},
    {"_remove", 11}, {"_set", 12},    {"_size", 13},
};

// The arguments of one call, laid out as they sit on the stack.
class Args {
public:
    Args& str(const char* s) { return put(&s, sizeof s); }
    Args& num(double d) { return put(&d, sizeof d); }
    const void* data() const { return bytes_.data(); }
    unsigned size() const { return static_cast<unsigned>(bytes_.size()); }

private:
    Args& put(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
        return *this;
    }
    std::vector<unsigned char> bytes_;
};

int g_failures = 0;
int g_checks = 0;

void check(bool ok, const std::string& what) {
    ++g_checks;
    if (!ok) {
        ++g_failures;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

unsigned top_of(unsigned short sw) { return (sw >> 11) & 7u; }

// Calls one export and checks the convention and the result. expected_text
// is used for string results, expected for double results.
void call(FARPROC fn, const char* label, const Args& args, unsigned want_bytes, bool returns_double,
          double expected, const char* expected_text) {
    Observed o{};
    probe_call(reinterpret_cast<const void*>(fn), args.data(), args.size(), &o, returns_double ? 1 : 0);
    std::string who = label;
    check(args.size() == want_bytes, who + ": the probe pushed " + std::to_string(args.size()) +
                                         " bytes, the export takes " + std::to_string(want_bytes));
    check(o.esp_after == o.esp_before,
          who + ": the stack pointer moved by " + std::to_string(static_cast<int>(o.esp_after - o.esp_before)) +
              " bytes across the call (the export must remove exactly its " + std::to_string(want_bytes) +
              " bytes of arguments)");
    check(o.ebx == reinterpret_cast<unsigned>(&o), who + ": EBX was not preserved");
    check(o.esi == kEsiSentinel && o.edi == kEdiSentinel, who + ": ESI or EDI was not preserved");
    unsigned before = top_of(o.sw_before);
    unsigned after = top_of(o.sw_after);
    if (returns_double) {
        check(after == ((before + 7u) & 7u),
              who + ": the x87 stack top went from " + std::to_string(before) + " to " + std::to_string(after) +
                  " (a double result is one value pushed in ST(0))");
        check(o.st0 == expected, who + ": ST(0) holds " + std::to_string(o.st0) + ", expected " +
                                     std::to_string(expected));
    } else {
        check(after == before, who + ": a string result left the x87 stack changed");
        const char* text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(o.eax));
        check(text != nullptr && std::strcmp(text, expected_text) == 0,
              who + ": EAX points to \"" + (text ? text : "(null)") + "\", expected \"" + expected_text + "\"");
    }
}

bool write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Removes a folder tree made by an earlier run (two levels are all it makes).
void clear(const std::string& dir) {
    WIN32_FIND_DATAA fd;
    HANDLE h = ::FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = fd.cFileName;
            if (name == "." || name == "..") continue;
            std::string path = dir + "\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                clear(path);
            else
                ::DeleteFileA(path.c_str());
        } while (::FindNextFileA(h, &fd));
        ::FindClose(h);
    }
    ::RemoveDirectoryA(dir.c_str());
}

// One run of every export, in an order whose results are known; fns are the
// exports in ordinal order, resolved one way.
void run(FARPROC const* fns, const char* how, const std::string& dir) {
    clear(dir);
    if (!::CreateDirectoryA(dir.c_str(), nullptr) || !::CreateDirectoryA((dir + "\\pack").c_str(), nullptr) ||
        !write_file(dir + "\\a.txt", "abc") || !write_file(dir + "\\pack\\b.bin", "12345")) {
        check(false, std::string(how) + ": cannot prepare " + dir);
        return;
    }
    std::string archive = dir + "\\probe.pq";
    std::string file = dir + "\\a.txt";
    std::string pack = dir + "\\pack\\";
    std::string out = dir + "\\out\\";
    ::CreateDirectoryA(out.c_str(), nullptr);
    auto at = [&](int ordinal) { return fns[ordinal - 1]; };
    auto label = [&](int ordinal) { return std::string(how) + " " + kExports[ordinal - 1].name; };

    call(at(12), label(12).c_str(), Args().str(archive.c_str()), 4, true, 1, nullptr);         // _set
    call(at(3), label(3).c_str(), Args(), 0, true, -2, nullptr);                               // _count, missing
    call(at(1), label(1).c_str(), Args().str(file.c_str()), 4, true, 3, nullptr);              // _add
    call(at(8), label(8).c_str(), Args().str(file.c_str()).num(0), 12, true, 3, nullptr);     // _insert
    call(at(3), label(3).c_str(), Args(), 0, true, 2, nullptr);                                // _count
    call(at(2), label(2).c_str(), Args().str(pack.c_str()), 4, true, 1, nullptr);              // _compact
    call(at(9), label(9).c_str(), Args().num(2), 8, false, 0, "b.bin");                        // _name
    call(at(13), label(13).c_str(), Args().num(2), 8, true, 5, nullptr);                       // _size
    call(at(10), label(10).c_str(), Args().str("b.bin"), 4, true, 2, nullptr);                 // _numb
    call(at(10), label(10).c_str(), Args().str("none"), 4, true, -1, nullptr);                 // _numb, not found
    call(at(11), label(11).c_str(), Args().num(0), 8, false, 0, "a.txt");                      // _remove
    call(at(7), label(7).c_str(), Args().str(out.c_str()).num(1), 12, false, 0, "b.bin");     // _fetch
    call(at(6), label(6).c_str(), Args().str(out.c_str()), 4, true, 2, nullptr);               // _extract
    call(at(5), label(5).c_str(), Args().num(7), 8, true, 1, nullptr);                         // _encrypt
    call(at(4), label(4).c_str(), Args().num(7), 8, true, 1, nullptr);                         // _decrypt
    call(at(9), label(9).c_str(), Args().num(0), 8, false, 0, "a.txt");                        // _name, after the round trip
    call(at(13), label(13).c_str(), Args().num(99), 8, true, -3, nullptr);                     // _size, failing
    call(at(9), label(9).c_str(), Args().num(99), 8, false, 0, "");                            // _name, failing
    clear(dir);
}

}  // namespace

int main() {
    HMODULE dll = ::LoadLibraryA("PELQUOR.dll");
    if (!dll) {
        std::printf("FAILED: LoadLibraryA(PELQUOR.dll), error %lu\n", ::GetLastError());
        return 1;
    }
    FARPROC by_name[13];
    FARPROC by_ordinal[13];
    for (int i = 0; i < 13; ++i) {
        by_name[i] = ::GetProcAddress(dll, kExports[i].name);
        by_ordinal[i] = ::GetProcAddress(dll, MAKEINTRESOURCEA(kExports[i].ordinal));
        if (!by_name[i] || !by_ordinal[i]) {
            std::printf("FAILED: %s (ordinal %u) cannot be resolved\n", kExports[i].name, kExports[i].ordinal);
            return 1;
        }
    }
    run(by_name, "by name", "stdcall-probe");
    run(by_ordinal, "by ordinal", "stdcall-probe");
    std::printf("stdcall probe: %d checks, %d failed\n", g_checks, g_failures);
    return g_failures == 0 ? 0 : 1;
}
