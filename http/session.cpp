#include "http/session.h"

#include <algorithm>
#include <optional>

#include "http/chunked_body.h"
#include "http/framing.h"
#include "http/request_parser.h"

namespace mirabolte::http {
namespace {

// A body left unread is discarded so the connection can go on, unless it is
// this large; then the connection closes after the answer instead.
constexpr std::uint64_t unreadBodyLimit = 262144;

constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// Discards a request body as it arrives, up to a limit.
class BodyDiscard {
 public:
  // `malformed`: the chunked framing broke its grammar; `cutShort`: the input
  // ended inside the body.
  enum Outcome { needMore, done, tooLarge, malformed, cutShort };

  // `handlerLimit`: the handler read the body through a reader of that size,
  // so a body longer than it is too large. Otherwise the server discards what
  // the handler left, refusing a declared length of unreadBodyLimit or more.
  BodyDiscard(const Request& request, std::optional<std::uint64_t> handlerLimit)
      : chunked_(request.bodyKind == BodyKind::chunked),
        limit_(handlerLimit.value_or(unreadBodyLimit)) {
    if (!chunked_) {
      remaining_ = request.contentLength;
      const bool over = handlerLimit ? remaining_ > limit_ : remaining_ >= unreadBodyLimit;
      if (over) outcome_ = tooLarge;
    }
    if (outcome_ == needMore && !chunked_ && remaining_ == 0) outcome_ = done;
  }

  Outcome outcome() const { return outcome_; }

  // Consumes body bytes from the front of `rest`.
  Outcome read(std::string_view& rest) {
    if (outcome_ != needMore) return outcome_;
    if (!chunked_) {
      const std::uint64_t take = std::min<std::uint64_t>(remaining_, rest.size());
      rest.remove_prefix(static_cast<std::size_t>(take));
      remaining_ -= take;
      if (remaining_ == 0) outcome_ = done;
      return outcome_;
    }
    std::size_t consumed = 0;
    const ChunkedBodyReader::Status status = chunkedReader_.read(rest, consumed, counted_);
    rest.remove_prefix(consumed);
    if (counted_ > limit_) {
      outcome_ = tooLarge;
    } else if (status == ChunkedBodyReader::Status::done) {
      outcome_ = done;
    } else if (status == ChunkedBodyReader::Status::malformed) {
      outcome_ = malformed;
    }
    return outcome_;
  }

  void endOfInput() {
    if (outcome_ == needMore) outcome_ = cutShort;
  }

