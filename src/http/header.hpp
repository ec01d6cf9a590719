// HTTP header fields: an ordered list of (canonical name, value) pairs.
// Order of arrival is kept, since values of one name are forwarded in the
// order received.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::http {

// "content-length" -> "Content-Length": the first letter and every letter
// after a hyphen upper-cased, the rest lower-cased. A name holding a byte that
// is not a token character is returned unchanged.
std::string canonicalName(std::string_view name);

// True when every byte of name is an RFC 9110 token character and name is not empty.
bool validFieldName(std::string_view name);

struct Field {
  std::string name;  // canonical form
  std::string value;
};

class Header {
 public:
  // name must already be canonical in every member below.
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);  // replaces every field of that name
  void remove(std::string_view name);
  // The same for fields that carry a secret: their values are overwritten
  // before their memory is given back.
  void removeSecret(std::string_view name);
  bool has(std::string_view name) const;
  // First value of name, or empty.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  std::size_t count(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace korvel::http
