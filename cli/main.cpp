// pelquor COMMAND ARCHIVE [ARGS]: the archive library on the command line.
//
// Exit status: 0 when the command did its work, 1 when it failed (the
// reason is one line on stderr: "pelquor: <file>: <what>: <cause>"), 2 when
// the command line itself is wrong.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <new>

#include "commands.hpp"
#include "pelquor.hpp"
#include "terminal.hpp"

namespace {

using namespace pelquor::cli;

// One row of the command table. A null arguments means the command takes only ARCHIVE (list,
// count, check), and changes_entries is read after the parse to choose the failure message for an
// archive that cannot be read.
struct Command {
    const char* name;
    const char* summary;
    int (*run)(const Request&);
    // Adds the command's arguments after ARCHIVE.
    std::function<void(CLI::App&, Request&)> arguments;
    // Changes the entries, and so first walks the archive to its end.
    bool changes_entries = false;
};

// Arguments are taken as written. CLI11 reads an argument of the form
// "[a,b]" given to a list (the files of add, the names of cat, the patterns
// of extract) as the values a and b, so that a file called "[x]" would be
// the file x. Such an argument gets a mark at its end before the parse,
// which CLI11 leaves alone, and loses it again after; an argument that
// already ends with the mark gets one more, so that no argument is ever
// mistaken for another.
constexpr char kMark = '\x1f';

// Marks an argument shaped like a list ("[x]" becomes "[x]" plus the mark) or one already ending
// in the mark ("a" plus the mark gains a second one); any other text, and the empty string, passes
// unchanged.
std::string mark(std::string arg) {
    if (!arg.empty() && ((arg.front() == '[' && arg.back() == ']') || arg.back() == kMark)) arg += kMark;
    return arg;
}

// Takes off exactly one trailing mark, so each argument that mark() changed comes back as written,
// and one that already ended in the mark keeps that mark.
std::string unmark(std::string arg) {
    if (!arg.empty() && arg.back() == kMark) arg.pop_back();
    return arg;
}

// Every string field a command-line argument can reach is unmarked, because mark() is applied to
// every argument whatever its field; fields that were never set stay empty. The index is not here:
// it goes through decimal_index, which the marked form never passes.
void unmark_all(Request& rq) {
    for (std::string* field : {&rq.archive, &rq.file, &rq.target, &rq.directory, &rq.name, &rq.key})
        *field = unmark(*field);
    for (std::vector<std::string>* list : {&rq.files, &rq.names})
        for (std::string& item : *list) item = unmark(item);
}

// INDEX is read as text so its validator can refuse, as a usage error, any text decimal_index
// rejects; rq.index then receives the parsed value.
void add_index(CLI::App& sub, Request& rq, const char* what) {
    sub.add_option_function<std::string>(
           "INDEX", [&rq](const std::string& text) { rq.index = decimal_index(text).value_or(0); }, what)
        ->required()
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                // An empty string accepts the text. Otherwise the message shows the argument
                // without its mark: a "[5]" argument arrives as "[5]" plus the mark, fails, and is
                // quoted as "not [5]".
                return decimal_index(text) ? ""
                                           : "an index is a whole number from 0 to 2147483647 in decimal digits, "
                                             "not " + unmark(text);
            },
            "", "index"));
}

// KEY stays text because it may be longer than any integer type; is_decimal_integer admits an
// optional sign followed by digits.
void add_key(CLI::App& sub, Request& rq) {
    sub.add_option("KEY", rq.key,
                   "a whole number of any length, negative ones included; decrypt with the key the archive was "
                   "encrypted with (only the key modulo 256 counts)")
        ->required()
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                return is_decimal_integer(text) ? "" : "a key is a whole number in decimal digits, not " + unmark(text);
            },
            "", "key"));
}

