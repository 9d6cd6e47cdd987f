// A host that works on an archive through PELQUOR.dll while a scanner
// (pelquor_scanner.exe, beside it) keeps opening its files the way virus
// scanners and indexers do.
//
//   pelquor_scanner_host DIR SEED [CALLS [SETTING]]
//
// For each setting below (or the one numbered SETTING, from 0), in a fresh
// folder under DIR: starts the scanner, makes CALLS mixed calls (the
// setting's own number when not given or 0) of
// _add, _insert, _remove, _compact, _extract (into a folder the scanner
// watches) and _encrypt followed by _decrypt, and after every call checks:
// - the archive's bytes are those before the call when it failed and those
//   the call makes when it succeeded (the format and the cipher are computed
//   here, not taken from the library), so nothing is lost or wrong;
// - no work file and no unfinished output remains;
// - an extraction wrote every entry's bytes;
// - the library's own view agrees (_count, every _name, a _size and a _numb).
// A call may fail only as a whole: -3 or "", with the archive as it was.
// Prints one line of figures per setting and exits 1 when anything was lost
// or wrong, or when more calls failed than the setting's share allows (for
// a share above 0, more than is likely at that share; see within()).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/api.hpp"

namespace {

const pq::Api& lib() { return pq::api(); }

using Entry = std::pair<std::string, std::string>;
using Entries = std::vector<Entry>;

// ---- the format and the cipher ----

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string serialize(const Entries& entries) {
    std::string out;
    put32(out, static_cast<std::uint32_t>(entries.size()));
    for (const auto& [name, data] : entries) {
        out += static_cast<char>(name.size());
        out += name;
        put32(out, static_cast<std::uint32_t>(data.size()));
        out += data;
    }
    return out;
}

bool parse(const std::string& bytes, Entries& out) {
    out.clear();
    auto get32 = [&](std::size_t at, std::uint32_t& v) {
        if (at + 4 > bytes.size()) return false;
        v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        return true;
    };
    std::uint32_t count;
    if (!get32(0, count) || count > 1000000) return false;
    std::size_t at = 4;
    for (std::uint32_t k = 0; k < count; ++k) {
        if (at >= bytes.size()) return false;
        std::size_t len = static_cast<unsigned char>(bytes[at++]);
        if (at + len > bytes.size()) return false;
        std::string name = bytes.substr(at, len);
        at += len;
        std::uint32_t size;
        if (!get32(at, size) || at + 4 + size > bytes.size()) return false;
        out.emplace_back(name, bytes.substr(at + 4, size));
        at += 4 + size;
    }
    return at == bytes.size();
}

std::string scrambled(std::string bytes, int key, int sign) {
    static const int kMultipliers[3] = {167, 59, 233};
    for (std::size_t p = 0; p < bytes.size(); ++p)
        bytes[p] = static_cast<char>((static_cast<unsigned char>(bytes[p]) + sign * kMultipliers[p % 3] * key) & 0xFF);
    return bytes;
}

// ---- files, as another program sees them ----

bool exists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Reads sharing reading and writing, as the scanner's looks allow; a
// scanner's open in the same instant is tried again.
bool read_whole(const std::string& path, std::string& out) {
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int k = 0; k < 200 && h == INVALID_HANDLE_VALUE; ++k) {
        h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_SHARING_VIOLATION) return false;
        if (h == INVALID_HANDLE_VALUE) ::Sleep(5);
    }
    if (h == INVALID_HANDLE_VALUE) return false;
    out.clear();
    char buf[65536];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ::ReadFile(h, buf, sizeof buf, &got, nullptr) != 0) && got > 0) out.append(buf, got);
    ::CloseHandle(h);
    return ok;
}

bool write_new(const std::string& path, const std::string& bytes) {
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    bool ok = bytes.empty() || (::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
                                put == bytes.size());
    ::CloseHandle(h);
    return ok;
}

