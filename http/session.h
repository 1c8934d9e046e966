// Session: one connection's conversation, free of any I/O. Bytes that arrive
// go in; answer bytes come out; the session says whether to keep reading,
// close, or pause before closing. The socket loop, the tests and the fuzzers
// all drive connections through this one seam.
//
// Requests on a connection are answered strictly in order. Answers to requests
// that arrive together are appended together, so they leave in one send.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/date_cache.h"
#include "http/framing.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/response_writer.h"

namespace mirabolte::http {

// Storage that every session on one loop borrows while it handles a request,
// so that serving a request allocates nothing once the loop is warm.
struct SessionScratch {
  ResponseWriter response;
  DateCache dates;

  // Gives back the storage an unusually large answer grew (a redirect to a
  // path of a megabyte holds it twice), keeping what steady traffic reuses.
  // Returns the bytes given back.
  std::size_t trim();
};

class Session {
 public:
  enum class Next : std::uint8_t {
    read,             // keep the connection and read on
    close,            // close once the output is sent
    closeAfterPause,  // send the output, shut down sending, wait, then close
  };

  // The request line and headers must fit in this many bytes.
  static constexpr std::size_t headLimit = 1048576 + 4096;
  // Work stops once this much output waits, until the caller has sent it.
  static constexpr std::size_t outputHighWater = 64 * 1024;
  // How long closeAfterPause waits between shutting down sending and closing:
  // time for the client to read the answer before a close could reset it.
  static constexpr std::chrono::milliseconds pauseBeforeClose{500};

  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // Consumes a prefix of `input` (the bytes received and not yet consumed)
  // and appends the answers to `output`. Returns how many bytes it consumed;
  // the caller keeps the rest and presents it again with more bytes appended.
  //
  // `answerRoom` is how large `output` may grow: a request whose answer may
  // not fit (answerBound) is left unconsumed, to be presented again once the
  // caller has room.
  std::size_t receive(std::string_view input, std::string& output, HandlerFunction handler,
                      SessionScratch& scratch, std::size_t answerRoom = unlimitedRoom);

  // The client will send nothing more (it closed, or reading failed).
  void endOfInput(std::string& output, SessionScratch& scratch);

  Next next() const { return next_; }
  // Storage kept between receives: an answer built and waiting for the rest
  // of its request's body to be discarded (a redirect as long as its path).
  std::size_t heldBytes() const;
  // True when output stopped the last receive() with work left in its input:
  // outputHighWater was reached, or the answer room ran short.
  bool waitingForOutput() const { return next_ == Next::read && waitingForOutput_; }

  static constexpr std::size_t unlimitedRoom = ~std::size_t{0};
  // What an answer to a request whose head has `headBytes` bytes may take: a
  // redirect carries the path twice, in its Location and its body. A path
  // whose bytes must be escaped there takes a few times more; the caller's
  // margin covers one such answer, since each is counted once built.
  static constexpr std::size_t answerBound(std::size_t headBytes) { return 2 * headBytes + 1024; }

 private:
  struct PendingAnswer;

  void answer(const ParsedRequest& parsed, std::string_view& rest, std::string& output,
              HandlerFunction handler, SessionScratch& scratch);
  void finishAnswer(ResponseWriter& response, AnswerContext& context, int discardOutcome,
                    bool handlerRead, std::string& output, SessionScratch& scratch);

  Next next_ = Next::read;
  bool waitingForOutput_ = false;
  std::uint32_t headScanned_ = 0;
  // An answer waiting for the rest of an unread request body to be discarded.
  std::unique_ptr<PendingAnswer> pending_;
};

}  // namespace mirabolte::http
