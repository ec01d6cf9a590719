/*
 * Keeps header fields in an ordered list and supplies the byte rules for reading them from the
 * wire. checkFieldLine cuts a raw line into views, and parseFieldLine copies those into a Field
 * under its canonical name. Header stores names as given and compares them byte for byte, so
 * callers must add, set and look up fields in canonical spelling.
 */
#include "http/header.hpp"

#include <algorithm>

#include "http/syntax.hpp"
#include "util/secret.hpp"

namespace korvel::http {

namespace syntax {

bool isTokenByte(unsigned char c) { return isAlnum(c) || oneOf(c, "!#$%&'*+-.^_`|~"); }

// Brackets and colons admit an IPv6 literal with a port, such as "[::1]:443"; a slash, an at sign
// or a blank is refused.
bool isHostValueByte(unsigned char c) { return isAlnum(c) || oneOf(c, "!$%&'()*+,-.:;=[]_~"); }

// Checks bytes, not structure; an empty host passes.
bool validHostValue(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) { return isHostValueByte(c); });
}

bool containsCtl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return isCtl(c); });
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs, so a stray CR stays in the value for checkFieldLine to refuse.
std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads each value as a comma-separated list and compares whole elements, ignoring case:
// "keep-alive, Close" holds "close", while "closed" does not.
bool valuesHaveToken(const std::vector<std::string_view>& values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view element = v.substr(0, comma);
      if (equalFold(trimBlank(element), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// name and value are views into line and must not outlive its bytes; if no colon is found, both
// are left untouched.
FieldLineError checkFieldLine(std::string_view line, std::string_view& name, std::string_view& value) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return FieldLineError::obsFold;
  // Splitting at the first colon keeps later ones: "Host: a:80" yields "a:80".
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return FieldLineError::badName;
  // Also refuses "Name :", since white space is no token byte: a name that
  // different parsers would read differently is a smuggling vector.
  name = line.substr(0, colon);
  if (!validFieldName(name)) return FieldLineError::badName;
  value = trimBlank(line.substr(colon + 1));
  for (char c : value) {
    if (isCtl(c) && c != '\t') return FieldLineError::badValue;
  }
  return FieldLineError::ok;
}

FieldLineError parseFieldLine(std::string_view line, Field& out) {
  std::string_view name, value;
  FieldLineError e = checkFieldLine(line, name, value);
  if (e != FieldLineError::ok) return e;
  out.name = canonicalName(name);
  out.value.assign(value);
  return FieldLineError::ok;
}

}  // namespace syntax

std::string canonicalName(std::string_view name) {
  std::string out(name);
  // A name holding a non-token byte is returned unchanged.
  for (char c : name) {
    if (!syntax::isTokenByte(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    // Upper case restarts after each hyphen: "content-LENGTH" becomes "Content-Length", and "TE"
    // becomes "Te".
    upper = c == '-';
  }
  return out;
}

bool validFieldName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return syntax::isTokenByte(c); });
}

void Header::add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Header::set(std::string name, std::string value) {
  // The first field of that name keeps its place, so a replaced value stays
  // where the client put it; later ones go.
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; });
  if (first == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  // name must still be unmoved here, because the predicate below compares later fields with it.
  first->value = std::move(value);
  auto index = first - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + index + 1, fields_.end(),
                               [&](const Field& f) { return f.name == name; }),
                fields_.end());
}

void Header::remove(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; }),
      fields_.end());
}

void Header::removeSecret(std::string_view name) {
  // Wiping comes first, since erasing alone could leave the bytes in freed memory.
  for (Field& f : fields_) {
    if (f.name == name) wipe(f.value);
  }
  remove(name);
}

bool Header::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; });
}

// An absent field and an empty value look alike here; has tells them apart.
std::string_view Header::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (f.name == name) return f.value;
  }
  return {};
}

// The views point into the stored strings, so changing the header can leave them dangling.
std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (f.name == name) out.push_back(f.value);
  }
  return out;
}

std::size_t Header::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; }));
}

}  // namespace korvel::http
