#pragma once
// The icon at "/favicon.ico": one 32x32 image with alpha in a Windows icon file
// of 4,286 bytes. Immutable once made; ServeHTTP is safe from any thread.

#include <cstddef>
#include <string>
#include <utility>

#include "server/answer.h"

namespace quorvane::server {

inline constexpr size_t kFaviconSize = 4286;

class favicon {
 public:
  // The icon for every request to its route, whatever the method.
  Answer ServeHTTP() const;
  const std::string& Body() const { return body_; }

 private:
  friend favicon NewFavicon();
  explicit favicon(std::string body) : body_(std::move(body)) {}
  std::string body_;
};

// Draws the icon (three stacked volumes in the landing page's colours) and
// packs it as an ICO file.
favicon NewFavicon();

}  // namespace quorvane::server
