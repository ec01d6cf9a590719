/*
 * Builds the metrics text by appending to one string, out_, so the output order is the call order.
 * A family's header has to be written before its samples, and nothing here checks that. Each
 * sample line begins in start, which stops just before the value; the caller then adds the number
 * and the line feed. Metric names and label keys go out as given, while help text and label values
 * are escaped.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace korvel::metrics {

namespace {

// A double quote needs escaping only in label values, which stand between quotes; help text keeps
// it as is.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string_view typeName(Type type) {
  switch (type) {
    case Type::counter:
      return "counter";
    case Type::gauge:
      return "gauge";
    case Type::histogram:
      return "histogram";
  }
  return "untyped";
}

template <class T>
void appendNumber(std::string& out, T value) {
  // A 64-bit integer takes at most 20 characters, so the conversion cannot run out of room.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

std::string formatValue(double value) {
  // to_chars would spell these "nan" and "inf", so they are handled first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest exact digits in the form that %g picks, as Prometheus's own
  // clients write them: 0.0001 rather than 1e-04, so bucket bounds read
  // plainly.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general);
  return std::string(buf, end);
}

void Exposition::family(std::string_view name, std::string_view help, Type type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += typeName(type);
  out_ += '\n';
}

void Exposition::start(std::string_view name, Labels labels, std::string_view extraKey,
                       std::string_view extraValue) {
  out_ += name;
  if (labels.empty() && extraKey.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto label = [&](std::string_view key, std::string_view value) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
    out_ += "=\"";
    appendEscaped(out_, value, true);
    out_ += '"';
  };
  for (const auto& [key, value] : labels) label(key, value);
  if (!extraKey.empty()) label(extraKey, extraValue);
  out_ += "} ";
}

void Exposition::sample(std::string_view name, Labels labels, std::uint64_t value) {
  start(name, labels);
  appendNumber(out_, value);
  out_ += '\n';
}

void Exposition::sample(std::string_view name, Labels labels, std::int64_t value) {
  start(name, labels);
  appendNumber(out_, value);
  out_ += '\n';
}

void Exposition::sample(std::string_view name, Labels labels, double value) {
  start(name, labels);
  out_ += formatValue(value);
  out_ += '\n';
}

void Exposition::histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                           std::span<const std::uint64_t> counts, double sum) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t below = 0;
  // One pass more than there are bounds, for "+Inf". Bounds {0.1, 0.5} with counts {2, 3, 1} give
  // 2, 5 and 6.
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    // Missing trailing counts are taken as zero.
    below += i < counts.size() ? counts[i] : 0;
    start(bucket, labels, "le", i < bounds.size() ? formatValue(bounds[i]) : "+Inf");
    appendNumber(out_, below);
    out_ += '\n';
  }
  sample(std::string(name) + "_sum", labels, sum);
  // below now holds the "+Inf" total, so the two always agree.
  sample(std::string(name) + "_count", labels, below);
}

}  // namespace korvel::metrics