 private:
  bool chunked_;
  std::uint64_t limit_;
  std::uint64_t remaining_ = 0;
  std::uint64_t counted_ = 0;
  ChunkedBodyReader chunkedReader_;
  Outcome outcome_ = needMore;
};

// Takes an empty line ("\r\n" or "\n") that a client sent between requests.
// Returns false when `rest` is a lone "\r" that may yet become one.
bool skipEmptyLines(std::string_view& rest) {
  for (;;) {
    if (rest.substr(0, 1) == "\n") {
      rest.remove_prefix(1);
    } else if (rest.substr(0, 2) == "\r\n") {
      rest.remove_prefix(2);
    } else {
      return rest != "\r";
    }
  }
}

}  // namespace

struct Session::PendingAnswer {
  ResponseWriter response;
  AnswerContext context;
  BodyDiscard discard;
  bool handlerRead;
};

std::size_t SessionScratch::trim() {
  // A probe's answer, headers and redirects to paths of some length included.
  constexpr std::size_t keptResponseBytes = 16 * 1024;
  const std::size_t bytes = response.storageBytes();
  if (bytes <= keptResponseBytes) return 0;
  response.releaseStorage();
  return bytes;
}

std::size_t Session::heldBytes() const {
  return pending_ ? sizeof(PendingAnswer) + pending_->response.storageBytes() : 0;
}

Session::Session() = default;
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

std::size_t Session::receive(std::string_view input, std::string& output, HandlerFunction handler,
                             SessionScratch& scratch, std::size_t answerRoom) {
  std::string_view rest = input;
  waitingForOutput_ = false;
  for (;;) {
    if (next_ != Next::read) break;
    if (output.size() >= outputHighWater) {
      waitingForOutput_ = true;
      break;
    }
    if (pending_) {
      if (pending_->discard.read(rest) == BodyDiscard::needMore) break;
      finishAnswer(pending_->response, pending_->context, pending_->discard.outcome(),
                   pending_->handlerRead, output, scratch);
      pending_.reset();
      continue;
    }
    if (headScanned_ == 0 && !skipEmptyLines(rest)) break;
    if (rest.empty()) break;

    std::size_t scanned = headScanned_;
    const std::size_t headLength = findHeadEnd(rest, scanned);
    if (headLength == 0) {
      headScanned_ = static_cast<std::uint32_t>(std::min(scanned, headLimit + 1));
      if (rest.size() > headLimit) {
        output.append(headTooLargeAnswer);
        next_ = Next::closeAfterPause;
        rest = {};
      }
      break;
    }
    if (headLength <= headLimit && output.size() + answerBound(headLength) > answerRoom) {
      // Scanned again once there is room: the scan is cheap beside waiting.
      headScanned_ = 0;
      waitingForOutput_ = true;
      break;
    }
    headScanned_ = 0;
    if (headLength > headLimit) {
      output.append(headTooLargeAnswer);
      next_ = Next::closeAfterPause;
      rest = {};
      break;
    }
    const std::string_view head = rest.substr(0, headLength);
    rest.remove_prefix(headLength);

    ParsedRequest parsed;
    const RequestError error = parseRequestHead(head, parsed);
    if (error != RequestError::none) {
      writeRefusal(error, output);
      next_ = Next::close;
      rest = {};
      break;
    }
    answer(parsed, rest, output, handler, scratch);
  }
  return input.size() - rest.size();
}

void Session::answer(const ParsedRequest& parsed, std::string_view& rest, std::string& output,
                     HandlerFunction handler, SessionScratch& scratch) {
  Request request = parsed.request;
  AnswerContext context;
  context.versionMajor = request.versionMajor;
  context.versionMinor = request.versionMinor;
  context.head = request.method == "HEAD";
  // After a request whose body two readers could end in different places,
  // the connection closes: what follows may be the rest of its body.
  context.wantsClose = parsed.wantsClose || parsed.ambiguousFraming;
  context.wantsKeepAlive = parsed.wantsKeepAlive && !parsed.ambiguousFraming;

  ResponseWriter& response = scratch.response;
  response.reset();
  if (parsed.unmetExpectation) {
    // An expectation we cannot meet is answered without running the handler,
    // and the body that may follow is never read.
    response.setHeader("Connection", "close");
    response.writeHeader(417);
    writeAnswer(response, context, planAnswer(response, context), scratch.dates.now(), output);
    next_ = Next::close;
    return;
  }

  handler(response, request);

  const bool expectsContinue = parsed.expectsContinue && request.atLeast(1, 1) && request.hasBody();
  const bool handlerRead = request.bodyReadLimit.has_value();
  bool discardBody = handlerRead;
  if (handlerRead && expectsContinue) {
    // The client waits for leave to send the body the handler wants.
    output.append(continueLine);
  } else if (!handlerRead && request.hasBody()) {
    if (expectsContinue) {
      // The client was never told to send its body; what follows on the
      // connection cannot be trusted to be the next request.
      context.bodyUnread = true;
    } else {
      // Even when the connection closes after the answer: closing on bytes
      // the client is still sending could reset the connection under it, and
      // a body too large to read still asks for the pause before the close.
      discardBody = true;
    }
  }

  if (!discardBody) {
    const AnswerPlan plan = planAnswer(response, context);
    writeAnswer(response, context, plan, scratch.dates.now(), output);
    if (plan.closeAfterReply) next_ = Next::close;
    return;
  }

  BodyDiscard discard(request, request.bodyReadLimit);
  if (discard.read(rest) == BodyDiscard::needMore) {
    // The rest of the body has yet to arrive: keep the answer until it has.
    // A large answer (a redirect as long as its path) moves out of the
    // scratch rather than exist twice; a small one leaves the scratch's
    // storage where the next request reuses it.
    constexpr std::size_t copiedAnswerBytes = 16 * 1024;
    const bool large = response.storageBytes() > copiedAnswerBytes;
    pending_ = std::make_unique<PendingAnswer>(PendingAnswer{
        large ? std::move(response) : response, context, std::move(discard), handlerRead});
    // What the move left is made a whole, empty writer again.
    if (large) response.releaseStorage();
    return;
  }
  finishAnswer(response, context, discard.outcome(), handlerRead, output, scratch);
}

void Session::finishAnswer(ResponseWriter& response, AnswerContext& context, int discardOutcome,
                           bool handlerRead, std::string& output, SessionScratch& scratch) {
  if (discardOutcome == BodyDiscard::malformed) {
    // A body with broken framing makes the whole request malformed. Its
    // answer has not gone out yet, so the refusal replaces it, and nothing
    // after the fault is read: where the body ends is anyone's guess.
    writeRefusal(RequestError::badRequest, output);
    next_ = Next::close;
    return;
  }
  bool pause = false;
  if (discardOutcome == BodyDiscard::tooLarge) {
    pause = true;
    if (handlerRead) {
      // The handler's reader refused the body: it asks for the close itself.
      if (!response.statusChosen()) response.setHeader("Connection", "close");
      context.bodyUnread = true;
    } else {
      context.bodyTooLarge = true;
    }
  } else if (discardOutcome == BodyDiscard::cutShort) {
    context.bodyBroken = true;
  }
  const AnswerPlan plan = planAnswer(response, context);
  writeAnswer(response, context, plan, scratch.dates.now(), output);
  if (pause) {
    next_ = Next::closeAfterPause;
  } else if (plan.closeAfterReply) {
    next_ = Next::close;
  }
}

void Session::endOfInput(std::string& output, SessionScratch& scratch) {
  if (next_ != Next::read) return;
  if (pending_) {
    pending_->discard.endOfInput();
    finishAnswer(pending_->response, pending_->context, pending_->discard.outcome(),
                 pending_->handlerRead, output, scratch);
    pending_.reset();
  }
  // A request cut short gets no answer.
  next_ = Next::close;
}

}  // namespace mirabolte::http
