"""Kernel writes that fail lose no route and flood no log.

- A batch of route writes that cannot be sent (the send fails with
  ENOBUFS, injected by a small LD_PRELOAD library that fails every third
  netlink send larger than 4 KB, at most twelve) is sent again: with
  6,000 AS-externals from FRR (some 25 such sends, retries besides) the
  kernel ends holding every one of them, equal to what the RIB view marks
  installed, and the log has few lines about the failures.
- Our link goes down while 6,000 AS-externals are being installed: the
  same library holds the daemon inside a send of route writes (the
  sixth, at about a fifth of them) while the link goes down, so that the
  kernel refuses the writes of that send and of any still queued (their
  gateway is unreachable now) and the OSPF packets queued for the link
  cannot be sent; and yet the daemon writes fewer than 100 log lines from
  the link down until the end. Once the link is back the kernel ends
  equal to the RIB view with every route.

Us and FRR on a line (test_kernel_repair's lab); hello 1 s, dead 4 s;
every wait is bounded.
"""

import os
import shutil
import subprocess
import time

import pytest

from lab import distinct_prefixes, lab, rib_installed_routes, wait_kernel_equals_rib  # noqa: F401 (fixture)
from nsutil import http_view, wait_until
from test_kernel_repair import kernel_count, line_lab

INSTALL_BOUND = 240  # s: every route in our kernel
STALL = 30  # s: no progress at all for so long is a lost write
AGREE_BOUND = 30  # s: kernel equal to the RIB view


def wait_installed(r, n, timeout=INSTALL_BOUND):
    """Waits until our kernel in `r` holds `n` routes of ours; None then,
    else a text on how far it got (given up early when the count, once
    above zero, stays the same for STALL s)."""
    deadline = time.monotonic() + timeout
    last, since = -1, time.monotonic()
    while True:
        count = kernel_count(r)
        now = time.monotonic()
        if count >= n:
            return None
        if count != last or count == 0:
            last, since = count, now
        if now - since >= STALL or now >= deadline:
            return "%d of %d routes in the kernel, unchanged for %.0f s" % (count, n, now - since)
        time.sleep(0.5)


def loud(d):
    return [l for l in d.lines() if l.startswith(("[WARN", "[ERROR"))]


# ---------------------------------------------------------------- failed sends

# Fails the sends of large netlink datagrams (route write batches; dump
# requests and OSPF packets are small or not netlink) with ENOBUFS: every
# QSHIM_FAIL_EVERY-th of them, at most QSHIM_FAIL_MAX, each noted in
# QSHIM_LOG. Or holds the QSHIM_HOLD_AT-th of them (counted from 1) before
# it is made: creates the file QSHIM_HOLD and waits until it is gone.
# Whichever call the daemon uses to send is covered.
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static unsigned long seen, failed;

static void hold(const char *path) {
    int h = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (h < 0) return;
    close(h);
    while (access(path, F_OK) == 0) usleep(1000);
}