// Deletes a file of the host's own once the scanner lets go of it.
void delete_soon(const std::string& path) {
    for (int k = 0; k < 400 && !::DeleteFileA(path.c_str()) && exists(path); ++k) ::Sleep(5);
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    WIN32_FIND_DATAA d;
    HANDLE f = ::FindFirstFileA((dir + "\\*").c_str(), &d);
    if (f == INVALID_HANDLE_VALUE) return out;
    do {
        if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(d.cFileName);
    } while (::FindNextFileA(f, &d));
    ::FindClose(f);
    return out;
}

double now_ms() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(freq.QuadPart);
}

// ---- the scanner ----

class Scanner {
public:
    Scanner(const std::string& mode, unsigned seed, unsigned hold_min, unsigned hold_max,
            const std::vector<std::string>& dirs) {
        stop_name_ = "pelquor-scanner-stop-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(seed);
        stop_ = ::CreateEventA(nullptr, TRUE, FALSE, stop_name_.c_str());
        HANDLE ready = ::CreateEventA(nullptr, TRUE, FALSE, (stop_name_ + "-ready").c_str());
        char self[MAX_PATH];
        DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
        std::string exe(self, n);
        exe = exe.substr(0, exe.find_last_of("\\/") + 1) + "pelquor_scanner.exe";
        std::string line = "\"" + exe + "\" " + mode + " " + std::to_string(seed) + " " + std::to_string(hold_min) +
                           " " + std::to_string(hold_max) + " " + stop_name_;
        for (const std::string& d : dirs) line += " \"" + d + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        if (!::CreateProcessA(exe.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &process_)) {
            std::fprintf(stderr, "host: cannot start %s (error %lu)\n", exe.c_str(), ::GetLastError());
            std::exit(2);
        }
        ::CloseHandle(process_.hThread);
        // Its watches are set up before the first change comes.
        HANDLE both[2] = {ready, process_.hProcess};
        if (::WaitForMultipleObjects(2, both, FALSE, 120000) != WAIT_OBJECT_0) {
            std::fprintf(stderr, "host: the scanner did not start\n");
            std::exit(2);
        }
        ::CloseHandle(ready);
    }
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Stops it and waits for its figures; false when it died meanwhile.
    bool stop() {
        DWORD code = 1;
        bool alive = ::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
        ::SetEvent(stop_);
        ::WaitForSingleObject(process_.hProcess, 60000);
        ::GetExitCodeProcess(process_.hProcess, &code);
        ::CloseHandle(process_.hProcess);
        ::CloseHandle(stop_);
        return alive && code == 0;
    }

private:
    std::string stop_name_;
    HANDLE stop_;
    PROCESS_INFORMATION process_{};
};

// ---- one setting ----

struct Setting {
    const char* what;
    const char* mode;  // the scanner's, or none
    unsigned hold_min, hold_max;
    int calls;
    double failures_allowed;  // as a share of all calls
};

// The first, with nobody else there, shows what the calls cost undisturbed.
const Setting kSettings[] = {
    {"no scanner", nullptr, 0, 0, 50, 0.0},
    {"scanner, holds 20-100 ms", "watch", 20, 100, 200, 0.0},
    {"scanner, holds 100-300 ms", "watch", 100, 300, 200, 0.0},
    {"scanner, holds 500-1500 ms", "watch", 500, 1500, 80, 0.01},
    {"two holders of existing files, 200-1000 ms", "existing", 200, 1000, 150, 0.01},
};

struct Figures {
    int calls = 0, failed = 0;
    int views = 0, views_failed = 0;
    int wrong = 0;
    std::map<std::string, int> failed_by_kind;
    double longest_ms = 0, total_ms = 0;
    std::string longest_kind;
};

class Run {
public:
    Run(const std::string& dir, unsigned seed) : dir_(dir), arc_(dir + "\\test.pq"), random_(seed) {
        for (const char* sub : {"\\src", "\\pack", "\\out"}) ::CreateDirectoryA((dir + sub).c_str(), nullptr);
        // The user's other files beside the archive, which a scanner looks
        // at too.
        for (int k = 0; k < 16; ++k)
            if (!write_new(dir + "\\note" + std::to_string(k) + ".txt", fresh_data())) std::exit(2);
        // A first archive of a few entries, written by the library itself.
        lib().set(arc_.c_str());
        for (int k = 0; k < 6; ++k) add();
        figures_ = Figures{};
    }

