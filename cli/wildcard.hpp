// Shell wildcards, for the entries extract takes out by name.
#pragma once

#include <string>

namespace pelquor::cli {

// Whether a name matches a pattern of shell wildcards ('*', '?', '[...]',
// and '\' to take the next character as it is), as fnmatch(3) with no flags
// matches it: '*' and '?' match a leading '.' as well. A name is matched up
// to its first NUL byte.
bool wildcard_match(const std::string& pattern, const std::string& name);

// The same match without the system's fnmatch, for systems that have none;
// character classes ([:alpha:]) are not known to it.
bool portable_wildcard_match(const std::string& pattern, const std::string& name);

}  // namespace pelquor::cli
