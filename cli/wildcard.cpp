// Shell wildcards for the names extract takes out. Linux matches them with
// fnmatch(3); the Windows C runtime has none, so there the same syntax is
// matched here (character classes such as [:alpha:] aside).
#include "wildcard.hpp"

#ifndef _WIN32
#include <fnmatch.h>
#endif

namespace pelquor::cli {

namespace {

// The element at p, which is not '*' and not the end, against one
// character: '?', a bracket expression, or a character ('\' takes the next
// one as it is). Moves p past the element.
bool match_one(const char*& p, unsigned char c) {
    if (*p == '?') {
        ++p;
        return true;
    }
    if (*p == '[') {
        const char* q = p + 1;
        bool negate = *q == '!' || *q == '^';
        if (negate) ++q;
        bool found = false;
        // A ']' right after the opening is a member, not the end.
        for (bool first = true; *q != '\0' && (*q != ']' || first); first = false) {
            auto take = [&q] {
                if (*q == '\\' && q[1] != '\0') ++q;
                return static_cast<unsigned char>(*q++);
            };
            unsigned char low = take(), high = low;
            if (*q == '-' && q[1] != '\0' && q[1] != ']') {
                ++q;
                high = take();
            }
            found = found || (low <= c && c <= high);
        }
        if (*q == ']') {
            p = q + 1;
            return found != negate;
        }
        // No closing ']': the '[' is an ordinary character.
    }
    if (*p == '\\') {
        // A '\' that ends the pattern escapes nothing: the pattern is bad
        // and matches no name.
        if (p[1] == '\0') return false;
        ++p;
    }
    return static_cast<unsigned char>(*p++) == c;
}

}  // namespace

bool portable_wildcard_match(const std::string& pattern, const std::string& name) {
    const char* p = pattern.c_str();
    const char* s = name.c_str();
    // The last '*' seen, and where in the name its match ends for now: when
    // the rest fails, that '*' takes one more character.
    const char* star = nullptr;
    const char* star_end = nullptr;
    while (*s != '\0') {
        if (*p == '*') {
            star = ++p;
            star_end = s;
            continue;
        }
        const char* next = p;
        if (*p != '\0' && match_one(next, static_cast<unsigned char>(*s))) {
            p = next;
            ++s;
            continue;
        }
        if (star == nullptr) return false;
        p = star;
        s = ++star_end;
    }
    while (*p == '*') ++p;
    return *p == '\0';
}

bool wildcard_match(const std::string& pattern, const std::string& name) {
#ifdef _WIN32
    return portable_wildcard_match(pattern, name);
#else
    return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
#endif
}

}  // namespace pelquor::cli