    void call() {
        if (scrambled_key_ != 0) {
            // Put right before anything else.
            decrypt();
        } else {
            int pick = std::uniform_int_distribution<int>(0, 99)(random_);
            std::size_t n = model_.size();
            if (n > 14 && pick < 54) pick = 40;  // a removal, to keep the archive small
            if (pick < 22) add();
            else if (pick < 36) insert();
            else if (pick < 54) n > 2 ? remove() : add();
            else if (pick < 63) compact();
            else if (pick < 90) extract();
            else encrypt();
        }
        if (scrambled_key_ == 0) view();
        check_leftovers();
    }

    const Figures& figures() const { return figures_; }

private:
    std::string fresh_data() {
        std::size_t size = std::uniform_int_distribution<std::size_t>(0, 40000)(random_);
        std::string d(size, '\0');
        for (char& c : d) c = static_cast<char>(random_() & 0xFF);
        return d;
    }

    std::string fresh_name(const char* stem) { return stem + std::to_string(next_name_++) + ".bin"; }

    // A call's outcome against the archive before and after: `ok` says
    // whether it reported success; the archive must then hold `if_ok`, and
    // the bytes before otherwise.
    void judge(const char* kind, bool ok, const std::string& if_ok, double started) {
        double took = now_ms() - started;
        ++figures_.calls;
        figures_.total_ms += took;
        if (took > figures_.longest_ms) {
            figures_.longest_ms = took;
            figures_.longest_kind = kind;
        }
        std::string now;
        if (!read_whole(arc_, now)) {
            wrong(kind, "the archive cannot be read");
            return;
        }
        if (!ok) {
            ++figures_.failed;
            ++figures_.failed_by_kind[kind];
            if (now != bytes_) wrong(kind, "failed, and the archive changed");
            return;
        }
        if (now != if_ok) {
            wrong(kind, now == bytes_ ? "reported success, and the archive did not change"
                                      : "the archive is neither the old nor the new one");
            return;
        }
        bytes_ = now;
    }

    void wrong(const char* kind, const std::string& what) {
        ++figures_.wrong;
        std::printf("  WRONG after %s (call %d): %s\n", kind, figures_.calls, what.c_str());
        // Go on from what is there, so one fault is counted once.
        read_whole(arc_, bytes_);
        if (scrambled_key_ == 0) parse(bytes_, model_);
    }

    // Writes a new source file, hands it to `call`, and deletes it again.
    void with_source(const char* kind, const std::function<double(const std::string&)>& call,
                     const std::function<void(Entries&, Entry)>& place) {
        Entry e{fresh_name("s"), fresh_data()};
        ever_stored_[e.first] = e.second;
        std::string path = dir_ + "\\src\\" + e.first;
        if (!write_new(path, e.second)) std::exit(2);
        Entries after = model_;
        place(after, e);
        double t = now_ms();
        double r = call(path);
        bool ok = r == static_cast<double>(e.second.size());
        if (!ok && r != -3) wrong(kind, "returned " + std::to_string(r));
        judge(kind, ok, serialize(after), t);
        if (ok) model_ = after;
        delete_soon(path);
    }

    void add() {
        with_source("add", [](const std::string& p) { return lib().add(p.c_str()); },
                    [](Entries& m, Entry e) { m.push_back(std::move(e)); });
    }

