#include "http/response_writer.h"

#include <algorithm>
#include <array>

namespace mirabolte::http {
namespace {

// The bytes a header name may hold: letters, digits and the token symbols.
constexpr std::array<bool, 256> nameBytes = [] {
  std::array<bool, 256> table{};
  for (unsigned char byte = '0'; byte <= '9'; ++byte) table[byte] = true;
  for (unsigned char byte = 'a'; byte <= 'z'; ++byte) table[byte] = true;
  for (unsigned char byte = 'A'; byte <= 'Z'; ++byte) table[byte] = true;
  for (char symbol : std::string_view("!#$%&'*+-.^_`|~")) {
    table[static_cast<unsigned char>(symbol)] = true;
  }
  return table;
}();

bool isValidName(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char byte) { return nameBytes[static_cast<unsigned char>(byte)]; });
}

char lowerCase(char byte) {
  return (byte >= 'A' && byte <= 'Z') ? char(byte + ('a' - 'A')) : byte;
}
char upperCase(char byte) {
  return (byte >= 'a' && byte <= 'z') ? char(byte - ('a' - 'A')) : byte;
}

// Whether `name` canonicalises to `stored` (a name already in canonical form),
// without building the canonical text: a valid name differs from its canonical
// form only in letter case, and an invalid one is its own canonical form.
bool namesMatch(std::string_view stored, std::string_view name) {
  if (stored.size() != name.size()) return false;
  if (!isValidName(name)) return stored == name;
  for (std::size_t index = 0; index < name.size(); ++index) {
    if (lowerCase(stored[index]) != lowerCase(name[index])) return false;
  }
  return true;
}

}  // namespace

void canonicalHeaderName(std::string_view name, std::string& out) {
  out.assign(name);
  if (!isValidName(name)) return;
  bool upper = true;
  for (char& byte : out) {
    byte = upper ? upperCase(byte) : lowerCase(byte);
    upper = byte == '-';
  }
}

ResponseWriter::Field* ResponseWriter::find(std::string_view canonicalName) {
  for (std::size_t index = 0; index < fieldCount_; ++index) {
    if (fields_[index].name == canonicalName) return &fields_[index];
  }
  return nullptr;
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  if (statusChosen()) return;
  canonicalHeaderName(name, canonical_);
  if (Field* field = find(canonical_)) {
    field->value.assign(value);
    return;
  }
  // Reuse a slot left by an earlier request, keeping its strings' capacity.
  if (fieldCount_ == fields_.size()) fields_.emplace_back();
  Field& field = fields_[fieldCount_++];
  field.name.assign(canonical_);
  field.value.assign(value);
}

void ResponseWriter::deleteHeader(std::string_view name) {
  if (statusChosen()) return;
  canonicalHeaderName(name, canonical_);
  Field* field = find(canonical_);
  if (field == nullptr) return;
  // Move the slot past the ones in use, keeping the others' order and the
  // slot's storage for later.
  std::rotate(fields_.begin() + (field - fields_.data()),
              fields_.begin() + (field - fields_.data()) + 1,
              fields_.begin() + static_cast<std::ptrdiff_t>(fieldCount_));
  --fieldCount_;
}

std::optional<std::string_view> ResponseWriter::header(std::string_view name) const {
  for (const Field& field : *this) {
    if (namesMatch(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

void ResponseWriter::writeHeader(int status) {
  if (!statusChosen()) status_ = status;
}

void ResponseWriter::write(std::string_view bytes) {
  writeHeader(200);
  body_.append(bytes);
}

std::size_t ResponseWriter::storageBytes() const {
  std::size_t bytes = fields_.capacity() * sizeof(Field) + body_.capacity() + canonical_.capacity();
  for (const Field& field : fields_) bytes += field.name.capacity() + field.value.capacity();
  return bytes;
}

void ResponseWriter::reset() {
  fieldCount_ = 0;
  body_.clear();
  status_ = 0;
}

void ResponseWriter::releaseStorage() {
  reset();
  // Swapped with empty ones: assigning an empty string would keep the old
  // storage.
  std::vector<Field>().swap(fields_);
  std::string().swap(body_);
  std::string().swap(canonical_);
}

}  // namespace mirabolte::http
