// Reading the address lists of received header fields ("To", "Cc", ...)
// into their entries.
//
//   "Ann Lee" <ann@example.com>, bob@example.com (Bob), team: c@x, d@x;
//
// gives ann@example.com named "Ann Lee", bob@example.com named "Bob" (the
// comment, when an entry has no other name), then c@x and d@x (a group's name
// and its closing ";" are dropped).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace crv::formats {

struct ListedAddress {
  std::string address;     // the address, without angle brackets
  std::string name;        // the display name, unquoted and unescaped; may be empty
  std::string parameters;  // any text after the closing ">", trimmed; may be empty
};

// Entries are separated by commas outside quotes, angle brackets and comments.
// Empty entries are skipped; an entry without angle brackets is its address
// (comments removed, trimmed).
std::vector<ListedAddress> ParseAddressList(std::string_view value);

}  // namespace crv::formats