    void insert() {
        std::size_t at = std::uniform_int_distribution<std::size_t>(0, model_.size())(random_);
        with_source("insert", [at](const std::string& p) { return lib().insert(p.c_str(), static_cast<double>(at)); },
                    [at](Entries& m, Entry e) { m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), std::move(e)); });
    }

    void remove() {
        std::size_t at = std::uniform_int_distribution<std::size_t>(0, model_.size() - 1)(random_);
        Entries after = model_;
        after.erase(after.begin() + static_cast<std::ptrdiff_t>(at));
        double t = now_ms();
        std::string r = lib().remove(static_cast<double>(at));
        bool ok = !r.empty();
        if (ok && r != model_[at].first) wrong("remove", "named " + r + ", not " + model_[at].first);
        judge("remove", ok, serialize(after), t);
        if (!ok) return;
        model_ = after;
        // The extracted copy goes too, so the folders stay small.
        delete_soon(dir_ + "\\out\\" + r);
    }

    // Packs three new files; the archive gets them in the listing's order.
    void compact() {
        Entries items;
        for (int k = 0; k < 3; ++k) {
            items.emplace_back(fresh_name("p"), fresh_data());
            ever_stored_[items.back().first] = items.back().second;
            if (!write_new(dir_ + "\\pack\\" + items.back().first, items.back().second)) std::exit(2);
        }
        double t = now_ms();
        double r = lib().compact((dir_ + "\\pack\\").c_str());
        bool ok = r == 3;
        if (!ok && r != -3) wrong("compact", "returned " + std::to_string(r));
        Entries after = model_;
        Entries got;
        std::string now;
        if (ok && read_whole(arc_, now) && parse(now, got) && got.size() == model_.size() + 3) {
            // The new entries, in the order they were packed.
            Entries added(got.end() - 3, got.end()), sorted_added = added, sorted_items = items;
            std::sort(sorted_added.begin(), sorted_added.end());
            std::sort(sorted_items.begin(), sorted_items.end());
            if (sorted_added == sorted_items) items = added;
        }
        after.insert(after.end(), items.begin(), items.end());
        judge("compact", ok, serialize(after), t);
        if (ok) model_ = after;
        for (const Entry& e : items) delete_soon(dir_ + "\\pack\\" + e.first);
    }

    void extract() {
        double t = now_ms();
        double r = lib().extract((dir_ + "\\out\\").c_str());
        bool ok = r == static_cast<double>(model_.size());
        if (!ok && r != -3) wrong("extract", "returned " + std::to_string(r));
        judge("extract", ok, bytes_, t);
        if (ok) {
            for (const auto& [name, data] : model_)
                if (!exists(dir_ + "\\out\\" + name)) wrong("extract", name + " was not written");
        }
        // Every name is used once, so every output there, from this call or
        // an earlier one, whether the call failed or not, holds its whole
        // entry.
        for (const std::string& name : names_in(dir_ + "\\out")) {
            auto known = ever_stored_.find(name);
            std::string got;
            if (known != ever_stored_.end() && (!read_whole(dir_ + "\\out\\" + name, got) || got != known->second))
                wrong("extract", name + " does not hold its entry");
        }
    }

    void encrypt() {
        int key = std::uniform_int_distribution<int>(1, 255)(random_);
        double t = now_ms();
        double r = lib().encrypt(key);
        if (r != 1 && r != -3) wrong("encrypt", "returned " + std::to_string(r));
        std::string after = scrambled(bytes_, key, +1);
        judge("encrypt", r == 1, after, t);
        if (r == 1) scrambled_key_ = key;
    }

    void decrypt() {
        double t = now_ms();
        double r = lib().decrypt(scrambled_key_);
        if (r != 1 && r != -3) wrong("decrypt", "returned " + std::to_string(r));
        std::string after = scrambled(bytes_, scrambled_key_, -1);
        judge("decrypt", r == 1, after, t);
        if (r == 1) scrambled_key_ = 0;
    }

    // The library's own view of the archive; a failed read is a call that
    // failed, an answer that differs is wrong.
    void view() {
        auto seen = [&](bool failed, bool right, const std::string& what) {
            ++figures_.views;
            if (failed) ++figures_.views_failed;
            else if (!right) wrong("a look", what);
        };
        double n = lib().count();
        seen(n == -2, n == static_cast<double>(model_.size()), "_count " + std::to_string(n));
        for (std::size_t k = 0; k < model_.size(); ++k) {
            std::string name = lib().name(static_cast<double>(k));
            seen(name.empty(), name == model_[k].first, "_name " + name);
        }
        if (model_.empty()) return;
        std::size_t k = std::uniform_int_distribution<std::size_t>(0, model_.size() - 1)(random_);
        double size = lib().size(static_cast<double>(k));
        seen(size == -3, size == static_cast<double>(model_[k].second.size()), "_size " + std::to_string(size));
        double at = lib().numb(model_[k].first.c_str());
        seen(at == -3, at == static_cast<double>(k), "_numb " + std::to_string(at));
    }

    void check_leftovers() {
        if (exists(arc_ + "1")) wrong("a call", "the work file remains");
        for (const std::string& name : names_in(dir_ + "\\out"))
            if (name.find(".pelquor-") != std::string::npos) wrong("a call", "the unfinished output " + name + " remains");
    }

    std::string dir_, arc_;
    std::mt19937 random_;
    Entries model_;
    std::map<std::string, std::string> ever_stored_;  // every name given out, and its bytes
    std::string bytes_ = serialize({});
    int scrambled_key_ = 0;
    int next_name_ = 0;
    Figures figures_;
};

