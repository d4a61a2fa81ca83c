// Path router: routes are path templates tried in registration order.
//
// A template is literal text with variables: "{name}" matches one or more
// bytes other than "/", "{name:expr}" matches the RE2 expression expr. The
// literal text matches itself byte for byte and the template must match the
// whole path. A template that is not valid (not beginning with "/",
// unbalanced braces, an empty name or expression, an invalid expression or
// one with capturing groups) is kept as a route that never matches; its
// error says why.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quindle::router {

using RouteId = size_t;  // position in registration order

struct Match {
  RouteId route = 0;
  std::map<std::string, std::string> vars;  // variable name -> matched text
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route for the template and returns its id.
  RouteId Add(std::string_view pathTemplate);

  // Why the route's template was refused; empty for a valid one.
  const std::string& Error(RouteId id) const;

  // The first route whose template matches the whole path.
  std::optional<Match> Find(std::string_view path) const;

  size_t Size() const { return routes_.size(); }

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> names;
    std::unique_ptr<re2::RE2> regexp;  // null for a refused template
    std::string error;
  };
  static Route compile(std::string_view tpl);

  std::vector<Route> routes_;
};

}  // namespace quindle::router
