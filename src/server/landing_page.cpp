#include "server/landing_page.h"

#include <fmt/format.h>

#include <exception>
#include <iterator>

namespace quorvane::server {
namespace {

// Two passes: the first lays the page out and stands alone for browsers that
// skip animations; the second repeats it and adds the motion.
constexpr std::string_view kDefaultCSS = R"css(
        body {
            font-family: Arial, sans-serif;
            font-size: 18px;
            line-height: 1.8;
            color: #ffffff;
            margin: 0;
            padding: 0;
            text-align: center;
            display: flex;
            flex-direction: column;
            justify-content: center;
            align-items: center;
            min-height: 100vh;
            background: linear-gradient(45deg, #6e7dff, #00b5e2);
        }
        h1 {
            font-size: 4.5em;
            font-weight: bold;
            color: #ffffff;
            margin: 0;
            text-shadow: 0 4px 16px rgba(0, 0, 0, 0.25);
        }
        h2 {
            font-size: 2em;
            font-weight: bold;
            color: #ffffff;
            margin: 20px 0 10px;
        }
        ul {
            list-style: none;
            padding: 0;
            margin: 50px 0;
            width: 100%;
            display: flex;
            flex-direction: column;
            align-items: center;
            gap: 24px;
        }
        li {
            box-sizing: border-box;
            width: 80%;
            max-width: 600px;
            background: rgba(255, 255, 255, 0.15);
            border: 1px solid rgba(255, 255, 255, 0.25);
            border-radius: 20px;
            padding: 25px;
            font-size: 1.6em;
            backdrop-filter: blur(10px);
            -webkit-backdrop-filter: blur(10px);
            box-shadow: 0 8px 32px rgba(0, 0, 0, 0.12);
            transition: transform 0.3s ease, box-shadow 0.3s ease;
        }
        li:hover {
            transform: translateY(-6px) scale(1.03);
            box-shadow: 0 14px 40px rgba(0, 0, 0, 0.18);
        }
        a {
            display: inline-block;
            color: #ffffff;
            font-weight: bold;
            font-size: 1.5em;
            line-height: 1.4;
            text-decoration: none;
            padding: 12px 25px;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.18);
            transition: background 0.3s ease, transform 0.3s ease;
        }
        a:hover,
        a:focus-visible {
            background: rgba(255, 255, 255, 0.32);
            transform: scale(1.06);
            outline: none;
        }
        p {
            font-size: 1.5em;
            color: #e0e0e0;
            max-width: 800px;
        }
        p.version {
            font-size: 1.3em;
            color: #f0f0f0;
            margin: 50px 0 0;
        }
        button {
            font-size: 1.2em;
            font-weight: bold;
            color: #ffffff;
            padding: 12px 25px;
            border: none;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.2);
            cursor: pointer;
            transition: background 0.3s ease, transform 0.3s ease;
        }
        button:hover {
            background: rgba(255, 255, 255, 0.35);
            transform: scale(1.05);
        }
        @media (max-width: 768px) {
            h1 {
                font-size: 3.5em;
            }
            li {
                width: 90%;
                font-size: 1.4em;
            }
        }

        body {
            font-family: Arial, sans-serif;
            font-size: 18px;
            line-height: 1.8;
            color: #ffffff;
            margin: 0;
            padding: 0;
            text-align: center;
            display: flex;
            flex-direction: column;
            justify-content: center;
            align-items: center;
            min-height: 100vh;
            background: linear-gradient(45deg, #6e7dff, #00b5e2, #6e7dff);
            background-size: 200% 200%;
            animation: gradient 8s ease-in-out infinite alternate;
        }
        h1 {
            font-size: 4.5em;
            font-weight: bold;
            color: #ffffff;
            margin: 0;
            text-shadow: 0 4px 16px rgba(0, 0, 0, 0.25);
            animation: bounce 3s ease-in-out infinite;
        }
        h2 {
            font-size: 2em;
            font-weight: bold;
            color: #ffffff;
            margin: 20px 0 10px;
        }
        ul {
            list-style: none;
            padding: 0;
            margin: 50px 0;
            width: 100%;
            display: flex;
            flex-direction: column;
            align-items: center;
            gap: 24px;
        }
        li {
            box-sizing: border-box;
            width: 80%;
            max-width: 600px;
            background: rgba(255, 255, 255, 0.15);
            border: 1px solid rgba(255, 255, 255, 0.25);
            border-radius: 20px;
            padding: 25px;
            font-size: 1.6em;
            backdrop-filter: blur(10px);
            -webkit-backdrop-filter: blur(10px);
            box-shadow: 0 8px 32px rgba(0, 0, 0, 0.12);
            transition: transform 0.3s ease, box-shadow 0.3s ease;
            animation: float 5s ease-in-out infinite alternate;
        }
        li:nth-child(2n) {
            animation-delay: -2.5s;
        }
        li:hover {
            transform: translateY(-6px) scale(1.03);
            box-shadow: 0 14px 40px rgba(0, 0, 0, 0.18);
        }
        a {
            display: inline-block;
            color: #ffffff;
            font-weight: bold;
            font-size: 1.5em;
            line-height: 1.4;
            text-decoration: none;
            padding: 12px 25px;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.18);
            transition: background 0.3s ease, transform 0.3s ease;
            animation: pulse 3s ease-in-out infinite;
        }
        a:hover,
        a:focus-visible {
            background: rgba(255, 255, 255, 0.32);
            transform: scale(1.06);
            outline: none;
        }
        p {
            font-size: 1.5em;
            color: #e0e0e0;
            max-width: 800px;
        }
        p.version {
            font-size: 1.3em;
            color: #f0f0f0;
            margin: 50px 0 0;
        }
        button {
            font-size: 1.2em;
            font-weight: bold;
            color: #ffffff;
            padding: 12px 25px;
            border: none;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.2);
            cursor: pointer;
            transition: background 0.3s ease, transform 0.3s ease;
            animation: pulse 3s ease-in-out infinite;
        }
        button:hover {
            background: rgba(255, 255, 255, 0.35);
            transform: scale(1.05);
        }
        @media (max-width: 768px) {
            h1 {
                font-size: 3.5em;
            }
            li {
                width: 90%;
                font-size: 1.4em;
            }
        }
        @keyframes gradient {
            from {
                background-position: 0% 50%;
            }
            to {
                background-position: 100% 50%;
            }
        }
        @keyframes bounce {
            0%, 100% {
                transform: translateY(0);
            }
            50% {
                transform: translateY(-15px);
            }
        }
        /* "translate" rather than "transform", so that the hover lift adds to it */
        @keyframes float {
            from {
                translate: 0 0;
            }
            to {
                translate: 0 -8px;
            }
        }
        @keyframes pulse {
            0%, 100% {
                box-shadow: 0 0 0 0 rgba(255, 255, 255, 0.3);
            }
            50% {
                box-shadow: 0 0 0 8px rgba(255, 255, 255, 0);
            }
        }
        @media (prefers-reduced-motion: reduce) {
            *, *::before, *::after {
                animation: none !important;
                transition: none !important;
            }
        }
)css";

}  // namespace

std::string_view DefaultLandingPageCSS() { return kDefaultCSS.substr(1); }

Answer LandingPageHandler::ServeHTTP(std::string_view path) const {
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
  LandingPageConfig config{
      .CSS = std::string(css.empty() ? DefaultLandingPageCSS() : css),
      .Name = std::string(name),
      .Links = std::move(links),
      .Version = std::string(version),
  };
  try {
    fmt::memory_buffer page;
    auto out = std::back_inserter(page);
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
