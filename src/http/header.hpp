// HTTP header fields: an ordered list of (canonical name, value) pairs.
// Order of arrival is kept, since values of one name are forwarded in the
// order received.
//
// The fields live packed in one buffer, each as its name's and its value's
// lengths (a byte each for the usual short ones) followed by the two: a head
// of many small fields then costs about the bytes it arrived as, not a
// record of two strings per field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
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

// One field: views into the header that holds it, valid until that header
// is changed or goes.
struct Field {
  std::string_view name;  // canonical form
  std::string_view value;
};

class Header {
 public:
  // A forward iterator over the fields, in order.
  class const_iterator {
   public:
    // Fields are made on the fly, so an iterator hands out values, not
    // references: an input iterator to the older algorithms.
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Field;

    const_iterator() = default;
    Field operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    // Where the field starts in the header's storage: see Header::at.
    std::uint32_t position() const { return static_cast<std::uint32_t>(at_ - begin_); }

   private:
    friend class Header;
    const_iterator(const char* begin, const char* at) : begin_(begin), at_(at) {}
    const char* begin_ = nullptr;
    const char* at_ = nullptr;
  };

  // name must already be canonical in every member below but addReceived.
  void add(std::string_view name, std::string_view value);
  // A field as it arrived: the name is put in canonical form.
  void addReceived(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string_view value);  // replaces every field of that name
  void remove(std::string_view name);
  // Every field whose name is one of names, in one pass.
  void remove(std::span<const std::string_view> names);
  // The same for fields that carry a secret: their values are overwritten
  // before their memory is given back.
  void removeSecret(std::string_view name);
  bool has(std::string_view name) const;
  // First value of name, or empty.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  std::size_t count(std::string_view name) const;

  const_iterator begin() const { return {buf_.data(), buf_.data()}; }
  const_iterator end() const { return {buf_.data(), buf_.data() + buf_.size()}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The field at a position an iterator reported, while the header is unchanged:
  // a caller that reorders fields keeps four bytes a field instead of a copy.
  Field at(std::uint32_t position) const { return *const_iterator(buf_.data(), buf_.data() + position); }
  // The fields as a list of views, for callers that index them.
  std::vector<Field> fields() const;
  // Bytes the fields take in memory.
  std::size_t storageBytes() const { return buf_.capacity(); }

 private:
  // Appends one packed field; a grown buffer leaves no copy of the old one behind.
  void append(std::string_view name, std::string_view value);
  // Drops every field whose name drop(name) holds, overwriting their values
  // first when wipeValues.
  template <class Drop>
  void erase(Drop drop, bool wipeValues);

  std::string buf_;
  std::size_t size_ = 0;  // fields held
};

}  // namespace korvel::http
