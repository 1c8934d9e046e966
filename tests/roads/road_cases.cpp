/*
 * Builds the conversations that tests hold with the service: what a client sends, in which pieces,
 * and how the connection is to end. One list holds fixed protocol cases, one is read from the
 * fuzzer's input folders, and one asks for very long answers. The last list, for clients that go
 * on sending after their request, also spells out the exact answer expected. Each function builds
 * its list afresh from small string helpers and shares no changing state with the others.
 */
#include "tests/roads/road_cases.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/pieces.h"
#include "tests/support/http_messages.h"

namespace mirabolte::testing {
namespace {

namespace fs = std::filesystem;

// The inner braces make a list of exactly one piece, so an empty text still gives one empty piece
// rather than none.
Conversation whole(std::string name, std::string sent, Ending ending) {
  return {std::move(name), {std::move(sent)}, ending};
}

// The head ends here with its blank line and declares no body, so anything appended to the result
// is read as the next request.
std::string request(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// Reserving the full length first spares the long bursts repeated regrowth.
std::string repeated(std::string_view text, std::size_t count) {
  std::string result;
  result.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) result += text;
  return result;
}

// A non-canonical path of about `size` bytes: its redirect names it twice.
std::string longPath(char letter, std::size_t size) {
  // The size counts the letters only; the two slashes come on top. With 60000 letters the path has
  // 60002 bytes, and a redirect that names it twice comes to about 120 KB.
  return "//" + std::string(size, letter);
}

// Binary mode keeps every byte as stored, line ends included. A file that cannot be opened reads
// as empty, which fuzzerConversations passes over.
std::string contentsOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

std::vector<Conversation> wireConversations() {
  // Many cases put this request behind a body. It can be answered properly only if the service
  // finds exactly where that body ends.
  const std::string& get11 = getHealth11;
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // A whole request set where two readings of the framing disagree. Beside Content-Length, the
  // chunked reading ends the body before it, while the declared length runs on into it. Its target
  // differs from the other requests' so that an answer to it would stand out.
  const std::string smuggled = "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n";
  // Some cases sit on either side of a limit. A body of 262143 bytes is sent and dropped and the
  // connection kept; declaring 262144 ends it, and that case passes no body at all.
  std::vector<Conversation> conversations = {
      // tests/http_wire_test.cpp: kept or closed.
      whole("1.1 kept", get11, Ending::kept),
      whole("pipelined in one write",
            get11 + "HEAD /healthz HTTP/1.1\r\nHost: a\r\n\r\n" +
                "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n",
            Ending::kept),
      whole("1.0 closed", "GET /healthz HTTP/1.0\r\n\r\n", Ending::serverCloses),
      whole("1.0 keep-alive kept", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
            Ending::kept),
      whole("1.1 close", "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n",
            Ending::serverCloses),
      whole("head exactly at the limit", headOfSize(requestHeadLimit), Ending::kept),
      whole("declared body just below the limit discarded",
            postHealth11("Content-Length: 262143\r\n", std::string(262143, 'b')) + get11,
            Ending::kept),
      whole("declared body at the limit", postHealth11("Content-Length: 262144\r\n"),
            Ending::serverCloses),
      whole("chunked body discarded", postHealth11(chunked, "5\r\nhello\r\n0\r\n\r\n") + get11,
            Ending::kept),
      whole("100-continue with a body",
            postHealth11("Expect: 100-continue\r\nContent-Length: 5\r\n", "hello"),
            Ending::serverCloses),
      whole("417", "GET /healthz HTTP/1.1\r\nHost: a\r\nExpect: x\r\n\r\n", Ending::serverCloses),
      whole("400 missing Host", "GET /healthz HTTP/1.1\r\n\r\n", Ending::serverCloses),
      whole("400 plain", "GET /healthz HTTP/1.x\r\nHost: a\r\n\r\n", Ending::serverCloses),
      whole("501", postHealth11("Transfer-Encoding: gzip\r\n"), Ending::serverCloses),
      whole("505", "GET /healthz HTTP/3.0\r\nHost: a\r\n\r\n", Ending::serverCloses),
      whole("OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", Ending::kept),
      whole("PRI preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Ending::serverCloses),
      // The client stops sending.
      whole("one request, then the client's end", get11, Ending::clientShuts),
      whole("two requests, then the client's end", get11 + get11, Ending::clientShuts),
      whole("a head cut short", "GET /healthz HTTP/1.1\r\nHost: a\r\n", Ending::clientShuts),
      whole("a request and a head cut short", get11 + "GET /heal", Ending::clientShuts),
      // Framing a proxy could read otherwise.
      whole("chunked beside Content-Length",
            postHealth11("Content-Length: 35\r\n" + chunked, "0\r\n\r\n" + smuggled) + get11,
            Ending::serverCloses),
      whole("chunked on 1.0",
            "POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\n" + chunked + "\r\n0\r\n\r\n" +
                smuggled,
            Ending::serverCloses),
      whole("malformed chunk extension",
            postHealth11(chunked, "5;bad[=x\r\nhello\r\n0\r\n\r\n" + smuggled),
            Ending::serverCloses),
      whole("431 for a head over the limit", openHeadOfSize(requestHeadLimit + 1),
            Ending::serverCloses),
  };
  // Starts with no pieces; the loop adds one per byte. Reads can then break anywhere, also between
  // a CR and its LF or between the body's last byte and the next request.
  Conversation byteAtATime{"a request sent a byte at a time", {}, Ending::kept};
  for (const char byte : postHealth11("Content-Length: 5\r\n", "hello") + get11) {
    byteAtATime.pieces.emplace_back(1, byte);
  }
  conversations.push_back(std::move(byteAtATime));

  // tests/health_wire_test.cpp: answers by target, kept.
  for (const std::string& sent :
       {request("GET", "/healthz"),
        request("HEAD", "/healthz"),
        request("PUT", "/healthz"),
        request("DELETE", "/healthz"),
        request("GET", "/healthz?verbose=1"),
        request("GET", "/healt%68z"),
        std::string("GET /healthz HTTP/1.1\r\nHost: other.example:99\r\n\r\n"),
        request("GET", "/healthz/"),
        request("GET", "/HEALTHZ"),
        request("GET", "/health"),
        request("GET", "/"),
        request("GET", "//healthz"),
        request("GET", "/./healthz"),
        request("GET", "/x/../healthz"),
        request("HEAD", "//healthz"),
        request("HEAD", "/./healthz"),
        request("POST", "/x/../healthz"),
        request("GET", "/./healthz?a=1"),
        request("GET", "/healthz/.."),
        request("GET", "//caf\xc3\xa9/%41"),
        request("GET", "/x/..?q=<'\"&>"),
        request("CONNECT", "/healthz"),
        request("CONNECT", "/./healthz"),
        request("OPTIONS", "*")}) {
    // The request line up to its CRLF serves as the name, for example "GET /healthz/ HTTP/1.1".
    // Every request in the list must therefore contain a CRLF and leave the connection open.
    conversations.push_back(whole(sent.substr(0, sent.find("\r\n")), sent, Ending::kept));
  }
  // Stands behind the small bodies below: the connection counts as kept only if the body is
  // consumed and this request is met at its first byte.
  const std::string followed = request("GET", "/healthz");
  // Kept apart from the loop above, which expects every connection to stay open; there the same
  // target with OPTIONS does.
  conversations.push_back(whole("GET *", request("GET", "*"), Ending::serverCloses));
  conversations.push_back(
      whole("small body discarded",
            "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + followed,
            Ending::kept));
  // The chunked header line already ends in CRLF, so the CRLF after it closes the head. Then come
  // a chunk of 5 bytes and the zero chunk that ends the body.
  conversations.push_back(whole(
      "small chunked body discarded",
      "POST /healthz HTTP/1.1\r\nHost: x\r\n" + chunked + "\r\n5\r\nhello\r\n0\r\n\r\n" + followed,
      Ending::kept));
  conversations.push_back(
      whole("OPTIONS * with a small body",
            "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789" + followed,
            Ending::kept));
  // The 10 bytes above are dropped and the connection kept, but 5000 end it, far below the 262144
  // that applies to a POST to /healthz.
  conversations.push_back(whole(
      "OPTIONS * with a long body",
      "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
      Ending::serverCloses));
  return conversations;
}

// Each input file gives two conversations with the same bytes, one sent whole and one cut up. The
// file's first byte only steers the cutting and is never sent.
std::vector<Conversation> fuzzerConversations() {
  std::vector<fs::path> inputs;
  for (const char* folder : {"corpus", "regression"}) {
    const fs::path directory = fs::path(MIRABOLTE_SOURCE_DIR) / "fuzz" / folder / "connection";
    // A folder that does not exist is passed over, since iterating over it would throw. With
    // neither folder present the list is empty.
    if (!fs::is_directory(directory)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
  }
  // Directory iteration has no fixed order; sorting gives the same sequence for the same files,
  // corpus before regression.
  std::sort(inputs.begin(), inputs.end());
  std::vector<Conversation> conversations;
  for (const fs::path& input : inputs) {
    const std::string data = contentsOf(input);
    // Without a first byte there is nothing to steer the cutting, and substr(1) on an empty view
    // would throw.
    if (data.empty()) continue;
    const std::string name =
        input.parent_path().filename().string() + "/" + input.filename().string();
    // This is a view into data, which lives only for this round of the loop, so whatever is kept
    // must be copied out. A file of one byte leaves an empty stream.
    const std::string_view stream = std::string_view(data).substr(1);
    conversations.push_back(whole(name + " whole", std::string(stream), Ending::clientShuts));
    Conversation cut{name + " cut", {}, Ending::clientShuts};
    for (const std::string_view piece :
         fuzz::cutIntoPieces(stream, static_cast<std::uint8_t>(data[0]))) {
      // Builds a string of its own from the view, since the piece points into data. That
      // conversion is explicit, hence emplace_back.
      cut.pieces.emplace_back(piece);
    }
    conversations.push_back(std::move(cut));
  }
  return conversations;
}

// Long answers come from redirects that repeat a huge path or from thousands of small pipelined
// requests. Most cases then end in a close or a refusal, so output dropped at the end would be
// missed.
std::vector<Conversation> largeAnswerConversations() {
  const std::string& get11 = getHealth11;
  const std::string redirect10 = "GET " + longPath('a', 60000) + " HTTP/1.0\r\n\r\n";
  // Left without its blank line, unlike the 1.0 request above: each use adds either "Connection:
  // close" and the blank line, or the blank line alone.
  const std::string redirect11 = "GET " + longPath('a', 60000) + " HTTP/1.1\r\nHost: a\r\n";
  const std::string first = "GET " + longPath('a', 500000) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  // The other letter tells the two answers apart, so bytes swapped or mixed between them would
  // show.
  const std::string second =
      "GET " + longPath('b', 500000) + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const std::string burst = repeated(get11, 2000);
  return {
      whole("120 KB redirect on 1.0", redirect10, Ending::serverCloses),
      whole("120 KB redirect on 1.1 with Connection: close",
            redirect11 + "Connection: close\r\n\r\n", Ending::serverCloses),
      whole("120 KB redirect on 1.1, kept", redirect11 + "\r\n", Ending::kept),
      whole("120 KB redirect on 1.0, then the client's end", redirect10, Ending::clientShuts),
      // The last byte of the closing request comes on its own.
      {"two 1 MB redirects, the second with Connection: close",
       {first, second.substr(0, second.size() - 1), second.substr(second.size() - 1)},
       Ending::serverCloses},
      whole("two 1 MB redirects, then a 505 refusal",
            first + "GET " + longPath('b', 500000) + " HTTP/1.1\r\nHost: a\r\n\r\n" +
                "GET /healthz HTTP/3.0\r\nHost: a\r\n\r\n",
            Ending::serverCloses),
      whole("a pipelined burst, then Connection: close",
            burst + "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
            Ending::serverCloses),
      whole("a pipelined burst, then a 400 refusal",
            burst + "GET /healthz HTTP/1.x\r\nHost: a\r\n\r\n", Ending::serverCloses),
      whole("a pipelined burst, then the client's end", burst, Ending::clientShuts),
      whole("a pipelined burst, kept", burst, Ending::kept),
      whole("a pipelined 1.0 keep-alive burst, then a 120 KB redirect on 1.0",
            repeated("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1000) + redirect10,
            Ending::serverCloses),
      whole("a 120 KB redirect, then a 431 for a head over the limit",
            redirect11 + "\r\n" + openHeadOfSize(requestHeadLimit + 1), Ending::serverCloses),
  };
}

// The expected answers are written out byte for byte, so a change to the service's redirect
// headers, their order or the body text must be repeated here.
std::vector<InsistentConversation> insistentConversations() {
  const std::string path = "/" + std::string(200000, 'a');
  const std::string target = "/" + path;  // not in its clean form: redirected
  // A body this long leaves chunked on 1.1, in one chunk; on 1.0 the end of
  // the connection ends it.
  const std::string body = "<a href=\"" + path + "\">Moved Permanently</a>.\n\n";
  char chunkSize[16];
  // The chunk size is in hexadecimal without a prefix. The body has 200036 bytes, the path's
  // 200001 and 35 around it, which gives "30d64" and fits the buffer easily.
  std::snprintf(chunkSize, sizeof chunkSize, "%zx", body.size());
  // Begins after the protocol version and stops before the blank line, so both versions can share
  // it. The date is a placeholder, so a received answer needs its date masked before the two are
  // compared.
  const std::string head =
      " 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Location: " +
      path + "\r\nDate: <date>\r\n";
  // The CRLF after the body belongs to the chunk and is not counted in its size; the zero chunk
  // then ends the answer.
  const std::string closing11 = "HTTP/1.1" + head +
                                "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                chunkSize + "\r\n" + body + "\r\n0\r\n\r\n";
  const std::string closing10 = "HTTP/1.0" + head + "\r\n" + body;
  // No body for a POST; a declared body past what the service reads and
  // drops ends the connection after the answer.
  const std::string postAnswer = "HTTP/1.1 301 Moved Permanently\r\nLocation: " + path +
                                 "\r\nDate: <date>\r\nContent-Length: 0\r\n"
                                 "Connection: close\r\n\r\n";
  const std::string request11 =
      "GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // Needs no Connection header, because a 1.0 connection closes unless keep-alive is asked for.
  const std::string request10 = "GET " + target + " HTTP/1.0\r\n\r\n";
  const std::string stray(64, 'x');
  // A complete, valid request, yet the expected answer holds nothing for it: what follows a
  // closing request is not answered.
  const std::string probe = "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n";
  constexpr std::size_t bodySize = 1000000;
  // The 300000 bytes go out with the head and leave 700000 for later. That is 85 pieces of 8192
  // bytes and 3680 bytes more.
  constexpr std::size_t bodyAtOnce = 300000;
  // Each entry gives the name, the request, the bytes sent after it, how much of a declared body
  // is still to come (0 where there is none), and the full answer.
  return {
      // The same read as slowly, with nothing sent after it.
      {"1.1 closing redirect alone", request11, "", 0, closing11},
      {"1.1 closing redirect, then stray bytes", request11, stray, 0, closing11},
      {"1.0 redirect, then stray bytes", request10, stray, 0, closing10},
      {"1.1 closing redirect, then a request every 10 ms", request11, probe, 0, closing11},
      {"POST redirect with a 1 MB body, 300 KB at once and the rest in 8 KB pieces",
       "POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(bodySize) +
           "\r\n\r\n" + std::string(bodyAtOnce, 'b'),
       std::string(8192, 'b'), bodySize - bodyAtOnce, postAnswer},
  };
}

}  // namespace mirabolte::testing
