// A stand-in for a virus scanner or an indexer: it opens files the way they
// do, for reading and sharing reading only, so that while it looks nobody
// may write, replace, rename or delete the file.
//
//   pelquor_scanner watch SEED HOLD_MIN HOLD_MAX STOP DIR...
//       watches each folder (not its subfolders) and, 1-50 ms after a file
//       in it is created, changed or renamed to, holds that file for a
//       random time between HOLD_MIN and HOLD_MAX milliseconds. A file it
//       cannot open yet (someone holds it without sharing reading) is tried
//       again every 10 ms for up to 500 ms; one that is gone is let be.
//   pelquor_scanner existing SEED HOLD_MIN HOLD_MAX STOP DIR...
//       two threads, each holding one random file of the folders after
//       another, for a random time between HOLD_MIN and HOLD_MAX ms, with
//       10-100 ms between two files.
//
// Once it watches, it sets the named event STOP-ready if there is one. It
// runs until the named event STOP is set, then prints how many holds it
// made and how many looks found the file held or gone, and exits.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

struct Settings {
    unsigned hold_min = 0;
    unsigned hold_max = 0;
    std::vector<std::string> dirs;
};

Settings g_settings;
volatile LONG g_holds = 0;
volatile LONG g_refused = 0;  // looks that found the file held without sharing reading, to the end
volatile LONG g_gone = 0;     // looks that found no file

// One generator for every thread, behind a lock.
CRITICAL_SECTION g_lock;
std::mt19937 g_random;
// The files a watcher's hold is pending or under way for: a second change
// of one of them meanwhile is the same look.
std::set<std::string> g_pending;

unsigned random_between(unsigned lo, unsigned hi) {
    ::EnterCriticalSection(&g_lock);
    unsigned v = std::uniform_int_distribution<unsigned>(lo, hi)(g_random);
    ::LeaveCriticalSection(&g_lock);
    return v;
}

// Opens a file as a scanner does and keeps it open for a random time.
// Returns false at once when it cannot be opened.
bool hold(const std::string& path, DWORD& error) {
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = ::GetLastError();
        return false;
    }
    ::InterlockedIncrement(&g_holds);
    ::Sleep(random_between(g_settings.hold_min, g_settings.hold_max));
    ::CloseHandle(h);
    return true;
}

bool held_elsewhere(DWORD e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED; }

// ---- watch ----

DWORD WINAPI look_later(void* arg) {
    std::string* path = static_cast<std::string*>(arg);
    ::Sleep(random_between(1, 50));
    for (int k = 0;; ++k) {
        DWORD e = NO_ERROR;
        if (hold(*path, e)) break;
        if (!held_elsewhere(e)) {
            ::InterlockedIncrement(&g_gone);
            break;
        }
        if (k == 50) {
            ::InterlockedIncrement(&g_refused);
            break;
        }
        ::Sleep(10);
    }
    ::EnterCriticalSection(&g_lock);
    g_pending.erase(*path);
    ::LeaveCriticalSection(&g_lock);
    delete path;
    return 0;
}

void schedule_look(const std::string& path) {
    ::EnterCriticalSection(&g_lock);
    bool fresh = g_pending.insert(path).second;
    ::LeaveCriticalSection(&g_lock);
    if (!fresh) return;
    HANDLE t = ::CreateThread(nullptr, 0, &look_later, new std::string(path), 0, nullptr);
    if (t) {
        ::CloseHandle(t);
    } else {
        ::EnterCriticalSection(&g_lock);
        g_pending.erase(path);
        ::LeaveCriticalSection(&g_lock);
    }
}

std::string narrow(const WCHAR* w, int chars) {
    int n = ::WideCharToMultiByte(CP_ACP, 0, w, chars, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_ACP, 0, w, chars, &s[0], n, nullptr, nullptr);
    return s;
}

