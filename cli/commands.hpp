// The tool's commands, each over one pelquor::Archive. A command prints its
// results on stdout and returns an exit status; a failure of the library
// reaches the caller as a pelquor::Error.
#pragma once

#include <cstdint>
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
    std::int64_t key = 0;            // encrypt, decrypt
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

}  // namespace pelquor::cli
