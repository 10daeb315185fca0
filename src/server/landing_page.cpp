/*
 * Renders the landing page once and then serves that same text for each request to "/".
 * NewLandingPage gathers its arguments into a LandingPageConfig, formats the HTML into a memory
 * buffer and stores the finished string in a LandingPageHandler. ServeHTTP does no rendering; it
 * copies the stored page into an answer or returns NotFound.
 */
#include "server/landing_page.h"

#include <fmt/format.h>

#include <exception>
#include <iterator>

namespace quorvane::server {
namespace {

// The stylesheet, landing_page.css, embedded at build time. Two passes: the
// first lays the page out and stands alone for browsers that skip animations;
// the second repeats it and adds the motion.
constexpr char kDefaultCssBytes[] = {
#include "server/landing_page_css.inc"
};

}  // namespace

std::string_view DefaultLandingPageCSS() {
  // The length comes from sizeof, not from a search for a terminator, so each byte of the included
  // list is part of the sheet.
  return {kDefaultCssBytes, sizeof kDefaultCssBytes};
}

Answer LandingPageHandler::ServeHTTP(std::string_view path) const {
  // The match is exact: "/index.html" and an empty path both get the 404 answer.
  if (path != "/") return NotFound();
  Answer a;
  a.headers = {{"Content-Type", "text/html; charset=UTF-8"}};
  a.body = landingPage_;
  return a;
}

Result<LandingPageHandler> NewLandingPage(std::string_view css,
                                          std::string_view name,
                                          std::vector<LandingPageLinks> links,
                                          std::string_view version) {
  // The views are copied into strings here, so the caller's buffers need to live only until this
  // call returns.
  LandingPageConfig config{
      .CSS = std::string(css.empty() ? DefaultLandingPageCSS() : css),
      .Name = std::string(name),
      .Links = std::move(links),
      .Version = std::string(version),
  };
  try {
    fmt::memory_buffer page;
    auto out = std::back_inserter(page);
    // The style sheet goes in as an argument, not as part of the format string, so its braces are
    // not read as placeholders. The second placeholder after <style> adds a line end only if the
    // sheet lacks one, which keeps </style> on its own line.
    fmt::format_to(out,
                   "\n"
                   "<!DOCTYPE html>\n"
                   "<html lang=\"en\">\n"
                   "<head>\n"
                   "    <meta charset=\"UTF-8\">\n"
                   "    <meta name=\"viewport\" content=\"width=device-width, "
                   "initial-scale=1.0\">\n"
                   "    <link rel=\"icon\" type=\"image/x-icon\" "
                   "href=\"/favicon.ico\">\n"
                   "    <title>{}</title>\n"
                   "    <style>\n"
                   "{}{}"
                   "    </style>\n"
                   "</head>\n"
                   "<body>\n"
                   "    <h1>{}</h1>\n"
                   "    <ul>\n",
                   config.Name, config.CSS,
                   config.CSS.ends_with('\n') ? "" : "\n", config.Name);
    // Links keep the order they were given in; with none, the list is simply empty.
    for (const LandingPageLinks& link : config.Links) {
      fmt::format_to(out, "        <li><a href=\"{}\">{}</a></li>\n",
                     link.Address, link.Text);
    }
    fmt::format_to(out,
                   "    </ul>\n"
                   "    <p class=\"version\">Version: {}</p>\n"
                   "</body>\n"
                   "</html>\n",
                   config.Version);
    return LandingPageHandler(fmt::to_string(page));
  } catch (const std::exception& e) {
    return Failure(std::string("rendering the landing page: ") + e.what());
  }
}

}  // namespace quorvane::server
