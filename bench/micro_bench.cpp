// Micro-benchmarks of the pieces every health probe passes through: finding
// and parsing the request head, the router and health handler, the framing,
// and a whole keep-alive request through a session.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/mirabolte/health.h"
#include "http/framing.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/session.h"

namespace mirabolte::http {
namespace {

// What a container platform's probe sends.
constexpr std::string_view probe =
    "GET /healthz HTTP/1.1\r\n"
    "Host: 10.1.2.3:8083\r\n"
    "User-Agent: kube-probe/1.29\r\n"
    "Accept: */*\r\n"
    "Connection: close\r\n"
    "\r\n";

// The same request, kept alive, as a load generator sends it.
constexpr std::string_view keepAliveProbe =
    "GET /healthz HTTP/1.1\r\n"
    "Host: 127.0.0.1:8083\r\n"
    "\r\n";

constexpr std::string_view date = "Tue, 15 Dec 2026 16:49:26 GMT";

void registerHealth() {
  defaultRouter().handle("/healthz", mirabolte::healthHandler);
}

void findHeadEndOfProbe(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t scanned = 0;
    benchmark::DoNotOptimize(findHeadEnd(probe, scanned));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * probe.size()));
}
BENCHMARK(findHeadEndOfProbe);

void parseProbeHead(benchmark::State& state) {
  ParsedRequest parsed;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseRequestHead(probe, parsed));
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * probe.size()));
}
BENCHMARK(parseProbeHead);

void healthThroughRouter(benchmark::State& state) {
  registerHealth();
  ParsedRequest parsed;
  parseRequestHead(probe, parsed);
  ResponseWriter response;
  for (auto _ : state) {
    response.reset();
    Request request = parsed.request;
    serveDefaultRouter(response, request);
    benchmark::DoNotOptimize(response.body().data());
  }
}
BENCHMARK(healthThroughRouter);

void frameHealthAnswer(benchmark::State& state) {
  registerHealth();
  ResponseWriter response;
  Request request;
  request.method = "GET";
  request.target = request.escapedPath = "/healthz";
  serveDefaultRouter(response, request);
  AnswerContext context;
  std::string out;
  out.reserve(512);
  for (auto _ : state) {
    out.clear();
    writeAnswer(response, context, planAnswer(response, context), date, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(frameHealthAnswer);

// Whole requests through Session::receive: parse, route, handle, frame.
// The argument is how many requests arrive in one read.
void sessionKeepAlive(benchmark::State& state) {
  registerHealth();
  std::string input;
  for (std::int64_t i = 0; i < state.range(0); ++i) input.append(keepAliveProbe);
  Session session;
  SessionScratch scratch;
  std::string output;
  for (auto _ : state) {
    output.clear();
    const std::size_t consumed = session.receive(input, output, serveDefaultRouter, scratch);
    if (consumed != input.size() || session.next() != Session::Next::read) {
      state.SkipWithError("the session did not take every request");
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(sessionKeepAlive)->Arg(1)->Arg(16);

}  // namespace
}  // namespace mirabolte::http

BENCHMARK_MAIN();
