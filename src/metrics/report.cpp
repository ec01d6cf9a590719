/*
 * Builds the metrics text from counters that each event loop keeps for itself. report() goes
 * through the families in a fixed order: it announces one with family(), writes its samples right
 * after, and collects everything in one Exposition whose text it returns at the end. The helpers
 * above it fold the loops' Counts into one total per sample, so nothing in the text tells loops
 * apart. Request rows get their labels from requestLabels(), while refusalRow() turns a gateway's
 * status into the row to count. No state is kept between calls.
 */
#include "metrics/report.hpp"

#include <array>
#include <utility>

#include "metrics/exposition.hpp"

namespace korvel::metrics {

namespace {

using Label = std::pair<std::string_view, std::string_view>;

// get picks one number out of a loop's Counts, so the same addition serves plain counters and
// array slots. An empty span gives 0. The pointers are followed unchecked, so none may be null.
template <class Get>
std::uint64_t sum(std::span<const Counts* const> loops, Get get) {
  std::uint64_t total = 0;
  for (const Counts* c : loops) total += get(*c);
  return total;
}

// The signed twin of sum(), for values that can go down as well as up. A negative share from one
// loop is set off against the others: 3 and -1 give 2, where an unsigned total would rely on
// wrapping.
template <class Get>
std::int64_t sumGauge(std::span<const Counts* const> loops, Get get) {
  std::int64_t total = 0;
  for (const Counts* c : loops) total += get(*c);
  return total;
}

// Merges one histogram over the loops, bucket by bucket, which is valid because they all share the
// same kBuckets layout. member says which histogram of Counts to read, so the answer and dial
// times use the same code.
void histogram(Exposition& out, std::string_view name, std::string_view help,
               std::span<const Counts* const> loops, const Histogram Counts::*member) {
  std::array<std::uint64_t, Histogram::kBuckets> counts{};
  std::uint64_t nanos = 0;
  for (const Counts* c : loops) {
    const Histogram& h = c->*member;
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += h.count(i);
    // The total stays in whole nanoseconds and is turned into seconds once, at the end, so no
    // rounding builds up from loop to loop: 1500000000 becomes 1.5.
    nanos += h.sumNanos();
  }
  out.family(name, help, Type::histogram);
  out.histogram(name, {}, kTimeBounds, counts, static_cast<double>(nanos) / 1e9);
}

// A counter family with one label: a sample per value, the i-th summing
// every loop's (c.*member)[i].
template <std::size_t N>
void byLabel(Exposition& out, std::string_view name, std::string_view help, std::string_view key,
             const std::array<std::string_view, N>& values, std::span<const Counts* const> loops,
             const std::array<Counter, N> Counts::*member) {
  // N is deduced from the label values and from the counter array alike, so lists of different
  // length do not compile. Their order is not checked: values[i] must name what slot i counts, or
  // samples get the wrong label.
  out.family(name, help, Type::counter);
  for (std::size_t i = 0; i < N; ++i) {
    const std::array<Label, 1> labels{Label{key, values[i]}};
    out.sample(name, labels, sum(loops, [&](const Counts& c) { return (c.*member)[i].value(); }));
  }
}

}  // namespace

// Both ranges include their ends: 407 gives the 4xx row and 503 the 5xx row. Everything else, such
// as 302 or 600, lands in the other row, so each refusal has a row.
Request refusalRow(int status) {
  if (status >= 400 && status <= 499) return Request::tunnelRefused4xx;
  if (status >= 500 && status <= 599) return Request::tunnelRefused5xx;
  return Request::tunnelRefusedOther;
}

// The one place where a row gets its label values: mode, outcome and status class. The class is
// filled in only for refused tunnels; report() leaves that label out where it is empty. Two rows
// must not return the same three values, or their samples could not be told apart.
RequestLabels requestLabels(Request row) {
  switch (row) {
    case Request::tunnelOpened:
      return {"tunnel", "opened", ""};
    case Request::tunnelRefused4xx:
      return {"tunnel", "refused", "4xx"};
    case Request::tunnelRefused5xx:
      return {"tunnel", "refused", "5xx"};
    case Request::tunnelRefusedOther:
      return {"tunnel", "refused", "other"};
    case Request::tunnelTokenUnavailable:
      return {"tunnel", "token_unavailable", ""};
    case Request::tunnelGatewayUnreachable:
      return {"tunnel", "gateway_unreachable", ""};
    case Request::tunnelBadResponse:
      return {"tunnel", "bad_response", ""};
    case Request::forwarded:
      return {"forward", "forwarded", ""};
    case Request::forwardTokenUnavailable:
      return {"forward", "token_unavailable", ""};
    case Request::forwardGatewayUnreachable:
      return {"forward", "gateway_unreachable", ""};
    case Request::forwardWriteFailed:
      return {"forward", "write_failed", ""};
    case Request::originForm:
      return {"none", "origin_form", ""};
    case Request::trace:
      return {"none", "trace", ""};
    case Request::unreadableHead:
      return {"none", "unreadable_head", ""};
  }
  // Reached only by a value without a case above. The switch has no default, which lets a compiler
  // warn when a new enumerator is not handled.
  return {"none", "unknown", ""};
}

std::string report(const ReportInputs& in) {
  const auto loops = in.loops;
  Exposition out;

  out.family("korvel_egress_connections_accepted_total", "Client connections accepted.", Type::counter);
  out.sample("korvel_egress_connections_accepted_total",
             sum(loops, [](const Counts& c) { return c.accepted.value(); }));

  out.family("korvel_egress_requests_total",
             "Client requests by mode and by how they ended; refusals by the gateway by status class.",
             Type::counter);
  // The row number serves both as the enumerator and as the index into requests, so the
  // enumerators must run from 0 to kRequestRows - 1 in the order of that array. Rows that are
  // still zero are passed on too.
  for (std::size_t row = 0; row < kRequestRows; ++row) {
    const RequestLabels l = requestLabels(static_cast<Request>(row));
    std::array<Label, 3> labels{Label{"mode", l.mode}, Label{"outcome", l.outcome},
                                Label{"class", l.statusClass}};
    // The class label stands last so that it can be cut off by shortening the span: an opened
    // tunnel passes mode and outcome, a 4xx refusal passes all three.
    const std::size_t used = l.statusClass.empty() ? 2 : 3;
    out.sample("korvel_egress_requests_total", std::span<const Label>(labels.data(), used),
               sum(loops, [row](const Counts& c) { return c.requests[row].value(); }));
  }

  out.family("korvel_egress_tunnels_open", "Tunnels open now.", Type::gauge);
  out.sample("korvel_egress_tunnels_open", {},
             sumGauge(loops, [](const Counts& c) { return c.tunnelsOpen.value(); }));
  out.family("korvel_egress_forwards_in_progress", "Forwarded requests in progress now.", Type::gauge);
  out.sample("korvel_egress_forwards_in_progress", {},
             sumGauge(loops, [](const Counts& c) { return c.forwardsInProgress.value(); }));
  out.family("korvel_egress_http2_sessions", "HTTP/2 connections to the gateway open now.", Type::gauge);
  out.sample("korvel_egress_http2_sessions", {},
             sumGauge(loops, [](const Counts& c) { return c.h2Sessions.value(); }));

  out.family("korvel_egress_bytes_total", "Bytes passed on, by direction.", Type::counter);
  {
    // Both directions are samples of one family, told apart by label, so a reader can take either
    // or add them up.
    const std::array<Label, 1> up{Label{"direction", "client_to_gateway"}};
    const std::array<Label, 1> down{Label{"direction", "gateway_to_client"}};
    out.sample("korvel_egress_bytes_total", up,
               sum(loops, [](const Counts& c) { return c.bytesToGateway.value(); }));
    out.sample("korvel_egress_bytes_total", down,
               sum(loops, [](const Counts& c) { return c.bytesToClient.value(); }));
  }

  byLabel(out, "korvel_egress_gateway_dials_total",
          "Connections dialled to the gateway, TLS handshake included, by result.", "result",
          std::array<std::string_view, 2>{"ok", "failed"}, loops, &Counts::dials);
  byLabel(out, "korvel_egress_tls_handshakes_total",
          "TLS handshakes with the gateway that succeeded, full or resumed.", "kind",
          std::array<std::string_view, 2>{"full", "resumed"}, loops, &Counts::handshakes);
  // When the feature is off the family is missing altogether, rather than present with zeros.
  if (in.readyConnections) {
    byLabel(out, "korvel_egress_ready_connections_total",
            "Ready gateway connections: taken by a request, missed (none was ready), or discarded unused.",
            "event", std::array<std::string_view, 3>{"taken", "missed", "discarded"}, loops, &Counts::ready);
  }

  histogram(out, "korvel_egress_answer_seconds",
            "Time from a client connection's accept to the gateway's first answer to its request.", loops,
            &Counts::answer);
  histogram(out, "korvel_egress_gateway_dial_seconds",
            "Time a dial of the gateway took, TLS handshake included.", loops, &Counts::dial);

  out.family("korvel_egress_log_lines_dropped_total",
             "Log lines dropped because standard error did not take them.", Type::counter);
  // Not summed over the loops: the caller hands in one figure for the whole process.
  out.sample("korvel_egress_log_lines_dropped_total", in.logLinesDropped);

  {
    const std::array<Label, 2> labels{Label{"version", in.version}, Label{"commit", in.commit}};
    out.family("korvel_egress_build_info", "The running build: always 1, with its version and commit.",
               Type::gauge);
    out.sample("korvel_egress_build_info", labels, std::uint64_t{1});
  }

  // These are written as the caller filled them in. A figure that could not be read shows as 0 and
  // its family is still there.
  const ProcessFigures& p = in.process;
  out.family("process_open_fds", "Number of open file descriptors.", Type::gauge);
  out.sample("process_open_fds", p.openFds);
  out.family("process_max_fds", "Maximum number of open file descriptors.", Type::gauge);
  out.sample("process_max_fds", p.maxFds);
  out.family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::gauge);
  out.sample("process_resident_memory_bytes", p.residentBytes);
  out.family("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::gauge);
  out.sample("process_virtual_memory_bytes", p.virtualBytes);
  out.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::counter);
  out.sample("process_cpu_seconds_total", p.cpuSeconds);
  out.family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
             Type::gauge);
  out.sample("process_start_time_seconds", p.startTimeSeconds);
  return out.take();
}

}  // namespace korvel::metrics
