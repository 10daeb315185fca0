/*
 * Checks the landing page as text, from rendering to the answer for a path. NewLandingPage builds
 * the HTML once from a stylesheet, a name, links and a version, and may fail, so tests check the
 * result before using it. The finished page then serves that same text for the root path and a
 * plain 404 for the others tried here. Most tests search for fragments; one pins the full text, so
 * any template change shows up there.
 */
#include "server/landing_page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvane::server {
namespace {

// Only the metrics address can vary, which lets a test use a configured path without repeating the
// health link.
std::vector<LandingPageLinks> StandardLinks(std::string metrics = "/metrics") {
  return {{std::move(metrics), "Metrics"}, {"/healthz", "Health Check"}};
}

// Counts matches that do not overlap, since each search resumes behind the last hit: "aa" occurs
// once in "aaa". The text searched for must not be empty, or the position would never advance.
size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// Pins every byte, including the newline before the doctype and the indentation. The stylesheet
// passed in has no final newline, yet the closing style tag still starts on its own line.
TEST(NewLandingPage, RendersTheWholePage) {
  auto page = NewLandingPage("h1 { color: red; }", "quorvane", StandardLinks(),
                             "1.0.0");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(
      page->Page(),
      "\n"
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "    <meta charset=\"UTF-8\">\n"
      "    <meta name=\"viewport\" content=\"width=device-width, "
      "initial-scale=1.0\">\n"
      "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
      "    <title>quorvane</title>\n"
      "    <style>\n"
      "h1 { color: red; }\n"
      "    </style>\n"
      "</head>\n"
      "<body>\n"
      "    <h1>quorvane</h1>\n"
      "    <ul>\n"
      "        <li><a href=\"/metrics\">Metrics</a></li>\n"
      "        <li><a href=\"/healthz\">Health Check</a></li>\n"
      "    </ul>\n"
      "    <p class=\"version\">Version: 1.0.0</p>\n"
      "</body>\n"
      "</html>\n");
}

TEST(NewLandingPage, EmptyStyleSheetTakesTheDefault) {
  auto page = NewLandingPage("", "quorvane", StandardLinks(), "1.0.0");
  ASSERT_TRUE(page.has_value());
  const std::string& html = page->Page();
  // The default sheet ends with its own newline, so the closing tag must follow directly. An extra
  // blank line would make the search fail.
  const std::string style =
      "    <style>\n" + std::string(DefaultLandingPageCSS()) + "    </style>\n";
  EXPECT_NE(html.find(style), std::string::npos);
  EXPECT_EQ(Count(html, "<style>"), 1u);
}

// The stylesheet is compiled in from its own file, byte for byte.
TEST(NewLandingPage, DefaultStyleSheetIsTheCssFile) {
  std::ifstream file(QUORVANE_SOURCE_DIR "/src/server/landing_page.css",
                     std::ios::binary);
  ASSERT_TRUE(file.is_open());
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(file)),
                          std::istreambuf_iterator<char>());
  EXPECT_EQ(DefaultLandingPageCSS(), bytes);
}

TEST(NewLandingPage, DefaultStyleSheetCarriesItsLook) {
  // The texts below are matched literally, so even a change of spacing in the stylesheet fails
  // here.
  const std::string_view css = DefaultLandingPageCSS();
  EXPECT_EQ(css.back(), '\n');
  // Both passes: the second repeats the rules and adds the motion.
  EXPECT_EQ(Count(css, "        body {"), 2u);
  EXPECT_EQ(Count(css, "@media (max-width: 768px)"), 2u);
  for (std::string_view piece : {
           "linear-gradient(45deg, #6e7dff, #00b5e2",
           "animation: gradient 8s",
           "animation: bounce 3s",
           "animation: float 5s",
           "animation: pulse 3s",
           "@keyframes gradient",
           "@keyframes bounce",
           "@keyframes float",
           "@keyframes pulse",
           "max-width: 600px",
           "rgba(255, 255, 255, 0.15)",
           "border-radius: 20px",
           "backdrop-filter: blur(",
           "color: #f0f0f0",
           "color: #e0e0e0",
           "font-size: 3.5em",
       }) {
    EXPECT_NE(css.find(piece), std::string_view::npos) << piece;
  }
  // Braces balance, so no rule swallows the ones after it.
  EXPECT_EQ(Count(css, "{"), Count(css, "}"));
}