// A null fourth field means the command takes only ARCHIVE; a true fifth field marks the commands
// that rewrite the archive's entries.
std::vector<Command> commands() {
    return {
        {"list", "Print every entry: index, size in bytes, name.", run_list, nullptr},
        {"count", "Print the number of entries the archive's header states.", run_count, nullptr},
        {"find", "Print the index of the first entry with exactly this name (exit 1 when there is none).", run_find,
         [](CLI::App& s, Request& rq) { s.add_option("NAME", rq.name, "the stored name, case-sensitive")->required(); }},
        {"add", "Append files as new entries, in one rewrite of the archive (created when missing).", run_add,
         [](CLI::App& s, Request& rq) {
             // A list option takes every remaining argument, so each one after ARCHIVE is a file.
             s.add_option("FILE", rq.files, "files to store, each under the name after its last '/'")
                 ->required();
         },
         true},
        {"insert", "Store a file as a new entry before entry INDEX (INDEX = count appends).", run_insert,
         [](CLI::App& s, Request& rq) {
             // INDEX is added before FILE, and positional arguments are filled in the order they
             // were added.
             add_index(s, rq, "the position the new entry takes, 0 for the first");
             s.add_option("FILE", rq.file, "the file to store")->required();
         },
         true},
        {"remove", "Remove entry INDEX.", run_remove,
         [](CLI::App& s, Request& rq) { add_index(s, rq, "the entry to remove, 0 for the first"); }, true},
        {"fetch", "Write entry INDEX to TARGET: a file path, or a directory to write it into under its stored name "
                  "(default: the current directory).",
         run_fetch,
         [](CLI::App& s, Request& rq) {
             add_index(s, rq, "the entry to write, 0 for the first");
             // TARGET is optional; left empty, the command's summary takes the current directory.
             s.add_option("TARGET", rq.target, "output file or directory");
         }},
        {"extract", "Write every entry into DIR (default: the current directory) under its stored name, or with "
                    "patterns only the entries whose names match one; existing files are replaced. Of entries with "
                    "equal names the first is written, as cat, find and mount take it. An entry whose name cannot "
                    "be a file name here (one holding '/', '.', '..') is left out, and so is each later entry of a "
                    "name already written: each is named on stderr and the others are still written. Exit 1 when a "
                    "name was refused or a pattern matches no entry, 0 when only later entries of equal names were "
                    "left out.",
         run_extract,
         [](CLI::App& s, Request& rq) {
             // DIR is added first, so the first argument after ARCHIVE is always the directory and
             // never a pattern.
             s.add_option("DIR", rq.directory, "an existing directory; it comes before the patterns");
             s.add_option("PATTERN", rq.names,
                                     "shell wildcards ('*', '?', '[a-z]'; quote them) matched against the stored "
                                     "names; '*' matches names starting with '.' too");
         }},
        {"cat", "Write the bytes of the first entry of each NAME to standard output, in order. Exit 1 when a NAME "
                "names no entry, after the others are written.",
         run_cat,
         [](CLI::App& s, Request& rq) {
             s.add_flag("-i,--index", rq.by_index, "NAMEs are indexes, 0 for the first entry");
             s.add_option("NAME", rq.names, "stored names, case-sensitive (indexes with -i)")
                 ->required();
         }},
        {"pack", "Append every file of DIR in one rewrite (the archive is created when missing). An archive is "
                 "flat: it holds files, no folders, so subfolders (and links to them), FIFOs, sockets and files "
                 "that cannot be read are left out, each named on stderr, and the others are stored; exit 1 when "
                 "anything was left out.",
         run_pack,
         [](CLI::App& s, Request& rq) { s.add_option("DIR", rq.directory, "the directory to pack")->required(); },
         true},
        {"encrypt", "Scramble every byte of the archive with a numeric key.", run_encrypt, add_key},
        {"decrypt", "Restore an archive scrambled with the same key.", run_decrypt, add_key},
        {"check", "Walk the archive and report its first structural fault, or that it is sound; explain a left-over "
                  "work file. Exit 1 when the archive is damaged or a work file is left.",
         run_check, nullptr},
#ifndef _WIN32
        {"mount", "Show the archive as a read-only folder at DIR, one file per entry, until it is unmounted with "
                  "'fusermount3 -u DIR'; returns once the folder is there. Changes to the archive show at the next "
                  "look. Entries whose names cannot be file names, and later entries of a name already shown, are "
                  "left out and named on stderr.",
         run_mount,
         [](CLI::App& s, Request& rq) {
             // The mount command exists only off Windows, so there "mount" is reported as an
             // unknown command at the check below.
             s.add_flag("-f,--foreground", rq.foreground, "stay in the foreground; Ctrl-C unmounts");
             s.add_option("DIR", rq.directory, "an empty directory")->required();
         }},
#endif
    };
}

}  // namespace

