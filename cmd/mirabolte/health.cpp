#include "cmd/mirabolte/health.h"

#include <array>
#include <string>
#include <string_view>

#include "cmd/mirabolte/version.h"
#include "json/writer.h"

namespace mirabolte {
namespace {

// Any version text of up to 136 bytes fits here whatever it escapes to, so a
// probe costs no allocation.
constexpr std::size_t stackBodySize = 1024;

// Keys in ascending byte order, the order a sorted map would give.
std::array<json::Member, 3> healthMembers() {
  return {{{"service", "mirabolte"}, {"status", "ok"}, {"version", Version}}};
}

// The object and its line end; `out` holds at least maxObjectSize + 1 bytes.
std::string_view writeHealthBody(std::span<const json::Member> members, char* out) {
  std::size_t size = json::writeObject(members, out);
  out[size++] = '\n';
  return {out, size};
}

}  // namespace

void healthHandler(http::ResponseWriter& response, http::Request&) {
  response.setHeader("Content-Type", "application/json");
  const std::array<json::Member, 3> members = healthMembers();
  const std::size_t room = json::maxObjectSize(members) + 1;
  if (room <= stackBodySize) {
    std::array<char, stackBodySize> body;
    response.write(writeHealthBody(members, body.data()));
    return;
  }
  // A version text this long is a build oddity; a heap buffer will do.
  std::string body(room, '\0');
  response.write(writeHealthBody(members, body.data()));
}

}  // namespace mirabolte
