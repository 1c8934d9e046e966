// ResponseWriter: what a handler answers through. Headers are kept under their
// canonical names ("content-type" is stored as "Content-Type"); setting a name
// replaces its value. The first status chosen sticks, and choosing it (or
// writing body bytes, which chooses 200) freezes the headers. The body is
// collected whole; the connection frames it once the handler returns.
//
// One writer serves many requests on a loop: reset() keeps the storage, so a
// steady stream of requests allocates nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirabolte::http {

class ResponseWriter {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void setHeader(std::string_view name, std::string_view value);
  void deleteHeader(std::string_view name);
  std::optional<std::string_view> header(std::string_view name) const;

  // Chooses the status; later calls are ignored.
  void writeHeader(int status);
  // Appends body bytes, choosing status 200 first if none was chosen.
  void write(std::string_view bytes);

  int status() const { return status_; }  // 0 until chosen
  bool statusChosen() const { return status_ != 0; }
  std::string_view body() const { return body_; }
  // The headers in the order they were first set.
  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + fieldCount_; }
  std::size_t headerCount() const { return fieldCount_; }

  void reset();
  // Bytes of storage kept for later requests, used or not.
  std::size_t storageBytes() const;
  // Resets and gives all that storage back.
  void releaseStorage();

 private:
  Field* find(std::string_view canonicalName);

  std::vector<Field> fields_;  // only the first fieldCount_ are in use
  std::size_t fieldCount_ = 0;
  std::string body_;
  int status_ = 0;
  std::string canonical_;  // scratch for name canonicalisation
};

// "content-type" -> "Content-Type": the first letter and each letter after a
// hyphen upper case, the others lower case. A name holding a byte that cannot
// be in a header name is returned unchanged.
void canonicalHeaderName(std::string_view name, std::string& out);

}  // namespace mirabolte::http
