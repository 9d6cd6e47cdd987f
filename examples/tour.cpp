// A C++ host: the C++ interface on one archive.
//
//   tour ARCHIVE OUTDIR FILE...
//
// Adds the files in one rewrite, lists the archive in one walk, finds the
// first file by its stored name and writes it into OUTDIR, scrambles and
// restores the archive, checks it, and shows how a failure is reported.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "pelquor.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ARCHIVE OUTDIR FILE...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> files(argv + 3, argv + argc);
    try {
        pelquor::Archive archive(argv[1]);

        auto sizes = archive.add_all(files);
        if (!sizes) {
            std::fprintf(stderr, "a file to add does not exist\n");
            return 1;
        }
        std::printf("added %zu files\n", sizes->size());

        for (const pelquor::Entry& e : archive.entries())
            std::printf("entry %s: %d bytes at offset %lld\n", e.name.c_str(), static_cast<int>(e.size),
                        static_cast<long long>(e.offset));

        std::string first = pelquor::file_part(files.front());
        std::optional<std::int32_t> at = archive.find(first);
        if (!at) return 1;
        std::string written = archive.fetch(std::string(argv[2]) + "/", *at);
        std::printf("fetched entry %d (%s) into %s\n", static_cast<int>(*at), written.c_str(), argv[2]);

        archive.encrypt(77);
        archive.decrypt(77);
        pelquor::CheckReport report = archive.check();
        std::printf("after encrypt and decrypt: %s, %d entries\n", report.sound ? "sound" : report.fault.c_str(),
                    static_cast<int>(report.count));
    } catch (const pelquor::Error& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }

    // Failures are exceptions that name the file and the cause.
    try {
        pelquor::Archive(std::string(argv[1]) + ".missing").count();
    } catch (const pelquor::Error& e) {
        std::printf("as expected: %s (%s)\n", e.what(), e.kind() == pelquor::ErrorKind::open ? "open" : "other");
    }
    return 0;
}
