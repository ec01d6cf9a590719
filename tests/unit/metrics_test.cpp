/*
 * Checks the metrics text from its single lines up to the HTTP answer that carries it. The
 * Exposition tests compare whole outputs, while the Report tests fill Counts objects as event
 * loops would, hand pointers to them to report and pick lines out of the result with lineOf.
 * Process figures are compared with what the test process can learn about itself by other means.
 * The scrape tests pass raw request bytes to classifyScrape and pin the responses built for its
 * verdicts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <utility>

#include "metrics/counts.hpp"
#include "metrics/exposition.hpp"
#include "metrics/report.hpp"
#include "metrics/scrape.hpp"

namespace korvel::metrics {
namespace {

using Label = std::pair<std::string_view, std::string_view>;
using namespace std::chrono_literals;

TEST(Exposition, FamilyLinesLabelsAndValues) {
  Exposition out;
  out.family("x_total", "Back\\slash and\nline feed; \"quotes\" stay.", Type::counter);
  // Label values need one escape more than help text: the quote is escaped here but stays as it is
  // in the HELP line. An empty value still gets its label, written b="".
  const std::array<Label, 2> labels{Label{"a", "q\"b\\s\nn"}, Label{"b", ""}};
  // The largest 64-bit count has to keep every digit; passed through a double it would come out as
  // 18446744073709551616.
  out.sample("x_total", labels, std::uint64_t{18446744073709551615u});
  out.sample("x_total", std::uint64_t{0});
  out.family("g", "g", Type::gauge);
  // An empty label list writes no braces, the same as the overload without labels.
  out.sample("g", {}, std::int64_t{-3});
  out.sample("g", 0.25);
  // Expected in plain decimal notation, not as an exponent; the next two pin the spellings +Inf,
  // with its sign, and NaN.
  out.sample("g", 1e-4);
  out.sample("g", std::numeric_limits<double>::infinity());
  out.sample("g", std::nan(""));
  EXPECT_EQ(out.text(),
            "# HELP x_total Back\\\\slash and\\nline feed; \"quotes\" stay.\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"q\\\"b\\\\s\\nn\",b=\"\"} 18446744073709551615\n"
            "x_total 0\n"
            "# HELP g g\n"
            "# TYPE g gauge\n"
            "g -3\n"
            "g 0.25\n"
            "g 0.0001\n"
            "g +Inf\n"
            "g NaN\n");
}

TEST(Exposition, HistogramBucketsAreCumulativeAndEndInInf) {
  Exposition out;
  const std::array<double, 2> bounds{0.5, 2};
  // Counts go in per bucket, with one more entry than there are bounds for what lies above the
  // last. They come out as running totals: 1, then 1+0=1, then 1+0+2=3, and h_count repeats that
  // 3. The sum can't be derived from buckets, so it is passed separately.
  const std::array<std::uint64_t, 3> counts{1, 0, 2};  // one at most 0.5 s, two above 2 s
  const std::array<Label, 1> labels{Label{"k", "v"}};
  out.histogram("h", labels, bounds, counts, 7.5);
  EXPECT_EQ(out.text(),
            "h_bucket{k=\"v\",le=\"0.5\"} 1\n"
            "h_bucket{k=\"v\",le=\"2\"} 1\n"
            "h_bucket{k=\"v\",le=\"+Inf\"} 3\n"
            "h_sum{k=\"v\"} 7.5\n"
            "h_count{k=\"v\"} 3\n");
}

TEST(Histogram, ABoundIsInclusiveAndLongTimesGoAboveTheLast) {
  Histogram h;
  h.observe(1ms);   // exactly the 0.001 bound: in its bucket
  h.observe(2ms);   // up to 0.0025
  h.observe(20s);   // above 15 s
  h.observe(-1ms);  // a clock that stepped back counts as no time at all
  // Counts here are per bucket, not cumulative, so each of the four observations shows up once:
  // the negative time in bucket 0, 1 ms in 3, 2 ms in 4 and 20 s in the last.
  EXPECT_EQ(h.count(0), 1u);
  EXPECT_EQ(h.count(3), 1u);
  EXPECT_EQ(h.count(4), 1u);
  EXPECT_EQ(h.count(Histogram::kBuckets - 1), 1u);
  // 1 ms + 2 ms + 20 s is 20.003 s. The negative time adds zero; subtracting it would leave
  // 20'002'000'000.
  EXPECT_EQ(h.sumNanos(), 20'003'000'000u);
}

// Returns the first line that begins with start, without its newline, or "" when there is none.
// The search includes the newline before the line, so a match in mid-line doesn't count, and text
// must begin with a newline for its first line to be found.
std::string lineOf(const std::string& text, std::string_view start) {
  const auto at = text.find("\n" + std::string(start));
  if (at == std::string::npos) return "";
  // at is the newline before the line. In "\nx 0\n" it is 0 and the next newline is at 4, so the
  // length is 4-0-1=3.
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// Most figures are split unevenly between two Counts, so a report that read just one of them would
// show a wrong total.
TEST(Report, LoopsAreSummedAndGaugesReturnToZero) {
  Counts first, second;
  first.accepted.add(3);
  second.accepted.add(4);
  first.request(Request::tunnelOpened);
  second.request(Request::tunnelOpened);
  second.request(refusalRow(407));
  first.request(refusalRow(503));
  // A refusal status that is neither 4xx nor 5xx is counted under class "other" rather than lost.
  first.request(refusalRow(201));
  second.request(Request::originForm);
  first.bytesToGateway.add(10);
  second.bytesToGateway.add(5);
  second.bytesToClient.add(1 << 20);
  first.dialed(Dial::ok);
  second.dialed(Dial::failed);
  second.handshake(Handshake::resumed);
  first.answer.observe(3ms);
  second.answer.observe(4s);
  // A tunnel opens and ends on its own loop; one forward is still going.
  first.tunnelsOpen.add(1);
  second.tunnelsOpen.add(1);
  second.tunnelsOpen.add(-1);
  first.tunnelsOpen.add(-1);
  second.forwardsInProgress.add(1);

  const std::array<const Counts*, 2> loops{&first, &second};
  // The 2 is the number of dropped log lines, the final false is readyConnections, and the two
  // strings become the version and commit labels of build_info.
  ReportInputs in{
      loops, ProcessFigures{}, "v0.1.0 (0123456789ab)", "0123456789abcdef0123456789abcdef01234567", 2, false};
  const std::string text = "\n" + report(in);
  // The space at the end of the search text closes the metric name, so a longer name with the same
  // beginning can't match.
  EXPECT_EQ(lineOf(text, "korvel_egress_connections_accepted_total "),
            "korvel_egress_connections_accepted_total 7");
  EXPECT_EQ(lineOf(text, "korvel_egress_requests_total{mode=\"tunnel\",outcome=\"opened\""),
            "korvel_egress_requests_total{mode=\"tunnel\",outcome=\"opened\"} 2");
  EXPECT_EQ(lineOf(text, "korvel_egress_requests_total{mode=\"tunnel\",outcome=\"refused\",class=\"4xx\""),
            "korvel_egress_requests_total{mode=\"tunnel\",outcome=\"refused\",class=\"4xx\"} 1");
  EXPECT_EQ(lineOf(text, "korvel_egress_requests_total{mode=\"tunnel\",outcome=\"refused\",class=\"5xx\""),
            "korvel_egress_requests_total{mode=\"tunnel\",outcome=\"refused\",class=\"5xx\"} 1");
  EXPECT_EQ(lineOf(text, "korvel_egress_requests_total{mode=\"tunnel\",outcome=\"refused\",class=\"other\""),
            "korvel_egress_requests_total{mode=\"tunnel\",outcome=\"refused\",class=\"other\"} 1");
  EXPECT_EQ(lineOf(text, "korvel_egress_requests_total{mode=\"none\",outcome=\"origin_form\""),
            "korvel_egress_requests_total{mode=\"none\",outcome=\"origin_form\"} 1");
  // A combination that nothing has counted is still written, with the value 0.
  EXPECT_EQ(lineOf(text, "korvel_egress_requests_total{mode=\"forward\",outcome=\"forwarded\""),
            "korvel_egress_requests_total{mode=\"forward\",outcome=\"forwarded\"} 0");
  EXPECT_EQ(lineOf(text, "korvel_egress_tunnels_open "), "korvel_egress_tunnels_open 0");
  EXPECT_EQ(lineOf(text, "korvel_egress_forwards_in_progress "), "korvel_egress_forwards_in_progress 1");
  EXPECT_EQ(lineOf(text, "korvel_egress_bytes_total{direction=\"client_to_gateway\"}"),
            "korvel_egress_bytes_total{direction=\"client_to_gateway\"} 15");
  EXPECT_EQ(lineOf(text, "korvel_egress_bytes_total{direction=\"gateway_to_client\"}"),
            "korvel_egress_bytes_total{direction=\"gateway_to_client\"} 1048576");
  EXPECT_EQ(lineOf(text, "korvel_egress_gateway_dials_total{result=\"failed\"}"),
            "korvel_egress_gateway_dials_total{result=\"failed\"} 1");
  EXPECT_EQ(lineOf(text, "korvel_egress_tls_handshakes_total{kind=\"resumed\"}"),
            "korvel_egress_tls_handshakes_total{kind=\"resumed\"} 1");
  // Of the two answer times only 3 ms is within 0.005 s; the 4 s one joins it in +Inf. Their sum,
  // 4.003, is written in seconds although the histogram keeps nanoseconds.
  EXPECT_EQ(lineOf(text, "korvel_egress_answer_seconds_bucket{le=\"0.005\"}"),
            "korvel_egress_answer_seconds_bucket{le=\"0.005\"} 1");
  EXPECT_EQ(lineOf(text, "korvel_egress_answer_seconds_bucket{le=\"+Inf\"}"),
            "korvel_egress_answer_seconds_bucket{le=\"+Inf\"} 2");
  EXPECT_EQ(lineOf(text, "korvel_egress_answer_seconds_sum "), "korvel_egress_answer_seconds_sum 4.003");
  EXPECT_EQ(lineOf(text, "korvel_egress_log_lines_dropped_total "),
            "korvel_egress_log_lines_dropped_total 2");
  EXPECT_EQ(lineOf(text, "korvel_egress_build_info"),
            "korvel_egress_build_info{version=\"v0.1.0 "
            "(0123456789ab)\",commit=\"0123456789abcdef0123456789abcdef01234567\"} 1");
  // Ready connections are off: their family is not written at all.
  EXPECT_EQ(text.find("korvel_egress_ready_connections_total"), std::string::npos);
  in.readyConnections = true;
  // The inputs hold pointers to the Counts, so a change made after they were built appears in the
  // next report.
  first.readyConnection(Ready::missed);
  EXPECT_EQ(lineOf("\n" + report(in), "korvel_egress_ready_connections_total{event=\"missed\"}"),
            "korvel_egress_ready_connections_total{event=\"missed\"} 1");
}

TEST(Report, EveryFamilyHasHelpAndTypeBeforeItsSamples) {
  Counts one;
  const std::array<const Counts*, 1> loops{&one};
  // The final true turns ready connections on, so that the optional family is checked too.
  const std::string text = report({loops, readProcess(), "dev", "", 0, true});
  std::string family;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string line = text.substr(at, text.find('\n', at) - at);
    at += line.size() + 1;
    if (line.rfind("# HELP ", 0) == 0) {
      // The name starts after the 7 characters of "# HELP " and runs to the next space. It stays
      // current until the next HELP line.
      family = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      EXPECT_EQ(line.substr(7, family.size()), family) << line;
      continue;
    }
    // Must come before the prefix check, which an empty family name would pass for any line.
    ASSERT_FALSE(family.empty()) << line;
    // A prefix is enough, because histogram samples add _bucket, _sum or _count to the family
    // name.
    EXPECT_EQ(line.rfind(family, 0), 0u) << "sample outside its family: " << line;
  }
}

TEST(ProcessFigures, FollowTheProcess) {
  const ProcessFigures before = readProcess();
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const ProcessFigures after = readProcess();
  ::close(fd);
  // The descriptor is closed only after the second reading, so it is the one difference between
  // the two. Opening or closing another in between would break the equality.
  EXPECT_EQ(after.openFds, before.openFds + 1);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The soft limit is the one reported, not the hard one.
  EXPECT_EQ(after.maxFds, limit.rlim_cur);
  // A floor of 1 MiB also exposes a wrong unit: a figure left in 4 KiB pages would need 4 GiB
  // resident to pass.
  EXPECT_GT(after.residentBytes, 1u << 20);
  EXPECT_GE(after.virtualBytes, after.residentBytes);
  EXPECT_GT(after.cpuSeconds, 0.0);
  // Started within the last hour (the test process itself), not at the epoch
  // or in the future.
  const double now = static_cast<double>(std::time(nullptr));
  // The slack allows for std::time giving whole seconds, which can lie behind a start time with a
  // fraction.
  EXPECT_LE(after.startTimeSeconds, now + 2);
  EXPECT_GT(after.startTimeSeconds, now - 3600);
}

}  // namespace
}  // namespace korvel::metrics

namespace korvel::metrics {
namespace {

TEST(Scrape, ClassifiesByRequestLine) {
  struct Case {
    std::string_view received;
    Scrape want;
  };
  // Without the blank line that ends the head the verdict is incomplete, even when the request
  // line is whole; bare newlines end lines too. A query is ignored, but a trailing slash or an
  // absolute URL is another target. Methods are case-sensitive, so "get" is a well-formed method
  // that isn't allowed, while "G(T" is no method at all.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", Scrape::metrics},
      {"GET /metrics?name[]=up HTTP/1.0\r\n\r\n", Scrape::metrics},
      {"GET /metrics HTTP/1.1\n\n", Scrape::metrics},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", Scrape::incomplete},
      {"GET /metr", Scrape::incomplete},
      {"", Scrape::incomplete},
      {"GET / HTTP/1.1\r\n\r\n", Scrape::notFound},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", Scrape::notFound},
      {"GET http://127.0.0.1:9/metrics HTTP/1.1\r\n\r\n", Scrape::notFound},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Scrape::notAllowed},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", Scrape::notAllowed},
      {"get /metrics HTTP/1.1\r\n\r\n", Scrape::notAllowed},
      {"GET /metrics HTTP/2.0\r\n\r\n", Scrape::bad},
      {"GET /metrics\r\n\r\n", Scrape::bad},
      {"GET  /metrics HTTP/1.1\r\n\r\n", Scrape::bad},
      {"GET /metrics HTTP/1.1 x\r\n\r\n", Scrape::bad},
      {"G(T /metrics HTTP/1.1\r\n\r\n", Scrape::bad},
      {"\r\n\r\n", Scrape::bad},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyScrape(c.received), c.want) << c.received;
}

TEST(Scrape, Responses) {
  // Content-Length counts the body's bytes, newline included: 4 for "a 1\n". For the 405 below,
  // the text passed in is dropped in favour of a fixed body of 19 bytes.
  EXPECT_EQ(scrapeResponse(Scrape::metrics, "a 1\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 4\r\n\r\na 1\n");
  EXPECT_EQ(scrapeResponse(Scrape::notAllowed, "ignored"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nAllow: GET\r\n"
            "Connection: close\r\nContent-Length: 19\r\n\r\nonly GET is served\n");
  // 24 characters cover exactly the status line with its CRLF; the longer 400 line takes 26.
  EXPECT_EQ(scrapeResponse(Scrape::notFound, "ignored").substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_EQ(scrapeResponse(Scrape::bad, "ignored").substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
}

}  // namespace
}  // namespace korvel::metrics
