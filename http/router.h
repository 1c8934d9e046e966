// Router: maps request paths to handlers. The process has one default router,
// filled before serving starts and consulted for every sound request.
//
// Routes are registered before the server starts its threads, which orders
// the registration before every dispatch, so dispatch reads the table without
// a lock (a reader lock cost each request some 70 instructions and a shared
// cache line between the loops). Registering while serving is not supported.
//
// Dispatch, in order: the "*" target gets the built-in answers; a path that is
// not in canonical form is redirected to its cleaned form; an exact pattern
// whose segments equal the path's percent-decoded segments runs its handler;
// anything else gets the not-found answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace mirabolte::http {

class Router {
 public:
  // Registers `handler` for the exact path `pattern` (any method, any host);
  // registering a pattern again replaces its handler.
  void handle(std::string_view pattern, HandlerFunction handler);
  // Answers `request` through `response`.
  void serve(ResponseWriter& response, Request& request) const;

 private:
  struct Route {
    std::string pattern;
    HandlerFunction handler;
  };
  std::vector<Route> routes_;
};

Router& defaultRouter();

// The server's handler when it has none of its own: the default router.
void serveDefaultRouter(ResponseWriter& response, Request& request);

}  // namespace mirabolte::http
