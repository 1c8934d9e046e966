#!/usr/bin/env python3
"""Where a server's CPU time goes, per request, from a cpu-clock profile.

  cost_breakdown.py PERF_DATA PERIOD_NS REQUESTS PID...

PERF_DATA was recorded with `perf record -e cpu-clock -c PERIOD_NS -g` on the
server's CPU while a load made REQUESTS requests. Each sample of one of the
PIDs (and their threads) is put in one group by its call chain, and each
group's time is printed as microseconds per request, one "group value" line
each, the largest first, then "total value".

The groups follow what a probe on a fresh connection costs: taking the
connection, reading the request, sending the answer, asking whether it was
acknowledged, shutting down and closing, waiting for events, and the user
space and system-call entry around them. A sample is put under the innermost
operation on its chain, so the loopback delivery of a segment (the peer's
receiving of it, which the kernel does on the sender's CPU) counts under the
call that sent it. Kernel functions are named differently across versions;
what matches nothing is "other kernel".
"""
import subprocess
import sys

# group, kernel functions that mark it (system calls and ring operations)
operations = [
    ("accept", {"__x64_sys_accept4", "__arm64_sys_accept4", "__sys_accept4", "do_accept", "io_accept"}),
    ("read the request", {"__x64_sys_recvfrom", "__arm64_sys_recvfrom", "__x64_sys_read",
                          "__x64_sys_recvmsg", "io_recv"}),
    ("send the answer", {"__x64_sys_sendto", "__arm64_sys_sendto", "__x64_sys_writev", "do_writev",
                         "vfs_writev", "sock_write_iter", "__x64_sys_sendmsg", "io_send"}),
    ("ask what is unacknowledged", {"__x64_sys_ioctl", "__arm64_sys_ioctl", "io_uring_cmd"}),
    ("shut down", {"__x64_sys_shutdown", "__arm64_sys_shutdown", "io_shutdown"}),
    ("close", {"__x64_sys_close", "__arm64_sys_close", "io_close", "__fput", "fput_close_sync",
               "tcp_close", "inet_release"}),
    ("cancel a ring operation", {"io_async_cancel"}),
    ("set socket options", {"__x64_sys_setsockopt", "__arm64_sys_setsockopt", "do_sock_setsockopt"}),
]
register = {"__x64_sys_epoll_ctl", "__arm64_sys_epoll_ctl", "do_epoll_ctl"}
wait = {"__x64_sys_epoll_wait", "__x64_sys_epoll_pwait", "__arm64_sys_epoll_pwait", "do_epoll_wait",
        "io_cqring_wait"}
entry = {"entry_SYSCALL_64_after_hwframe", "do_syscall_64", "syscall_trace_enter",
         "syscall_exit_to_user_mode", "__seccomp_filter", "el0_svc", "invoke_syscall"}


def group_of(chain):
    """chain: (symbol, in_kernel) pairs, innermost first."""
    if not chain or not chain[0][1]:
        return "user space"
    symbols = [symbol for symbol, _ in chain]
    for symbol in symbols:
        for name, marks in operations:
            if symbol in marks:
                return name
    for symbol in symbols:
        if symbol in register:
            return "register with the poller"
        if symbol in wait:
            return "wait for events (ring work run there too)"
    if any(symbol.startswith("io_") or "io_uring" in symbol for symbol in symbols):
        return "other ring work"
    if any(symbol in entry for symbol in symbols):
        return "system-call entry and exit"
    return "other kernel"


def chains(perf_data, pids):
    script = subprocess.run(
        ["perf", "script", "-i", perf_data, "--pid", ",".join(pids), "-F", "pid,ip,sym,dso"],
        capture_output=True, text=True, check=True).stdout
    chain = None
    for line in script.splitlines():
        if not line.strip():
            if chain is not None:
                yield chain
            chain = None
        elif not line.startswith("\t"):
            chain = []  # a sample's first line: its pid
        elif chain is not None:
            # "  address symbol+offset (dso)"
            _, _, rest = line.strip().partition(" ")
            symbol, _, dso = rest.rpartition(" (")
            chain.append((symbol.split("+")[0], dso.startswith("[kernel")))
    if chain is not None:
        yield chain


def main():
    perf_data, period, requests, pids = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
    totals = {}
    for chain in chains(perf_data, pids):
        name = group_of(chain)
        totals[name] = totals.get(name, 0) + 1
    per_request = period / 1000 / max(requests, 1)
    for name, count in sorted(totals.items(), key=lambda item: -item[1]):
        print(f"{name}|{count * per_request:.2f}")
    print(f"total|{sum(totals.values()) * per_request:.2f}")


if __name__ == "__main__":
    main()
