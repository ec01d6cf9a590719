// The metrics endpoint's wire rules: which answer a request head gets, and
// the whole response. Only "GET /metrics" is served; the endpoint is for a
// scraper, so it answers one request per connection and closes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::metrics {

// A request head is read up to this many bytes, within kScrapeHeadTime.
inline constexpr std::size_t kScrapeHeadBytes = 8 * 1024;

enum class Scrape {
  incomplete,  // the head has not ended yet
  metrics,     // GET /metrics (a query is ignored)
  notFound,    // another path
  notAllowed,  // another method
  bad,         // not an HTTP/1 request line
};

// What the request that `received` starts with asks for; incomplete until
// its head (ended by an empty line) is all there. A head is judged by its
// request line alone.
Scrape classifyScrape(std::string_view received);

// The content type of the text exposition format.
inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// The whole response for an answer other than incomplete; body is the
// report for metrics and ignored otherwise.
std::string scrapeResponse(Scrape answer, std::string_view body);

}  // namespace korvel::metrics
