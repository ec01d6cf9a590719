#include "http/header.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "http/message.hpp"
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

FieldLineError addFieldLine(std::string_view line, Header& out) {
  std::string_view name, value;
  FieldLineError e = checkFieldLine(line, name, value);
  if (e == FieldLineError::ok) out.addReceived(name, value);
  return e;
}

}  // namespace syntax

namespace {

// Puts a name in canonical form in place (see canonicalName).
void canonicalize(char* name, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (!syntax::isTokenByte(name[i])) return;
  }
  bool upper = true;
  for (std::size_t i = 0; i < size; ++i) {
    char& c = name[i];
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    upper = c == '-';
  }
}

// A packed field is its name's length, its value's length (each in seven
// bits a byte, low bits first, the top bit set on every byte but the last),
// then the name and the value.
std::size_t lengthBytes(std::size_t n) {
  std::size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

void putLength(std::string& out, std::size_t n) {
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
  out.push_back(static_cast<char>(n));
}

std::size_t takeLength(const char*& p) {
  std::size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    n |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return n;
  }
}

struct Packed {
  std::string_view name, value;
  const char* next;  // where the following field starts
};

Packed unpack(const char* p) {
  const std::size_t name = takeLength(p);
  const std::size_t value = takeLength(p);
  return {{p, name}, {p + name, value}, p + name + value};
}

}  // namespace

std::string canonicalName(std::string_view name) {
  std::string out(name);
  canonicalize(out.data(), out.size());
  return out;
}

bool validFieldName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return syntax::isTokenByte(c); });
}

Field Header::const_iterator::operator*() const {
  Packed f = unpack(at_);
  return {f.name, f.value};
}

Header::const_iterator& Header::const_iterator::operator++() {
  at_ = unpack(at_).next;
  return *this;
}

void Header::append(std::string_view name, std::string_view value) {
  const std::size_t need =
      buf_.size() + lengthBytes(name.size()) + lengthBytes(value.size()) + name.size() + value.size();
  if (need <= buf_.capacity()) {
    // No reallocation, so name and value may even view this buffer.
    putLength(buf_, name.size());
    putLength(buf_, value.size());
    buf_.append(name).append(value);
    return;
  }
  // Grown by hand: doubling as usual, but not past a head's cap on the way
  // there, so that a head just over a power of two does not cost twice what
  // it holds; and the old block is overwritten before it goes, since it may
  // hold a secret (a token set before this field came).
  const std::size_t doubled = std::max<std::size_t>(2 * buf_.capacity(), 64);
  std::string grown;
  grown.reserve(std::max(need, need <= kMaxHeadBytes ? std::min(doubled, kMaxHeadBytes) : doubled));
  grown.append(buf_);
  putLength(grown, name.size());
  putLength(grown, value.size());
  grown.append(name).append(value);
  wipe(buf_);
  buf_ = std::move(grown);
}

void Header::add(std::string_view name, std::string_view value) {
  append(name, value);
  ++size_;
}

void Header::addReceived(std::string_view name, std::string_view value) {
  add(name, value);
  canonicalize(buf_.data() + buf_.size() - value.size() - name.size(), name.size());
}

void Header::set(std::string_view name, std::string_view value) {
  if (!has(name)) {
    add(name, value);
    return;
  }
  // The first field of that name keeps its place, so a replaced value stays
  // where the client put it; later ones go.
  Header out;
  out.buf_.reserve(buf_.size() + lengthBytes(value.size()) + value.size());
  bool first = true;
  for (Field f : *this) {
    if (f.name != name) {
      out.add(f.name, f.value);
    } else if (first) {
      out.add(f.name, value);
      first = false;
    }
  }
  wipe(buf_);  // the value replaced may have been a secret
  *this = std::move(out);
}

template <class Drop>
void Header::erase(Drop drop, bool wipeValues) {
  // In place: each kept field moves down over the ones dropped before it.
  char* kept = buf_.data();
  const char* end = buf_.data() + buf_.size();
  for (const char* p = buf_.data(); p != end;) {
    Packed f = unpack(p);
    if (drop(f.name)) {
      if (wipeValues) OPENSSL_cleanse(const_cast<char*>(f.value.data()), f.value.size());
      --size_;
    } else {
      const auto bytes = static_cast<std::size_t>(f.next - p);
      if (kept != p) std::memmove(kept, p, bytes);
      kept += bytes;
    }
    p = f.next;
  }
  buf_.resize(static_cast<std::size_t>(kept - buf_.data()));
}

void Header::remove(std::string_view name) {
  erase([&](std::string_view n) { return n == name; }, false);
}

void Header::remove(std::span<const std::string_view> names) {
  erase([&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); }, false);
}

void Header::removeSecret(std::string_view name) {
  erase([&](std::string_view n) { return n == name; }, true);
}

bool Header::has(std::string_view name) const {
  return std::any_of(begin(), end(), [&](const Field& f) { return f.name == name; });
}

std::string_view Header::get(std::string_view name) const {
  for (Field f : *this) {
    if (f.name == name) return f.value;
  }
  return {};
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (Field f : *this) {
    if (f.name == name) out.push_back(f.value);
  }
  return out;
}

std::size_t Header::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(begin(), end(), [&](const Field& f) { return f.name == name; }));
}

std::vector<Field> Header::fields() const {
  std::vector<Field> out;
  out.reserve(size_);
  for (Field f : *this) out.push_back(f);
  return out;
}

}  // namespace korvel::http
