// Namespace scopes: the (prefix, URI) declarations in force, each remembered
// with the element depth that made it, and the URIs they name.
//
// Lookups cost the same however deep the document or however many prefixes are
// declared: each prefix maps to its innermost binding, and every binding
// remembers the one it hides.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace crv::xml {

inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

class NamespaceScopes {
 public:
  using UriId = std::uint32_t;
  static constexpr UriId kNoNamespace = 0;  // ""
  static constexpr UriId kXmlId = 1;
  static constexpr UriId kXmlnsId = 2;

  NamespaceScopes();
  void Reset();

  // Binds `prefix` (empty for the default namespace) at `depth`.
  void Declare(std::string_view prefix, std::string_view uri, std::uint32_t depth);
  // The URI bound to `prefix`, or false when none is. "xml" is always bound.
  bool Lookup(std::string_view prefix, UriId& uri) const;
  // True when some element in scope declared a default namespace.
  bool HasDefault() const { return defaultTop_ >= 0; }

  // Undoes the declarations made at `depth` or deeper, innermost first,
  // calling onEnd(prefix) for each.
  template <class F>
  int PopDepth(std::uint32_t depth, F&& onEnd) {
    while (!stack_.empty() && stack_.back().depth >= depth) {
      const Binding& b = stack_.back();
      if (int rc = onEnd(std::string_view(b.prefix))) return rc;
      Unbind();
    }
    return 0;
  }

  std::string_view Uri(UriId id) const { return uris_[id]; }

 private:
  struct Binding {
    std::string prefix;
    UriId uri;
    std::uint32_t depth;
    std::int32_t hidden;  // the binding of the same prefix that this one hides, or -1
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  UriId InternUri(std::string_view uri);
  void Unbind();

  std::vector<Binding> stack_;
  std::unordered_map<std::string, std::int32_t, Hash, std::equal_to<>> top_;  // prefix -> binding
  std::int32_t defaultTop_ = -1;
  std::deque<std::string> uris_;  // a deque: views of its strings stay valid as it grows
  std::unordered_map<std::string_view, UriId> uriIds_;
};

}  // namespace crv::xml
