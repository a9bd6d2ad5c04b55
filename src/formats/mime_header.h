// Reading MIME header fields: unfolding, the main value and its parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formats/header_composer.h"

namespace crv::formats {

// Header lines into pairs, continuation lines joined to their header (the line
// break is removed, the leading whitespace kept). Lines without a name are skipped.
std::vector<HeaderField> UnfoldHeaders(std::string_view block);

// The value before its first ";", trimmed ("text/plain" of "text/plain; charset=x").
std::string_view MainValue(std::string_view value);

// The value of parameter `key` ("name", "boundary", ...): found without regard
// to case where the key is not preceded by a letter (so "name" never matches
// inside "filename") and followed by "=". With allowSpaces, spaces before and
// after the "=" are skipped. A quoted value runs to its closing quote, any
// other to the next ";"; surrounding blanks and quotes are removed.
bool FindParameter(std::string_view value, std::string_view key, bool allowSpaces, std::string& out);

// The parameters after the main value, except those named in `skip`, each
// trimmed and joined by "; " ("charset=x; format=flowed").
std::string OtherParameters(std::string_view value, std::initializer_list<std::string_view> skip);

}  // namespace crv::formats
