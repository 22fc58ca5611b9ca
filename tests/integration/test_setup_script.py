"""The package step of the set-up (scripts/packages.sh) on a host that has
a /usr/sbin/policy-rc.d of its own, and on one that has none: while
apt-get installs, services are kept from starting; afterwards the host's
file is back byte for byte, with its mode, or there is none again, also
when the installation fails.

Each case runs in a mount namespace of its own in which an empty tmpfs
covers /usr/sbin, with apt-get and dpkg-query replaced by stubs on PATH:
dpkg-query reports every package missing, and apt-get records what
/usr/sbin/policy-rc.d says while it "installs" (the stub runs it) and
fails when told to.
"""
import os
import subprocess

from nsutil import require_root

SRC = os.environ.get("QUARNRTD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

STUB_DPKG_QUERY = "#!/bin/sh\nexit 1\n"
STUB_APT_GET = """#!/bin/sh
[ "$1" = install ] || exit 0
/usr/sbin/policy-rc.d frr start; echo "policy-rc.d says $?" >> "$STUB_LOG"
exit "${STUB_APT_RC:-0}"
"""
HOST_FILE = b"#!/bin/sh\n# the host's own policy\nexit 0\n"


def install_in_private_sbin(tmp_path, existing, apt_rc):
    """Runs install_packages for one package; returns the stub's log, and
    what /usr/sbin/policy-rc.d is afterwards (None: there is none) with its
    mode, and the exit status."""
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for name, text in (("dpkg-query", STUB_DPKG_QUERY), ("apt-get", STUB_APT_GET)):
        (stubs / name).write_text(text)
        (stubs / name).chmod(0o755)
    log = tmp_path / "stub.log"
    seed = ""
    if existing:
        (tmp_path / "host-policy").write_bytes(HOST_FILE)
        seed = "cp -p %s/host-policy /usr/sbin/policy-rc.d; chmod 0750 /usr/sbin/policy-rc.d; " % tmp_path
    script = ("set -e; mount -t tmpfs quarnrtd-sbin /usr/sbin; " + seed +
              "rc=0; bash -c 'source scripts/packages.sh; install_packages frr' || rc=$?; "
              "if [ -e /usr/sbin/policy-rc.d ]; then stat -c %%a /usr/sbin/policy-rc.d; "
              "cp /usr/sbin/policy-rc.d %s/after; else echo none; fi; echo rc=$rc" % tmp_path)
    env = dict(os.environ, PATH="%s:%s" % (stubs, os.environ.get("PATH", "/usr/bin:/bin")), STUB_LOG=str(log),
               STUB_APT_RC=str(apt_rc))
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script], cwd=SRC, env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    mode, rc = r.stdout.split()[-2:]
    after = (tmp_path / "after").read_bytes() if mode != "none" else None
    return log.read_text() if log.exists() else "", after, mode, rc


def test_policy_rc_d_of_the_host_is_kept(tmp_path):
    require_root()
    cases = [
        # existing, apt-get's status: what is there afterwards
        (True, 0, HOST_FILE, "750", "rc=0"),
        (True, 100, HOST_FILE, "750", "rc=100"),
        (False, 0, None, "none", "rc=0"),
        (False, 100, None, "none", "rc=100"),
    ]
    for n, (existing, apt_rc, want, want_mode, want_rc) in enumerate(cases):
        case_dir = tmp_path / str(n)
        case_dir.mkdir()
        log, after, mode, rc = install_in_private_sbin(case_dir, existing, apt_rc)
        # Services were denied while apt-get ran.
        assert log == "policy-rc.d says 101\n", (n, log)
        assert (after, mode, rc) == (want, want_mode, want_rc), n
