// A host of the HTTPS component written against the public C header only
// (see ComponentHost), with the calls of its request methods.
#pragma once

#include <string>

#include "support/host/component_host.h"

namespace crv::test {

using HttpsEvent = HostEvent;

class HttpsHost : public ComponentHost {
 public:
  HttpsHost();

  // Get, Head, Post, Put, Delete: one URL parameter.
  int Call(int method, const std::string& url) { return Do(method, url); }
  int AddCookie(const std::string& name, const std::string& value) {
    return Do(HTTPS_METHOD_ADDCOOKIE, std::vector<std::string>{name, value});
  }
};

}  // namespace crv::test
