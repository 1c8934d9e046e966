// A client that talks to the service as a slow reader on a real network does,
// and writes down what it saw, so that two services given the same
// conversation can be compared byte for byte:
// - its receive buffer is 4 KiB, fixed before it connects, so the window it
//   offers stays that small and large answers cannot leave in one send;
// - it sends each piece of the conversation with a call of its own, reading
//   meanwhile only when the service's answers block its sending;
// - once all is sent it reads nothing until the service has settled (it is
//   held up by the full window, or has answered all it had, or has closed),
//   then reads a few hundred bytes at a time until the connection ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirabolte::testing {

// How a conversation is meant to end.
enum class Ending {
  serverCloses,  // the service ends the connection after its answers
  clientShuts,   // the client ends its output after the last piece
  kept,          // the service keeps the connection: a follow-up request
                 // is answered, then the client ends its output
};

struct Conversation {
  std::string name;
  std::vector<std::string> pieces;  // sent in this order, one call each
  Ending ending;
};

// What the client saw.
struct Transcript {
  std::string received;  // every byte, as it came (Date values included)
  std::string course;    // how it ended: "follow-up answered; closed",
                         // "closed", "reset: ...", "still open at the limit"
  // Why the client could not send all it meant to, if it could not: the
  // service closed before the rest arrived. Whether the rest was still on
  // its way then is a matter of timing, so this is not part of the course.
  std::string sendingStopped;
};

// The course a conversation with `ending` takes when all goes as meant.
std::string_view intendedCourse(Ending ending);

// Holds `conversation` with the service on loopback port `port`, for at most
// `limit` in all.
Transcript converse(int port, const Conversation& conversation, std::chrono::milliseconds limit);

// A conversation whose client goes on sending while it reads its answer, as
// a client does that sends a body, more requests, or stray bytes without
// waiting for what comes back: through its 4 KiB receive buffer it reads at
// most 2 KB every 10 ms, and every 10 ms it sends the next piece.
struct InsistentConversation {
  std::string name;
  std::string request;         // sent first
  std::string piece;           // then one every 10 ms, as the socket takes them
  std::size_t pieceBytes = 0;  // in all at most this much (0: no end)
  std::string expected;        // the answer, with its Date masked ("<date>")
};

// Holds `conversation` until the service ends the connection, for at most
// `limit`: the client sends pieces until then (or until sending fails), and
// it never ends its output itself.
Transcript converseWhileSending(int port, const InsistentConversation& conversation,
                                std::chrono::milliseconds limit);

}  // namespace mirabolte::testing
