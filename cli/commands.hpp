// The tool's commands, each over one pelquor::Archive. A command prints its
// results on stdout and returns an exit status; a failure of the library
// reaches the caller as a pelquor::Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelquor::cli {

struct Request {
    std::string archive;
    bool verbose = false;
    std::vector<std::string> files;  // add
    std::string file;                // insert
    std::int32_t index = 0;          // insert, remove, fetch
    std::string target;              // fetch
    std::string directory;           // extract, pack
    std::string name;                // find
    std::string key;                 // encrypt, decrypt: a decimal integer of any length
    std::vector<std::string> names;  // cat: names, or indexes with by_index; extract: patterns
    bool by_index = false;           // cat
    bool foreground = false;         // mount
};

int run_list(const Request& rq);
int run_add(const Request& rq);
int run_insert(const Request& rq);
int run_remove(const Request& rq);
int run_find(const Request& rq);
int run_fetch(const Request& rq);
int run_extract(const Request& rq);
int run_pack(const Request& rq);
int run_encrypt(const Request& rq);
int run_decrypt(const Request& rq);
int run_count(const Request& rq);
int run_check(const Request& rq);
int run_cat(const Request& rq);
// Linux only: FUSE is Linux's.
int run_mount(const Request& rq);

// An index written in decimal digits, leading zeros allowed ("010" is ten),
// from 0 to 2147483647; nothing for any other text ("0x2", "-1", "1e3").
std::optional<std::int32_t> decimal_index(const std::string& text);
// Whether a key is a decimal integer: an optional sign and digits.
bool is_decimal_integer(const std::string& text);
// The low 32 bits of a decimal integer of any length, read as a signed
// number: what the library does with the whole part of a key.
std::int32_t low_32_bits(const std::string& decimal);

}  // namespace pelquor::cli
