"""The package step of the set-up (scripts/packages.sh) on a host that has
a /usr/sbin/policy-rc.d of its own, and on one that has none: while
apt-get installs, services are kept from starting; afterwards the host's
file is back byte for byte, with its mode, or there is none again, also
when the installation fails. The services the installed packages ship
are then disabled for the next boot (Debian enables them on
installation), systemd units and init scripts alike, templates left
alone.

Each case runs in a mount namespace of its own in which an empty tmpfs
covers /usr/sbin, with apt-get and dpkg-query replaced by stubs on PATH:
dpkg-query reports every package missing (and lists a package's files as
the test says), apt-get records what /usr/sbin/policy-rc.d says while it
"installs" (the stub runs it) and fails when told to, and
systemctl and update-rc.d record what they are asked.
"""
import os
import subprocess

from nsutil import require_root

SRC = os.environ.get("QUARNRTD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

STUB_DPKG_QUERY = """#!/bin/sh
[ "$1" = -L ] && [ -n "$STUB_FILES" ] && { printf '%s\\n' $STUB_FILES; exit 0; }
exit 1
"""
STUB_RECORDER = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$STUB_LOG\"\n"
STUB_APT_GET = """#!/bin/sh
[ "$1" = install ] || exit 0
/usr/sbin/policy-rc.d frr start; echo "policy-rc.d says $?" >> "$STUB_LOG"
exit "${STUB_APT_RC:-0}"
"""
HOST_FILE = b"#!/bin/sh\n# the host's own policy\nexit 0\n"


def install_in_private_sbin(tmp_path, existing, apt_rc, files=()):
    """Runs install_packages for one package, whose files (as dpkg lists
    them) are `files`; returns the stubs' log, and what
    /usr/sbin/policy-rc.d is afterwards (None: there is none) with its mode,
    and the exit status."""
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for name, text in (("dpkg-query", STUB_DPKG_QUERY), ("apt-get", STUB_APT_GET),
                       ("systemctl", STUB_RECORDER), ("update-rc.d", STUB_RECORDER)):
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
               STUB_APT_RC=str(apt_rc), STUB_FILES=" ".join(files))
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


def test_services_of_installed_packages_are_disabled(tmp_path):
    require_root()
    files = ["/etc/init.d", "/etc/init.d/frr", "/lib/systemd/system", "/lib/systemd/system/frr.service",
             "/lib/systemd/system/frr@.service", "/usr/lib/frr/zebra"]
    # Also when the installation failed part way: what went in is disabled.
    for apt_rc in (0, 100):
        case_dir = tmp_path / str(apt_rc)
        case_dir.mkdir()
        log, _, _, rc = install_in_private_sbin(case_dir, False, apt_rc, files)
        assert rc == "rc=%d" % apt_rc
        lines = log.splitlines()
        assert lines[0] == "policy-rc.d says 101", log
        assert sorted(lines[1:]) == ["systemctl disable frr.service", "update-rc.d frr disable"], log