static int fail(int fd, size_t len) {
    struct sockaddr_storage sa;
    socklen_t sl = sizeof sa;
    const char *every = getenv("QSHIM_FAIL_EVERY"), *max = getenv("QSHIM_FAIL_MAX"), *log = getenv("QSHIM_LOG");
    const char *hold_at = getenv("QSHIM_HOLD_AT"), *hold_path = getenv("QSHIM_HOLD");
    if (len <= 4096 || getsockname(fd, (struct sockaddr *)&sa, &sl) != 0 || sa.ss_family != AF_NETLINK)
        return 0;
    unsigned long n = seen++;
    if (hold_at && hold_path && n + 1 == strtoul(hold_at, NULL, 10)) hold(hold_path);
    if (!every || n % strtoul(every, NULL, 10) != 0 || (max && failed >= strtoul(max, NULL, 10)))
        return 0;
    failed++;
    if (log) {
        int l = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (l >= 0) {
            dprintf(l, "%zu\n", len);
            close(l);
        }
    }
    errno = ENOBUFS;
    return 1;
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
    static ssize_t (*real)(int, const void *, size_t, int);
    if (!real) real = dlsym(RTLD_NEXT, "send");
    return fail(fd, len) ? -1 : real(fd, buf, len, flags);
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t tl) {
    static ssize_t (*real)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
    if (!real) real = dlsym(RTLD_NEXT, "sendto");
    return fail(fd, len) ? -1 : real(fd, buf, len, flags, to, tl);
}

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
    static ssize_t (*real)(int, const struct msghdr *, int);
    if (!real) real = dlsym(RTLD_NEXT, "sendmsg");
    size_t len = 0;
    for (size_t i = 0; i < msg->msg_iovlen; i++) len += msg->msg_iov[i].iov_len;
    return fail(fd, len) ? -1 : real(fd, msg, flags);
}
"""
N_SEND = 6000
FAIL_EVERY, FAIL_MAX = 3, 12
FEW_LINES = 20


def build_shim(work):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("needs a C compiler (cc) for the send-failure library")
    src, lib = os.path.join(work, "shim.c"), os.path.join(work, "shim.so")
    with open(src, "w", encoding="utf-8") as f:
        f.write(SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-Wall", "-o", lib, src, "-ldl"], check=True, timeout=60)
    return lib


def test_failed_sends_lose_no_route(lab):
    shim_log = os.path.join(lab.work, "shim.log")
    env = {"LD_PRELOAD": build_shim(lab.work), "QSHIM_FAIL_EVERY": str(FAIL_EVERY),
           "QSHIM_FAIL_MAX": str(FAIL_MAX), "QSHIM_LOG": shim_log}
    ours, _, d = line_lab(lab, distinct_prefixes(N_SEND), env=env)
    short = wait_installed(ours, N_SEND + 1)
    failed = open(shim_log).read().count("\n") if os.path.exists(shim_log) else 0
    assert failed, "no send failed: the test did not test what it is for"
    print("%d sends of route writes failed" % failed)
    assert short is None, "%s after %d failed sends; log: %s" % (short, failed, loud(d)[:5])
    diff = wait_kernel_equals_rib(ours, AGREE_BOUND)
    assert diff is None, diff
    assert len(loud(d)) <= FEW_LINES, "%d warnings and errors for %d failed sends, first: %s" % (
        len(loud(d)), failed, loud(d)[:5])


# ---------------------------------------------------------------- link down

N_DOWN = 6000
# The send of route writes during which the link goes down: with some 250
# writes to a send, at about a fifth of the install.
HOLD_AT = 6
FEW_DOWN_LINES = 100


def intf_state(r, name):
    return next((o.get("state") for o in http_view(r, "/system/intf") or [] if o.get("name") == name), None)


def test_link_down_during_a_large_install(lab):
    held = os.path.join(lab.work, "held")
    env = {"LD_PRELOAD": build_shim(lab.work), "QSHIM_HOLD_AT": str(HOLD_AT), "QSHIM_HOLD": held}
    ours, _, d = line_lab(lab, distinct_prefixes(N_DOWN), env=env)
    try:
        assert wait_until(lambda: os.path.exists(held), INSTALL_BOUND), \
            "the install never reached send %d: %d of %d routes installed; log: %s" % (
                HOLD_AT, kernel_count(ours), N_DOWN, d.lines()[-10:])
        # The daemon waits inside the send, its log as it was when the link
        # went down.
        mark = len(d.lines())
        installed = kernel_count(ours)
        assert 0 < installed < N_DOWN, installed
        ours.run("ip", "link", "set", "e0", "down")
    finally:
        # Also when the test failed: the daemon goes on.
        if os.path.exists(held):
            os.unlink(held)
    print("the link went down with %d of %d routes installed" % (installed, N_DOWN))
    assert wait_until(lambda: intf_state(ours, "e0") == "Down", 30), http_view(ours, "/system/intf")
    assert d.wait_log(r"Kernel refused \d+ route writes", 30), \
        "no write refused: the test did not test it; log: %s" % d.lines()[mark:][-10:]
    # Down a while longer: past the first retry (1 s) of what was refused.
    time.sleep(2)
    ours.run("ip", "link", "set", "e0", "up")

    short = wait_installed(ours, N_DOWN + 1)
    assert short is None, short
    lines = d.lines()[mark:]
    assert len(lines) < FEW_DOWN_LINES, "%d log lines since the link went down, first: %s" % (len(lines), lines[:5])
    diff = wait_kernel_equals_rib(ours, AGREE_BOUND)
    assert diff is None, diff
    assert len(rib_installed_routes(ours)) == N_DOWN + 1
