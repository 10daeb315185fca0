#pragma once
// The landing page at "/": a pure function from the request's path to a
// complete answer (server/answer.h).
//
// Thread-safety: a LandingPageHandler is immutable once made; ServeHTTP may run
// on any number of threads at once.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "server/answer.h"

namespace quorvane::server {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

// What the page is filled from. Values go into the page as they are, without
// HTML escaping: they come from the program and its configuration.
struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// The style sheet used when NewLandingPage is given an empty one.
std::string_view DefaultLandingPageCSS();

class LandingPageHandler {
 public:
  // The answer for a request to the "/" route. `path` is the request's path
  // without its query: only "/" itself gets the page, every other path the
  // not-found answer. The method does not matter.
  Answer ServeHTTP(std::string_view path) const;

  // The rendered page.
  const std::string& Page() const { return landingPage_; }

 private:
  friend Result<LandingPageHandler> NewLandingPage(
      std::string_view, std::string_view, std::vector<LandingPageLinks>,
      std::string_view);
  explicit LandingPageHandler(std::string page)
      : landingPage_(std::move(page)) {}

  std::string landingPage_;
};

// Renders the page once; an empty `css` gives the default style sheet.
Result<LandingPageHandler> NewLandingPage(std::string_view css,
                                          std::string_view name,
                                          std::vector<LandingPageLinks> links,
                                          std::string_view version);

}  // namespace quorvane::server
