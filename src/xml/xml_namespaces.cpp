/*
 * Tracks the namespace bindings in scope as a stack, plus a prefix index and a table that stores
 * each URI once under a small id. Declare pushes a binding, points its prefix or the default slot
 * at it, and records the binding it hides. Unbind pops the top binding and restores the hidden
 * one. Reset interns the empty, xml and xmlns URIs first, so their ids are 0, 1 and 2, matching
 * the header constants.
 */
#include "xml/xml_namespaces.h"

namespace crv::xml {

NamespaceScopes::NamespaceScopes() { Reset(); }

void NamespaceScopes::Reset() {
  stack_.clear();
  top_.clear();
  defaultTop_ = -1;
  uriIds_.clear();
  uris_.clear();
  InternUri("");
  InternUri(kXmlNamespace);
  InternUri(kXmlnsNamespace);
}

NamespaceScopes::UriId NamespaceScopes::InternUri(std::string_view uri) {
  auto it = uriIds_.find(uri);
  if (it != uriIds_.end()) return it->second;
  auto id = static_cast<UriId>(uris_.size());
  uris_.emplace_back(uri);
  uriIds_.emplace(std::string_view(uris_.back()), id);
  return id;
}

void NamespaceScopes::Declare(std::string_view prefix, std::string_view uri, std::uint32_t depth) {
  auto index = static_cast<std::int32_t>(stack_.size());
  std::int32_t hidden = -1;
  if (prefix.empty()) {
    hidden = defaultTop_;
    defaultTop_ = index;
  } else {
    auto it = top_.find(prefix);
    if (it != top_.end()) {
      hidden = it->second;
      it->second = index;
    } else {
      top_.emplace(std::string(prefix), index);
    }
  }
  stack_.push_back(Binding{std::string(prefix), InternUri(uri), depth, hidden});
}

void NamespaceScopes::Unbind() {
  // Requires a non-empty stack. Bindings are popped in reverse order of pushing, so the top is
  // always the one its prefix currently maps to.
  const Binding& b = stack_.back();
  if (b.prefix.empty()) {
    defaultTop_ = b.hidden;
  } else {
    auto it = top_.find(std::string_view(b.prefix));
    if (b.hidden >= 0) {
      it->second = b.hidden;
    } else {
      top_.erase(it);
    }
  }
  stack_.pop_back();
}

bool NamespaceScopes::Lookup(std::string_view prefix, UriId& uri) const {
  if (prefix.empty()) {
    uri = defaultTop_ >= 0 ? stack_[static_cast<std::size_t>(defaultTop_)].uri : kNoNamespace;
    return true;
  }
  auto it = top_.find(prefix);
  if (it != top_.end()) {
    uri = stack_[static_cast<std::size_t>(it->second)].uri;
    return true;
  }
  // "xml" resolves without any declaration, but an explicit binding of "xml" found above takes
  // precedence.
  if (prefix == "xml") {
    uri = kXmlId;
    return true;
  }
  return false;
}

}  // namespace crv::xml