int main(int argc, char** argv) {
    keep_standard_streams_apart();
    CLI::App app{"pelquor: many files in one archive file.\n"
                 "Every change rewrites the archive through its work file (the archive's name with \"1\" "
                 "appended), so a change that fails leaves the archive as it was.",
                 "pelquor"};
    // --version prints and throws CLI::Success, which the catch below turns into the exit.
    app.set_version_flag("--version", std::string("pelquor ") + PELQUOR_VERSION);
    // Exactly one command: none raises a RequiredError, which is handled below with its own
    // message.
    app.require_subcommand(1);
    // Options unknown to a subcommand pass up to the main app, which is what lets -v come after
    // the command.
    app.fallthrough();
    // One Request is shared by every subcommand's options; only the fields of the command that was
    // parsed get filled.
    Request rq;
    app.add_flag("-v,--verbose", rq.verbose, "print the names of the files and entries written");
    app.footer("-v may come before or after the command: pack, add, insert, remove, fetch and extract then\n"
               "print the names of the entries or files they wrote.\n"
               "Run 'pelquor COMMAND --help' for a command's arguments.\n"
               "Exit status: 0 done, 1 the command failed, 2 wrong usage.");

    // Set by the parsed subcommand's callback. After a parse that did not throw, it holds that
    // command's function.
    int (*selected)(const Request&) = nullptr;
    std::vector<Command> table = commands();
    for (Command& c : table) {
        CLI::App* sub = app.add_subcommand(c.name, c.summary);
        sub->add_option("ARCHIVE", rq.archive, "the archive file")->required();
        if (c.arguments) c.arguments(*sub, rq);
        // The function pointer is captured by value; selected is captured by reference and
        // outlives the parse.
        auto run = c.run;
        sub->callback([&selected, run] { selected = run; });
    }

    // CLI11 would take an unknown command for a stray argument, and report
    // a missing command before an unknown option.
    if (argc > 1 && argv[1][0] == '-') {
        // Only the first argument is checked here; an option after the command is left to CLI11.
        std::string first = argv[1];
        if (first != "-v" && first != "--verbose" && first != "-h" && first != "--help" && first != "--version") {
            complain(first + ": unknown option (see 'pelquor --help')");
            return kUsage;
        }
    }
    if (argc > 1 && argv[1][0] != '-') {
        bool known = false;
        // The name is compared against the table, so a command compiled out is unknown here.
        for (const Command& c : table) known = known || std::string(c.name) == argv[1];
        if (!known) {
            complain(std::string(argv[1]) + ": unknown command (see 'pelquor --help')");
            return kUsage;
        }
    }
    try {
        std::vector<std::string> args;
        // The vector form of CLI11's parse takes the arguments in reverse order; argv[0], the
        // program name, is left out.
        for (int i = argc - 1; i > 0; --i) args.push_back(mark(argv[i]));
        app.parse(args);
        // Unmarked only after the parse, so commands see each argument exactly as it was typed.
        unmark_all(rq);
    } catch (const CLI::Success& e) {
        // Prints the help or version text and returns its status.
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        // No command was given, only nothing or -v. For example "pelquor -v" gets this line
        // instead of CLI11's message about a missing subcommand.
        if (app.get_subcommands().empty() && e.get_name() == "RequiredError" &&
            (argc < 2 || std::string(argv[1]) == "-v" || std::string(argv[1]) == "--verbose")) {
            complain("a command is needed (see 'pelquor --help')");
            return kUsage;
        }
        std::string where;
        // With at most one command parsed, where is " add" for add, pointing the hint at "pelquor
        // add --help".
        for (const CLI::App* sub : app.get_subcommands()) where = std::string(" ") + sub->get_name();
        std::string what = e.what();
        // CLI11's message may quote an argument with its mark, so every mark is removed.
        what.erase(std::remove(what.begin(), what.end(), kMark), what.end());
        complain(what + " (see 'pelquor" + where + " --help')");
        return kUsage;
    }

    bool changes_entries = false;
    // Each command has its own function, so only the selected command's row can set this.
    for (const Command& c : table) changes_entries = changes_entries || (c.run == selected && c.changes_entries);

    // kFailed stays if the command throws before returning.
    int status = kFailed;
    try {
        status = selected(rq);
    } catch (const pelquor::Error& e) {
        // During a change the archive sits under its work file's name, a
        // name the user never gave: a failure that names the work file
        // after it was put back concerns the archive.
        std::error_code ec;
        namespace fs = std::filesystem;
        // The error names the work file, its kind is not about the work file, and nothing is at
        // that path now, since the archive was put back. The message then names the archive
        // instead. Paths are normalized so "./a1" and "a1" compare equal.
        const bool about_work_file =
            !rq.archive.empty() && e.kind() != pelquor::ErrorKind::work_file &&
            fs::path(e.path()).lexically_normal() == fs::path(pelquor::Archive(rq.archive).work_file()).lexically_normal() &&
            !fs::exists(e.path(), ec);
        const std::string& about = about_work_file ? rq.archive : e.path();
        // A malformed or truncated archive fails a changing command before anything is written,
        // hence "nothing changed"; other commands report the library's own message.
        const bool not_archive = changes_entries && (e.kind() == pelquor::ErrorKind::malformed ||
                                                     e.kind() == pelquor::ErrorKind::truncated);
        if (not_archive)
            complain(about + ": not a Pelquor archive (or damaged): nothing changed (see 'pelquor check " +
                     rq.archive + "')");
        else if (selected == run_pack && e.kind() == pelquor::ErrorKind::refused)
            complain(pelquor::Error(e.kind(), about, e.reason()).what() +
                     std::string(" (an archive cannot be packed into itself: keep it outside the folder)"));
        else
            complain(pelquor::Error(e.kind(), about, e.reason()).what());
        // Follows every library failure, with the archive's name as given.
        advise_work_file(rq.archive);
        status = kFailed;
    } catch (const OutputFailed&) {
        // No line is written here for this failure; only the status changes.
        status = kFailed;
    } catch (const std::bad_alloc&) {
        complain(rq.archive + ": out of memory");
        status = kFailed;
    } catch (const std::exception& e) {
        complain(e.what());
        status = kFailed;
    }
    // Output that could not be finished fails the run even after the command succeeded.
    if (!finish_output()) status = kFailed;
    return status;
}
