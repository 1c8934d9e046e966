// The conversations both serving roads are held to, in three groups.
#pragma once

#include <vector>

#include "tests/roads/slow_client.h"

namespace mirabolte::testing {

// The requests of the process-level wire tests (tests/http_wire_test.cpp,
// tests/health_wire_test.cpp), each on a connection of its own and ended as
// those tests expect. Add a request there, add it here.
std::vector<Conversation> wireConversations();

// Each saved input of the connection fuzzer (its seed corpus and the inputs
// it ever failed on): the stream after the first byte, sent whole and cut
// where the first byte says, then the client's end, as the fuzzer feeds it.
std::vector<Conversation> fuzzerConversations();

// Answers no socket takes in one send: long redirects, pipelined bursts, and
// a refusal of a head over the limit, each ending in a close, and some of
// them kept for comparison.
std::vector<Conversation> largeAnswerConversations();

// Requests whose answer of hundreds of kilobytes ends the connection, from
// clients that go on sending meanwhile (stray bytes, more requests, the rest
// of a long body) while they read slowly: the whole answer must reach them,
// then the end of the connection, not a reset.
std::vector<InsistentConversation> insistentConversations();

}  // namespace mirabolte::testing
