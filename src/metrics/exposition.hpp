// The Prometheus text exposition format (version 0.0.4), written out: a
// family's "# HELP" and "# TYPE" lines, then its samples, one per line.
// Pure text, no I/O, so a table test checks every escape and number form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::metrics {

enum class Type { counter, gauge, histogram };

// A sample's labels, in the order they are written.
using Labels = std::span<const std::pair<std::string_view, std::string_view>>;

class Exposition {
 public:
  // Starts a family: its help text (backslash and line feed escaped) and type.
  void family(std::string_view name, std::string_view help, Type type);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, std::int64_t value);
  void sample(std::string_view name, Labels labels, double value);
  void sample(std::string_view name, std::uint64_t value) { sample(name, {}, value); }
  void sample(std::string_view name, double value) { sample(name, {}, value); }

  // A whole histogram family's samples: bounds are the buckets' upper
  // bounds in ascending order, counts the observations in each bucket (not
  // cumulative; one more than bounds, the last for those above every
  // bound), sum the total of the observed values.
  void histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                 std::span<const std::uint64_t> counts, double sum);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void start(std::string_view name, Labels labels, std::string_view extraKey = {},
             std::string_view extraValue = {});
  std::string out_;
};

// A value as Prometheus reads it: integers plainly, others in the shortest
// form that reads back exactly, and "+Inf", "-Inf" and "NaN".
std::string formatValue(double value);

}  // namespace korvel::metrics