// Watches one folder for good; the process ends it.
DWORD WINAPI watch_folder(void* arg) {
    const std::string& dir = *static_cast<const std::string*>(arg);
    HANDLE h = ::CreateFileA(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "scanner: cannot watch %s (error %lu)\n", dir.c_str(), ::GetLastError());
        std::exit(2);
    }
    alignas(DWORD) static thread_local unsigned char buf[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!::ReadDirectoryChangesW(h, buf, sizeof buf, FALSE,
                                     FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                         FILE_NOTIFY_CHANGE_SIZE,
                                     &got, nullptr, nullptr)) {
            std::fprintf(stderr, "scanner: watching %s failed (error %lu)\n", dir.c_str(), ::GetLastError());
            std::exit(2);
        }
        // got == 0: more changes than the buffer holds; the next ones come.
        for (DWORD at = 0; got != 0;) {
            const auto* n = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf + at);
            if (n->Action == FILE_ACTION_ADDED || n->Action == FILE_ACTION_MODIFIED ||
                n->Action == FILE_ACTION_RENAMED_NEW_NAME)
                schedule_look(dir + "\\" + narrow(n->FileName, static_cast<int>(n->FileNameLength / sizeof(WCHAR))));
            if (n->NextEntryOffset == 0) break;
            at += n->NextEntryOffset;
        }
    }
}

// ---- existing ----

std::vector<std::string> files_in(const std::vector<std::string>& dirs) {
    std::vector<std::string> out;
    for (const std::string& dir : dirs) {
        WIN32_FIND_DATAA d;
        HANDLE f = ::FindFirstFileA((dir + "\\*").c_str(), &d);
        if (f == INVALID_HANDLE_VALUE) continue;
        do {
            if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(dir + "\\" + d.cFileName);
        } while (::FindNextFileA(f, &d));
        ::FindClose(f);
    }
    return out;
}

DWORD WINAPI hold_existing(void*) {
    for (;;) {
        std::vector<std::string> files = files_in(g_settings.dirs);
        if (files.empty()) {
            ::Sleep(10);
            continue;
        }
        DWORD e = NO_ERROR;
        if (!hold(files[random_between(0, static_cast<unsigned>(files.size() - 1))], e))
            ::InterlockedIncrement(held_elsewhere(e) ? &g_refused : &g_gone);
        // On to the next file.
        ::Sleep(random_between(10, 100));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s watch|existing SEED HOLD_MIN HOLD_MAX STOP DIR...\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    g_random.seed(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
    g_settings.hold_min = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    g_settings.hold_max = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    HANDLE stop = ::CreateEventA(nullptr, TRUE, FALSE, argv[5]);
    for (int i = 6; i < argc; ++i) g_settings.dirs.push_back(argv[i]);
    if (!stop || (mode != "watch" && mode != "existing") || g_settings.hold_min > g_settings.hold_max) {
        std::fprintf(stderr, "scanner: bad arguments\n");
        return 2;
    }
    ::InitializeCriticalSection(&g_lock);

    if (mode == "watch") {
        for (const std::string& dir : g_settings.dirs) {
            HANDLE t = ::CreateThread(nullptr, 0, &watch_folder, const_cast<std::string*>(&dir), 0, nullptr);
            if (!t) return 2;
            ::CloseHandle(t);
        }
    } else {
        for (int k = 0; k < 2; ++k) {
            HANDLE t = ::CreateThread(nullptr, 0, &hold_existing, nullptr, 0, nullptr);
            if (!t) return 2;
            ::CloseHandle(t);
        }
    }
    // The watches are set up once each thread is in its first wait.
    ::Sleep(200);
    HANDLE ready = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, (std::string(argv[5]) + "-ready").c_str());
    if (ready) ::SetEvent(ready);
    ::WaitForSingleObject(stop, INFINITE);
    std::printf("scanner: %ld holds, %ld looks found the file held, %ld found it gone\n", g_holds, g_refused, g_gone);
    std::fflush(stdout);
    // Ends every thread, and with them the holds under way.
    ::ExitProcess(0);
}
