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
  hostile PORT HEADS PIPELINERS REDIRECTS SECONDS
                                       for SECONDS, clients that make the server hold
                                       memory: HEADS send 1,000,000 bytes of a head that
                                       never ends, PIPELINERS send 2,000 requests and
                                       never read, REDIRECTS ask for a path of 1 MB that
                                       is not in its clean form and read the answer slowly
                                       (half of them) or never; then all close
  probes PORT COUNT INTERVAL_MS        COUNT probes, each on a fresh connection, one
                                       every INTERVAL_MS by the clock whatever the earlier
                                       ones wait for; print how many got a 200 and the
                                       p50 and p99 latency of those in microseconds (a
                                       probe not answered within 10 s counts as not)
  idle-capacity PORT MOST GROUP        open idle keep-alive connections from 127.0.0.2 on
                                       in batches of 500, each asking one probe and then
                                       holding, until a batch is not answered whole
                                       within 2 s (or MOST); print how many answered
                                       connections are still held, how many were opened,
                                       how many the whole batches answered, and memory
                                       group GROUP's usage in bytes before and once those
                                       were answered

Every wait here is bounded; a client that overruns its time fails loudly.
"""

import errno
import os
import select
import resource
import selectors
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
    # What one more idle connection costs: a tenth as many are held first, so
    # that what a server sets up once for its first clients (buffers it pages
    # in as they are used, lists that grow) is in "before".
    warming = count // 10
    raise_descriptor_limit(warming + count + 64)
    connections = []
    deadline = time.monotonic() + 120

    def open_more(more):
        for _ in range(more):
            if time.monotonic() > deadline:
                fail("opening %d connections took over 120 s" % (warming + count))
            connection = socket.create_connection(("127.0.0.1", port), timeout=5)
            connection.sendall(REQUEST)
            status, _ = read_answer(connection)
            if status != 200:
                fail("answer %d while opening connections" % status)
            connections.append(connection)

    try:
        open_more(warming)
        time.sleep(0.2)
        before = rss_bytes(pids)
        open_more(count)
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


def connect_nonblocking(port):
    connection = socket.socket()
    connection.setblocking(False)
    code = connection.connect_ex(("127.0.0.1", port))
    if code not in (0, errno.EINPROGRESS):
        connection.close()
        return None
    return connection


def group_usage(group):
    for name in ("memory.current", "memory.usage_in_bytes"):
        path = os.path.join(group, name)
        if os.path.exists(path):
            with open(path) as usage:
                return int(usage.read())
    fail("no usage file in %s" % group)


def idle_capacity(port, most, group):
    batch_size = 500
    per_source = 20000
    raise_descriptor_limit(most + 64)
    before = group_usage(group)
    answered = []
    opened = 0
    whole_batches = 0
    usage_at_whole = before
    deadline = time.monotonic() + 120
    poller = select.epoll()
    try:
        while opened < most and time.monotonic() < deadline:
            batch = {}
            for _ in range(min(batch_size, most - opened)):
                connection = socket.socket()
                connection.setblocking(False)
                connection.bind(("127.0.0.%d" % (2 + opened // per_source), 0))
                opened += 1
                code = connection.connect_ex(("127.0.0.1", port))
                if code not in (0, errno.EINPROGRESS):
                    connection.close()
                    continue
                batch[connection.fileno()] = [connection, False, b""]
                poller.register(connection, select.EPOLLOUT)
            batch_end = time.monotonic() + 2
            waiting = len(batch)
            answered_before = len(answered)
            while waiting and time.monotonic() < batch_end:
                for fd, events in poller.poll(max(0.0, batch_end - time.monotonic())):
                    entry = batch[fd]
                    connection = entry[0]
                    if not entry[1]:
                        if events & (select.EPOLLERR | select.EPOLLHUP):
                            poller.unregister(fd)
                            waiting -= 1
                            continue
                        connection.send(REQUEST)
                        entry[1] = True
                        poller.modify(fd, select.EPOLLIN)
                        continue
                    try:
                        chunk = connection.recv(4096)
                    except OSError:
                        chunk = b""
                    entry[2] += chunk
                    if not chunk or (b"\r\n\r\n" in entry[2] and entry[2].endswith(b"}\n")):
                        poller.unregister(fd)
                        waiting -= 1
                        if chunk and entry[2].startswith(b"HTTP/1.1 200"):
                            answered.append(connection)
            if len(answered) - answered_before < len(batch):
                break
            # What the group holds for every connection answered so far,
            # before a batch that found the server full (or killed it).
            whole_batches = len(answered)
            usage_at_whole = group_usage(group)
        time.sleep(1)
        # Held: answered and neither closed nor reset since.
        check = select.epoll()
        for connection in answered:
            check.register(connection, select.EPOLLIN | select.EPOLLRDHUP)
        gone = {fd for fd, _ in check.poll(0)}
        held = sum(1 for connection in answered if connection.fileno() not in gone)
        print(held, opened, whole_batches, before, usage_at_whole)
    finally:
        for connection in answered:
            connection.close()


def redirected_request(size):
    """A path of about SIZE bytes of long segments joined by runs of slashes."""
    path = b"/"
    segment = b"p" * 62 + b"//"
    path += segment * ((size - 1) // len(segment))
    return b"GET " + path + b" HTTP/1.1\r\nHost: h\r\n\r\n"


def hostile(port, heads_count, pipeliners, redirects, seconds):
    raise_descriptor_limit(heads_count + pipeliners + redirects + 64)
    deadline = time.monotonic() + seconds
    kinds = [(unfinished_head(1000000), False, 0)] * heads_count
    kinds += [(REQUEST * 2000, False, 0)] * pipeliners
    # A small receive window, so that the server keeps what is not read.
    big = redirected_request(1000000)
    kinds += [(big, index % 2 == 0, 8192) for index in range(redirects)]
    clients = []
    for payload, slow, window in kinds:
        connection = socket.socket()
        if window:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
        connection.settimeout(5)
        try:
            connection.connect(("127.0.0.1", port))
        except OSError:
            connection.close()
            continue
        connection.setblocking(False)
        clients.append({"socket": connection, "payload": memoryview(payload), "sent": 0, "slow": slow})
    sent = 0
    next_read = time.monotonic()
    try:
        while time.monotonic() < deadline:
            waiting = [c for c in clients if c["sent"] < len(c["payload"])]
            selector = selectors.DefaultSelector()
            for client in waiting:
                selector.register(client["socket"], selectors.EVENT_WRITE, client)
            for key, _ in selector.select(timeout=0.02):
                client = key.data
                try:
                    count = client["socket"].send(client["payload"][client["sent"]:client["sent"] + 262144])
                except BlockingIOError:
                    continue
                except OSError:
                    client["sent"] = len(client["payload"])
                    continue
                client["sent"] += count
                sent += count
            selector.close()
            if time.monotonic() >= next_read:
                next_read += 0.05
                for client in clients:
                    if client["slow"]:
                        try:
                            client["socket"].recv(4096)
                        except OSError:
                            pass
    finally:
        for client in clients:
            client["socket"].close()
    print("%d %d" % (len(clients), sent))


def probes(port, count, interval_ms):
    """Probes on fresh connections, paced by the clock; a probe is a success
    when its answer has status 200."""
    raise_descriptor_limit(count + 64)
    patience = 10.0
    interval = interval_ms / 1000
    selector = selectors.DefaultSelector()
    start = time.monotonic()
    launched = 0
    latencies = []
    waiting = 0
    while launched < count or waiting:
        now = time.monotonic()
        while launched < count and now >= start + launched * interval:
            launched += 1
            connection = connect_nonblocking(port)
            if connection is None:
                continue
            probe = {"socket": connection, "opened": now, "sent": 0, "answer": b""}
            selector.register(connection, selectors.EVENT_WRITE, probe)
            waiting += 1
        wait = 0.05
        if launched < count:
            wait = max(0, min(wait, start + launched * interval - now))
        for key, _ in selector.select(timeout=wait):
            probe = key.data
            connection = probe["socket"]
            done = False
            try:
                if probe["sent"] < len(REQUEST):
                    probe["sent"] += connection.send(REQUEST[probe["sent"]:])
                    if probe["sent"] == len(REQUEST):
                        selector.modify(connection, selectors.EVENT_READ, probe)
                else:
                    chunk = connection.recv(65536)
                    probe["answer"] += chunk
                    done = not chunk or answer_whole(probe["answer"])
            except BlockingIOError:
                pass
            except OSError:
                done = True
            if done:
                if probe["answer"].startswith(b"HTTP/1.1 200 ") and answer_whole(probe["answer"]):
                    latencies.append(time.monotonic() - probe["opened"])
                selector.unregister(connection)
                connection.close()
                waiting -= 1
        now = time.monotonic()
        for key in list(selector.get_map().values()):
            if now - key.data["opened"] > patience:
                selector.unregister(key.fileobj)
                key.fileobj.close()
                waiting -= 1
    latencies.sort()

    def percentile(share):
        if not latencies:
            return 0
        return latencies[int(share * (len(latencies) - 1))] * 1e6

    print("%d %.0f %.0f" % (len(latencies), percentile(0.5), percentile(0.99)))


def answer_whole(answer):
    head, found, body = answer.partition(b"\r\n\r\n")
    if not found:
        return False
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(body) >= length


def free_port():
    # Bound as the service binds, to every address of both families: a port
    # free on 127.0.0.1 alone may still be held on another loopback address
    # (the idle clients' ends), and the service's bind then fails.
    try:
        probe = socket.socket(socket.AF_INET6)
        probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        probe.bind(("::", 0))
    except OSError:
        probe = socket.socket()
        probe.bind(("", 0))
    with probe:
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
    elif len(arguments) == 6 and arguments[0] == "hostile":
        hostile(*[int(argument) for argument in arguments[1:]])
    elif len(arguments) == 4 and arguments[0] == "idle-capacity":
        idle_capacity(int(arguments[1]), int(arguments[2]), arguments[3])
    elif len(arguments) == 4 and arguments[0] == "probes":
        probes(*[int(argument) for argument in arguments[1:]])
    else:
        fail("usage: see the top of this file")


if __name__ == "__main__":
    main()