// Whether `failed` failures in `n` calls are still likely (one chance in a
// hundred or more) if each call fails with probability `rate`: a few
// hundred calls cannot show a share of 1 % more closely, while a rate
// several times higher is caught.
bool within(int failed, int n, double rate) {
    if (failed == 0) return true;
    if (rate <= 0) return false;
    double below = 0, term = std::pow(1 - rate, n);  // P(k failures), from k = 0
    for (int k = 0; k < failed; ++k) {
        below += term;
        term *= static_cast<double>(n - k) / (k + 1) * rate / (1 - rate);
    }
    return 1 - below >= 0.01;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR SEED [CALLS [SETTING]]\n", argv[0]);
        return 2;
    }
    std::string root = argv[1];
    unsigned seed = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    int calls = argc > 3 ? std::atoi(argv[3]) : 0;
    int only = argc > 4 ? std::atoi(argv[4]) : -1;
    bool all_met = true;
    int index = 0;
    for (const Setting& s : kSettings) {
        if (only >= 0 && index != only) {
            ++index;
            continue;
        }
        std::string dir = root + "\\setting" + std::to_string(index++);
        ::CreateDirectoryA(dir.c_str(), nullptr);
        Run run(dir, seed);
        std::optional<Scanner> scanner;
        if (s.mode)
            scanner.emplace(s.mode, seed, s.hold_min, s.hold_max,
                            std::vector<std::string>{dir, dir + "\\src", dir + "\\pack", dir + "\\out"});
        double started = now_ms();
        int n = calls > 0 ? calls : s.calls;
        for (int k = 0; k < n; ++k) run.call();
        bool scanner_ok = !scanner || scanner->stop();
        const Figures& f = run.figures();
        std::string kinds;
        for (const auto& [kind, count] : f.failed_by_kind) kinds += " " + kind + " " + std::to_string(count);
        // The share allowed holds for the mixed calls and for the looks alike.
        bool met = f.wrong == 0 && scanner_ok && within(f.failed, f.calls, s.failures_allowed) &&
                   within(f.views_failed, f.views, s.failures_allowed);
        std::printf("%s: %s: %d calls, %d failed (%.2f %%%s); %d looks, %d failed; %d wrong; "
                    "call %.0f ms on average, longest %.0f ms (%s); %.0f s in all\n",
                    met ? "ok" : "FAILED", s.what, f.calls, f.failed, 100.0 * f.failed / f.calls, kinds.c_str(),
                    f.views, f.views_failed, f.wrong, f.total_ms / f.calls, f.longest_ms, f.longest_kind.c_str(),
                    (now_ms() - started) / 1000.0);
        if (!scanner_ok) std::printf("  the scanner did not run to the end\n");
        std::fflush(stdout);
        all_met = all_met && met;
    }
    return all_met ? 0 : 1;
}
