// Names (of stores, of key containers) as file names: every byte outside
// [A-Za-z0-9_-] is written as "%XX" in upper-case hexadecimal, so no name can
// hold a separator, a dot or a NUL and none leaves the folder it is kept in.
#pragma once

#include <string>
#include <string_view>

namespace crv::platform::certstore {

// With `foldCase` letters are written in upper case (names that differ only
// in case are one name).
std::string EscapeFileName(std::string_view name, bool foldCase);

// The name `encoded` stands for; false for text the escaping never writes (a
// dot, a bad escape, lower case with `foldCase`).
bool UnescapeFileName(std::string_view encoded, bool foldCase, std::string& out);

}  // namespace crv::platform::certstore
