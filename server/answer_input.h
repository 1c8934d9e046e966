// answerInput: the step both loops take with every arrival, from a read or
// from the connection's inbox: the session answers what it can, and what it
// leaves unread is kept for the next arrival.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/session.h"

namespace mirabolte::server {

// `connection` is a loop's: it has a session, its spilled bytes and a stall
// flag. Appends the answers to `output`; keeps the rest of `input` (the
// inbox's own bytes when `fromInbox`) while the session reads on, adding the
// bytes newly kept to `kept`; marks the connection stalled when output
// stopped the session with requests left. False when memory for the rest ran
// out. `answerRoom` bounds the answers (Session::receive).
template <typename Connection>
bool answerInput(Connection& connection, std::string_view input, bool fromInbox,
                 std::string& output, http::HandlerFunction handler, http::SessionScratch& scratch,
                 std::size_t& kept, std::size_t answerRoom = http::Session::unlimitedRoom) {
  const std::size_t consumed =
      connection.session.receive(input, output, handler, scratch, answerRoom);
  connection.stalled = consumed < input.size() && connection.session.waitingForOutput();
  return connection.spill.keepRest(input, consumed, fromInbox,
                                   connection.session.next() == http::Session::Next::read, kept);
}

}  // namespace mirabolte::server
