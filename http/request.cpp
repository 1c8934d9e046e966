/*
 * Steps through raw header text, cutting off one line at a time and splitting it at its first
 * colon into views of that text, which must therefore outlive them.
 */
#include "http/request.h"

namespace mirabolte::http {
namespace {

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

HeaderLines::Iterator& HeaderLines::Iterator::operator++() {
  // Set only when a step finds nothing left, so the last header can still be read.
  atEnd_ = rest_.empty();
  if (atEnd_) return *this;
  const std::size_t newline = rest_.find('\n');
  std::string_view line = rest_.substr(0, newline);
  rest_.remove_prefix(newline == std::string_view::npos ? rest_.size() : newline + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    header_ = {line, {}};
  } else {
    header_ = {line.substr(0, colon), trimBlanks(line.substr(colon + 1))};
  }
  return *this;
}

}  // namespace mirabolte::http
