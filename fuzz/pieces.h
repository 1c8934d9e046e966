// Pieces: cuts a byte stream into the pieces that a socket might deliver it
// in, so a check can feed one input both whole and split and compare. The
// cuts come from one seed byte, which the fuzzer mutates like any other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mirabolte::fuzz {

// The lengths of the pieces of a stream of `size` bytes. The low three bits
// of `seed` choose the largest piece (1 byte up to 512); the rest vary the
// lengths below it.
inline std::vector<std::size_t> pieceLengths(std::uint8_t seed, std::size_t size) {
  static constexpr std::size_t largest[] = {1, 2, 3, 7, 16, 61, 200, 512};
  const std::size_t limit = largest[seed & 7];
  std::uint32_t state = 0x9E3779B9u ^ seed;
  std::vector<std::size_t> lengths;
  while (size > 0) {
    // xorshift: cheap, and the same seed always cuts the same way.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t length = std::min<std::size_t>(size, 1 + state % limit);
    lengths.push_back(length);
    size -= length;
  }
  return lengths;
}

// `stream` cut into pieces as pieceLengths says.
inline std::vector<std::string_view> cutIntoPieces(std::string_view stream, std::uint8_t seed) {
  std::vector<std::string_view> pieces;
  for (const std::size_t length : pieceLengths(seed, stream.size())) {
    pieces.push_back(stream.substr(0, length));
    stream.remove_prefix(length);
  }
  return pieces;
}

}  // namespace mirabolte::fuzz
