/*
 * Compiles each path template into one anchored RE2 pattern: literal text is quoted, each variable
 * becomes one capturing group, and the variable names are kept in group order. Find copies the
 * path with invalid UTF-8 replaced only when it has such bytes. It tries the routes in order and
 * maps captured offsets back into the original path. A refused template keeps its error and a null
 * regexp, so Find skips it.
 */
#include "platform/router/router.h"

#include <re2/re2.h>

#include "platform/format/format.h"
#include "platform/utf8/utf8.h"

namespace quindle::router {

namespace {

// Positions of each top-level "{" and its matching "}" (one past it); braces
// may nest inside an expression such as "{id:[0-9]{3}}".
bool braceIndices(std::string_view s, std::vector<size_t>& idxs) {
  // level counts brace nesting: "{id:[0-9]{3}}" yields the pair 0 and 13. A "}" at level 0 drives
  // level to -1, and a "{" left open leaves it above 0; both are refused.
  int level = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') {
      if (level++ == 0) start = i;
    } else if (s[i] == '}') {
      if (--level == 0) {
        idxs.push_back(start);
        idxs.push_back(i + 1);
      } else if (level < 0) {
        return false;
      }
    }
  }
  return level == 0;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
  const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
  return d.valid ? d.size : 0;
}

RE2::Options options() {
  RE2::Options o;
  // Compile errors are returned through error() instead of being logged; Error() reports them.
  o.set_log_errors(false);
  return o;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

Router::Route Router::compile(std::string_view tpl) {
  Route route;
  // Clearing regexp keeps a route with an error from ever matching.
  auto refuse = [&](std::string why) {
    route.error = std::move(why);
    route.regexp.reset();
    return std::move(route);
  };
  if (tpl.empty() || tpl[0] != '/') {
    return refuse(format::Sprintf("path must start with a slash, got %q", tpl));
  }
  std::vector<size_t> idxs;
  if (!braceIndices(tpl, idxs)) return refuse(format::Sprintf("unbalanced braces in %q", tpl));

  std::string pattern = "^";
  size_t end = 0;
  // end trails the previous closing brace. For "/x/{a}-{b}" idxs is [3,6,7,10], giving literal
  // "/x/" then variable a, literal "-" then variable b, and an empty tail.
  for (size_t i = 0; i < idxs.size(); i += 2) {
    std::string_view raw = tpl.substr(end, idxs[i] - end);
    end = idxs[i + 1];
    std::string_view inner = tpl.substr(idxs[i] + 1, end - idxs[i] - 2);
    size_t colon = inner.find(':');
    std::string_view name = inner.substr(0, colon);
    // Without a colon the whole inner text is the name and the default "[^/]+" is the expression.
    std::string_view expr = colon == std::string_view::npos ? "[^/]+" : inner.substr(colon + 1);
    if (name.empty() || expr.empty()) {
      return refuse(format::Sprintf("missing name or pattern in %q", tpl.substr(idxs[i], end - idxs[i])));
    }
    // The expression alone must be valid: inside the whole pattern a
    // stray ")" could otherwise close the variable's group early.
    RE2 alone(std::string(expr), options());
    if (!alone.ok()) {
      return refuse(format::Sprintf("invalid expression in %q: %s", tpl.substr(idxs[i], end - idxs[i]), alone.error()));
    }
    pattern += RE2::QuoteMeta(raw);
    pattern += "(" + std::string(expr) + ")";
    route.names.emplace_back(name);
  }
  pattern += RE2::QuoteMeta(tpl.substr(end));
  pattern += "$";
  route.pattern = pattern;
  route.regexp = std::make_unique<RE2>(pattern, options());
  if (!route.regexp->ok()) return refuse(route.regexp->error());
  // A capturing group inside an expression would add a group and shift every later variable's
  // group, so the counts must agree.
  if (route.regexp->NumberOfCapturingGroups() != static_cast<int>(route.names.size())) {
    return refuse(
        format::Sprintf("route %s contains capture groups in its regexp. Only non-capturing groups are "
                        "accepted: e.g. (?:pattern) instead of (pattern)",
                        tpl));
  }
  return route;
}

RouteId Router::Add(std::string_view pathTemplate) {
  routes_.push_back(compile(pathTemplate));
  // Refused templates take ids too, so ids stay positions in registration order.
  return routes_.size() - 1;
}

const std::string& Router::Error(RouteId id) const { return routes_.at(id).error; }

std::optional<Match> Router::Find(std::string_view path) const {
  std::vector<size_t> origin;  // empty when the path is valid UTF-8
  std::string replaced;
  std::string_view subject = path;
  for (size_t i = 0; i < path.size();) {
    size_t n = utf8Length(path, i);
    if (n == 0) {
      replaced = utf8::ReplaceInvalid(path, &origin);
      subject = replaced;
      break;
    }
    i += n;
  }
  for (RouteId id = 0; id < routes_.size(); ++id) {
    const Route& r = routes_[id];
    if (!r.regexp) continue;
    const size_t n = r.names.size();
    std::vector<re2::StringPiece> groups(n + 1);
    // The ^ and $ in the pattern make even the unanchored match cover the whole subject; groups[0]
    // holds the whole match.
    if (!r.regexp->Match(subject, 0, subject.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
      continue;
    }
    Match m;
    m.route = id;
    for (size_t i = 0; i < n; ++i) {
      size_t begin = static_cast<size_t>(groups[i + 1].data() - subject.data());
      size_t end = begin + groups[i + 1].size();
      if (!origin.empty()) {
        begin = origin[begin];
        end = origin[end];
      }
      // Values are sliced from the original path through origin, so invalid bytes come back as
      // given rather than replaced.
      m.vars[r.names[i]] = std::string(path.substr(begin, end - begin));
    }
    return m;
  }
  return std::nullopt;
}

}  // namespace quindle::router
