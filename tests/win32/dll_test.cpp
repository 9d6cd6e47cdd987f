// PELQUOR.dll as the loader sees it: the export table holds exactly the 13
// names with ordinals 1 to 13, and the DLL needs nothing but Windows' own
// DLLs.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "tests/support/api.hpp"
#include "tests/support/api_win32.hpp"

namespace pq {
namespace {

// Checks PELQUOR.dll as loaded in this process by reading its PE headers in memory. SetUp finds
// the module and its NT headers; directory() and at() turn a data directory and an RVA into
// pointers into the mapped image, so SetUp must run before either is used. The export test
// compares each named export with kDllExports and with what GetProcAddress returns. The import
// test lowercases every imported DLL name and allows only system DLLs and api-ms-win- sets.
class Dll : public ::testing::Test {
protected:
    void SetUp() override {
        api();  // loads the DLL, or ends the program saying why
        // api() has already loaded the DLL, so this only looks it up and adds no reference that
        // would need freeing.
        module_ = ::GetModuleHandleA(kDllName);
        ASSERT_NE(module_, nullptr);
        // A module handle is the image's base address, so an RVA added to it points into the
        // loaded image.
        base_ = reinterpret_cast<const unsigned char*>(module_);
        auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base_);
        ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
        // e_lfanew is the NT headers' offset from the base.
        nt_ = reinterpret_cast<const IMAGE_NT_HEADERS*>(base_ + dos->e_lfanew);
        ASSERT_EQ(nt_->Signature, IMAGE_NT_SIGNATURE);
    }

    const IMAGE_DATA_DIRECTORY& directory(int which) const {
        return nt_->OptionalHeader.DataDirectory[which];
    }
    template <typename T>
    const T* at(DWORD rva) const {
        return reinterpret_cast<const T*>(base_ + rva);
    }

    HMODULE module_ = nullptr;
    const unsigned char* base_ = nullptr;
    const IMAGE_NT_HEADERS* nt_ = nullptr;
};

TEST_F(Dll, ExportsExactlyTheThirteenNamesWithTheirOrdinals) {
    const IMAGE_DATA_DIRECTORY& dir = directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(dir.VirtualAddress, 0u);
    const auto* exports = at<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
    EXPECT_EQ(exports->Base, 1u);
    EXPECT_EQ(exports->NumberOfFunctions, 13u);
    ASSERT_EQ(exports->NumberOfNames, 13u);

    const DWORD* names = at<DWORD>(exports->AddressOfNames);
    const WORD* ordinals = at<WORD>(exports->AddressOfNameOrdinals);
    const DWORD* functions = at<DWORD>(exports->AddressOfFunctions);
    std::map<std::string, DWORD> found;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        std::string name = at<char>(names[i]);
        // The ordinal table holds unbiased indices into the function table; with Base 1, index 0
        // is ordinal 1.
        DWORD ordinal = exports->Base + ordinals[i];
        found[name] = ordinal;
        // The name leads to the same code as its ordinal, as the loader
        // resolves them.
        FARPROC by_name = ::GetProcAddress(module_, name.c_str());
        // functions[] holds RVAs and is indexed by the unbiased index, not by the ordinal.
        EXPECT_EQ(reinterpret_cast<const void*>(by_name),
                  reinterpret_cast<const void*>(base_ + functions[ordinals[i]]))
            << name;
    }
    std::map<std::string, DWORD> expected;
    for (const DllExport& e : kDllExports) expected[e.name] = e.ordinal;
    // Comparing the maps catches a missing name, an extra name and a wrong ordinal at once.
    EXPECT_EQ(found, expected);
}

TEST_F(Dll, ImportsOnlyFromWindowsSystemDlls) {
    const IMAGE_DATA_DIRECTORY& dir = directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(dir.VirtualAddress, 0u);
    std::vector<std::string> imported;
    // The descriptor array ends with an entry whose Name is 0.
    for (const auto* d = at<IMAGE_IMPORT_DESCRIPTOR>(dir.VirtualAddress); d->Name != 0; ++d) {
        std::string name = at<char>(d->Name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        imported.push_back(name);
    }
    EXPECT_FALSE(imported.empty());
    // rfind(prefix, 0) == 0 is a starts-with test.
    for (const std::string& name : imported)
        EXPECT_TRUE(name == "kernel32.dll" || name == "msvcrt.dll" || name == "ntdll.dll" ||
                    name == "advapi32.dll" || name == "user32.dll" || name.rfind("api-ms-win-", 0) == 0)
            << "imports " << name;
    // No runtime DLL of the compiler was pulled in by the load either.
    for (const char* runtime : {"libstdc++-6.dll", "libgcc_s_dw2-1.dll", "libgcc_s_seh-1.dll",
                                "libgcc_s_sjlj-1.dll", "libwinpthread-1.dll"})
        EXPECT_EQ(::GetModuleHandleA(runtime), nullptr) << runtime;
}

}  // namespace
}  // namespace pq
