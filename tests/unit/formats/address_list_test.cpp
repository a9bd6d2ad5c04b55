/*
 * ParseAddressList is checked through Render, which flattens each parsed entry to
 * "address|name|parameters" so that one vector comparison covers all three fields of every entry.
 * The cases cover quoted names holding commas and escaped quotes, a parenthesised comment taken as
 * the name, bare angle addresses, a group whose members are listed flat, empty entries that are
 * dropped, trailing text kept as parameters, and an encoded word left undecoded as the name.
 */
#include "formats/address_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crv::formats {
namespace {

std::vector<std::string> Render(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& a : ParseAddressList(value)) out.push_back(a.address + "|" + a.name + "|" + a.parameters);
  return out;
}

TEST(AddressList, EntriesNamesAndParameters) {
  struct Case {
    const char* value;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases = {
      {"ann@x", {"ann@x||"}},
      {"Ann Lee <ann@x>", {"ann@x|Ann Lee|"}},
      {"\"Lee, Ann\" <ann@x>, bob@y", {"ann@x|Lee, Ann|", "bob@y||"}},
      {"\"say \\\"hi\\\"\" <q@x>", {"q@x|say \"hi\"|"}},
      {"bob@y (Bob, the builder)", {"bob@y|Bob, the builder|"}},
      {"<only@x>", {"only@x||"}},
      {"team: c@x, Dee <d@x>;, e@x", {"c@x||", "d@x|Dee|", "e@x||"}},
      {" , ann@x ,, ", {"ann@x||"}},
      {"Ann <ann@x> extra", {"ann@x|Ann|extra"}},
      {"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?= <j@x>", {"j@x|=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=|"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.value), c.entries) << c.value;
}

}  // namespace
}  // namespace crv::formats
