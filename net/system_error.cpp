#include "net/system_error.h"

#include <cerrno>
#include <cstring>

namespace mirabolte::net {
namespace {

struct Wording {
  int errorNumber;
  const char* text;
};

// The texts the service's own lines show, fixed here so they read the same
// whatever the C library's wording.
constexpr Wording knownWordings[] = {
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {EACCES, "permission denied"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EAGAIN, "resource temporarily unavailable"},
    {EBADF, "bad file descriptor"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {EINTR, "interrupted system call"},
    {EINVAL, "invalid argument"},
    {EMFILE, "too many open files"},
    {ENFILE, "too many open files in system"},
    {ENOBUFS, "no buffer space available"},
    {ENOMEM, "cannot allocate memory"},
    {ENOPROTOOPT, "protocol not available"},
    {ENOTSOCK, "socket operation on non-socket"},
    {EOPNOTSUPP, "operation not supported"},
    {EPERM, "operation not permitted"},
    {EPROTO, "protocol error"},
    {EPROTONOSUPPORT, "protocol not supported"},
    {ETIMEDOUT, "connection timed out"},
};

bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

}  // namespace

std::string systemErrorText(int errorNumber) {
  for (const Wording& wording : knownWordings) {
    if (wording.errorNumber == errorNumber) return wording.text;
  }
  // strerrordesc_np, unlike strerror, is thread-safe and never localised.
  const char* description = strerrordesc_np(errorNumber);
  if (description == nullptr) return "errno " + std::to_string(errorNumber);
  std::string text = description;
  // Lower the first letter of a word, not of an acronym ("RPC ...").
  if (!text.empty() && isUpper(text[0]) && (text.size() < 2 || !isUpper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace mirabolte::net
