#!/usr/bin/env python3
"""Loopback clients for bench/run, for the figures wrk cannot give.

  first-answer PORT CPU -- COMMAND...  start COMMAND on CPU, print its pid and the
                                       milliseconds from exec to the first 200 answer
  hold PORT COUNT PID...               open COUNT connections that each complete one
                                       request, print the RSS the PIDs gained per
                                       connection while they are held
  heads PORT COUNT BYTES WAVES PID...  WAVES times: open COUNT connections that each send
                                       the first BYTES bytes of a request head and wait,
                                       then close them all; print the RSS of the PIDs in
                                       KiB at the start, while the last wave is held, and
                                       2 s after it closed
  requests PORT COUNT                  send COUNT keep-alive requests on one connection
  shut-listener PID PORT               shut down process PID's listener on PORT from
                                       outside, so that its accepting fails for good
                                       and it exits by itself
  free-port                            print a loopback port that is free now

Every wait here is bounded; a client that overruns its time fails loudly.
"""

import os
import resource
import socket
import sys
import time

REQUEST = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def fail(message):
    sys.stderr.write("client.py: %s\n" % message)
    sys.exit(1)


def read_answer(connection, pending=b""):
    """Reads one answer with a Content-Length; returns (status, leftover)."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            fail("connection closed before an answer")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split(b" ")[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = connection.recv(65536)
        if not chunk:
            fail("connection closed inside an answer")
        rest += chunk
    return status, rest[length:]


def rss_bytes(pids):
    total = 0
    for pid in pids:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) * 1024
    return total


def first_answer(port, cpu, command):
    # The child inherits the CPU set at spawn time; setting it here rather than
    # through taskset keeps an extra exec out of the figure.
    own = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    start = time.perf_counter()
    # Standard output goes nowhere: a reader that holds it would wait for the
    # server to end.
    quiet = [(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)]
    child = os.posix_spawnp(command[0], command, os.environ, file_actions=quiet)
    os.sched_setaffinity(0, own - {cpu} or own)
    deadline = start + 10
    while time.perf_counter() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as connection:
                connection.sendall(REQUEST)
                status, _ = read_answer(connection)
                if status == 200:
                    elapsed = time.perf_counter() - start
                    print("%d %.3f" % (child, elapsed * 1000))
                    return
        except (ConnectionRefusedError, ConnectionResetError):
            pass
        if os.waitpid(child, os.WNOHANG)[0] == child:
            fail("%s exited before answering" % command[0])
        time.sleep(0.0002)
    fail("no answer from port %d within 10 s" % port)


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(wanted, hard), max(wanted, hard)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def unread_bytes(port):
    """Bytes waiting unread in the server's sockets on PORT (loopback)."""
    total = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port:
                    total += int(fields[4].split(":")[1], 16)
    return total


def hold(port, count, pids):
    raise_descriptor_limit(count + 64)
    # One request first, so buffers made for the first request are in "before".
    with socket.create_connection(("127.0.0.1", port), timeout=5) as warm:
        warm.sendall(REQUEST)
        read_answer(warm)
    time.sleep(0.2)
    before = rss_bytes(pids)
    connections = []
    deadline = time.monotonic() + 120
    try:
        for _ in range(count):
            if time.monotonic() > deadline:
                fail("opening %d connections took over 120 s" % count)
            connection = socket.create_connection(("127.0.0.1", port), timeout=5)
            connection.sendall(REQUEST)
            status, _ = read_answer(connection)
            if status != 200:
                fail("answer %d while opening connections" % status)
            connections.append(connection)
        time.sleep(0.5)
        after = rss_bytes(pids)
        print("%.1f" % ((after - before) / count))
    finally:
        for connection in connections:
            connection.close()


def unfinished_head(size):
    start = b"GET /healthz HTTP/1.1\r\nHost: h\r\nX-Pad: "
    return start + b"a" * (size - len(start))


def heads(port, count, size, waves, pids):
    raise_descriptor_limit(count + 64)
    head = unfinished_head(size)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as warm:
        warm.sendall(REQUEST)
        read_answer(warm)
    time.sleep(0.2)
    start = rss_bytes(pids)
    held = 0
    for _ in range(waves):
        connections = []
        deadline = time.monotonic() + 120
        try:
            for _ in range(count):
                if time.monotonic() > deadline:
                    fail("sending %d heads took over 120 s" % count)
                connection = socket.create_connection(("127.0.0.1", port), timeout=10)
                connection.sendall(head)
                connections.append(connection)
            # Held means read by the server, not waiting in its sockets.
            while unread_bytes(port) > 0:
                if time.monotonic() > deadline:
                    fail("the server left heads unread for 120 s")
                time.sleep(0.05)
            time.sleep(0.2)
            held = rss_bytes(pids)
        finally:
            for connection in connections:
                connection.close()
        time.sleep(2)
    after = rss_bytes(pids)
    print("%d %d %d" % (start // 1024, held // 1024, after // 1024))


def requests(port, count):
    deadline = time.monotonic() + 60
    while True:
        try:
            connection = socket.create_connection(("127.0.0.1", port), timeout=30)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                fail("port %d not listening within 60 s" % port)
            time.sleep(0.05)
    with connection:
        leftover = b""
        for _ in range(count):
            connection.sendall(REQUEST)
            status, leftover = read_answer(connection, leftover)
            if status != 200:
                fail("answer %d" % status)


def shut_listener(pid, port):
    """Under valgrind, a signal may wait for ever behind a system call that
    valgrind does not know blocks (the ring's wait): a listener that fails
    makes the service end by itself, and callgrind write its counts."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd_getfd = 438
    process = os.pidfd_open(pid)
    try:
        for name in os.listdir("/proc/%d/fd" % pid):
            copy = libc.syscall(pidfd_getfd, process, int(name), 0)
            if copy < 0:
                continue
            try:
                candidate = socket.socket(fileno=copy)
            except OSError:
                os.close(copy)
                continue
            with candidate:
                listening = candidate.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)
                if listening and candidate.getsockname()[1] == port:
                    candidate.shutdown(socket.SHUT_RDWR)
                    return
    finally:
        os.close(process)
    fail("no listener on port %d in process %d" % (port, pid))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        print(probe.getsockname()[1])


def main():
    arguments = sys.argv[1:]
    if len(arguments) >= 4 and arguments[0] == "first-answer" and arguments[3] == "--":
        first_answer(int(arguments[1]), int(arguments[2]), arguments[4:])
    elif len(arguments) >= 4 and arguments[0] == "hold":
        hold(int(arguments[1]), int(arguments[2]), [int(pid) for pid in arguments[3:]])
    elif len(arguments) >= 6 and arguments[0] == "heads":
        heads(*[int(argument) for argument in arguments[1:5]], [int(pid) for pid in arguments[5:]])
    elif len(arguments) == 3 and arguments[0] == "requests":
        requests(int(arguments[1]), int(arguments[2]))
    elif len(arguments) == 3 and arguments[0] == "shut-listener":
        shut_listener(int(arguments[1]), int(arguments[2]))
    elif arguments == ["free-port"]:
        free_port()
    else:
        fail("usage: see the top of this file")


if __name__ == "__main__":
    main()
