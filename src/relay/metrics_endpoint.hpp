// The metrics endpoint (KORVEL_EGRESS_METRICS_LISTEN): GET /metrics in the
// Prometheus text format, one request per connection. Each scrape is a task
// of its own, with its head bounded (8 KiB, 5 s) and its answer's write
// bounded too, so a slow or endless scraper costs one small task and never
// holds up the loop's tunnels: every wait is asynchronous.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/asio.hpp"

namespace korvel {

// How long a scraper may take to send its request head, and to take the answer.
inline constexpr auto kScrapeHeadTime = std::chrono::seconds(5);
inline constexpr auto kScrapeWriteTime = std::chrono::seconds(10);

// Accepts scrapes on `listener` until it is closed, each in a task of its
// own on the listener's loop; `report` makes the text of one scrape.
net::awaitable<void> serveMetrics(net::tcp::acceptor& listener,
                                  std::shared_ptr<const std::function<std::string()>> report);

}  // namespace korvel