// Nothing is escaped on the way in: name, link address, link text and version all reach the page
// exactly as given, markup included. This differs from the health answer, which escapes its texts.
TEST(NewLandingPage, InsertsValuesAsTheyAre) {
  std::vector<LandingPageLinks> links = {
      {"/scrape?a=1&b=<2>", "Metrics & \"more\""},
  };
  auto page = NewLandingPage("x", "<b>name</b>", links, "2.0 & <rc>");
  ASSERT_TRUE(page.has_value());
  const std::string& html = page->Page();
  EXPECT_NE(html.find("<title><b>name</b></title>"), std::string::npos);
  EXPECT_NE(html.find("<h1><b>name</b></h1>"), std::string::npos);
  EXPECT_NE(html.find("<li><a href=\"/scrape?a=1&b=<2>\">Metrics & \"more\"</a>"
                      "</li>"),
            std::string::npos);
  EXPECT_NE(html.find("Version: 2.0 & <rc></p>"), std::string::npos);
}

TEST(NewLandingPage, LinksKeepTheirOrderAndCount) {
  struct Case {
    std::string name;
    std::vector<LandingPageLinks> links;
  };
  const Case cases[] = {
      {"none", {}},
      {"standard", StandardLinks()},
      {"configured metrics path", StandardLinks("/lvm/metrics")},
      {"three", {{"/a", "A"}, {"/b", "B"}, {"/c", "C"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = NewLandingPage("x", "quorvane", c.links, "1.0.0");
    ASSERT_TRUE(page.has_value());
    const std::string& html = page->Page();
    // Catches surplus items, which the ordered search below would step over.
    EXPECT_EQ(Count(html, "<li>"), c.links.size());
    const std::string_view open = "    <ul>\n";
    size_t at = html.find(open);
    ASSERT_NE(at, std::string::npos);
    // From here on, at marks the end of the last item found. Each search starts there, so a link
    // that comes too early is not found and the order is enforced.
    at += open.size();
    for (const auto& link : c.links) {
      const std::string item = "        <li><a href=\"" + link.Address + "\">" +
                               link.Text + "</a></li>\n";
      const size_t found = html.find(item, at);
      ASSERT_NE(found, std::string::npos) << item;
      at = found + item.size();
    }
    // The 10 characters are four spaces, the closing tag and the newline. With no links, this
    // means the list closes right after it opens.
    EXPECT_EQ(html.compare(at, 10, "    </ul>\n"), 0);
  }
}

TEST(LandingPageHandler, OnlyTheRootGetsThePage) {
  auto page = NewLandingPage("", "quorvane", StandardLinks(), "1.0.0");
  ASSERT_TRUE(page.has_value());

  const Answer ok = page->ServeHTTP("/");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers,
            (Headers{{"Content-Type", "text/html; charset=UTF-8"}}));
  EXPECT_EQ(ok.body, page->Page());

  const Headers plain = {{"Content-Type", "text/plain; charset=utf-8"},
                         {"X-Content-Type-Options", "nosniff"}};
  // The path is compared exactly. An empty path, a doubled slash, an encoded slash and a trailing
  // space are not reduced to the root.
  for (std::string_view path : {"/index.html", "", "//", "/metrics/",
                                "/healthz/", "/favicon.ico/", "/%2F", "/ "}) {
    SCOPED_TRACE(path);
    const Answer nf = page->ServeHTTP(path);
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.headers, plain);
    EXPECT_EQ(nf.body, "404 page not found\n");
  }
}

// The caller passes the text without a newline. The result is the same body that a failed health
// encoding answers with.
TEST(PlainTextError, AddsTheLineEnd) {
  const Answer a = PlainTextError(500, "Internal Server Error");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Internal Server Error\n");
  EXPECT_EQ(a.headers.size(), 2u);
}

}  // namespace
}  // namespace quorvane::server
