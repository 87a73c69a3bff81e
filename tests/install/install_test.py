#!/usr/bin/python3
"""Tests of what a user installs: the install tree, the Debian package, the manual pages
and the systemd unit.

Usage: install_test.py BUILD_DIR SOURCE_DIR TEST_NAME   (exit 0 pass, 1 fail, 77 skipped)

Only the "unprivileged" test starts the daemon, in a network namespace of its own that has
nothing but loopback; everywhere else the binary only runs -P (and -h), which open no socket
and no cache file. Every test works in a temporary directory of its own.
"""

import gzip
import os
import signal
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77

# The files of an install with the prefix /usr, relative to the staging root, and their
# modes. Directories are checked separately.
USR_TREE = {
    "etc/nubrik.conf": 0o644,
    "usr/sbin/nubrik": 0o755,
    "usr/sbin/nubrik-checkconf": 0o755,
    "usr/share/man/man8/nubrik.8": 0o644,
    "usr/share/man/man8/nubrik-checkconf.8": 0o644,
    "usr/share/man/man5/nubrik.conf.5": 0o644,
    "usr/share/man/man5/nubrik-cache.5": 0o644,
    "usr/share/doc/nubrik/copyright": 0o644,
    "usr/share/doc/nubrik/changelog.Debian": 0o644,
    "usr/share/lintian/overrides/nubrik": 0o644,
    "usr/lib/systemd/system/nubrik.service": 0o644,
}
# Installed verbatim from the source tree.
FROM_SOURCE = {
    "usr/share/man/man8/nubrik.8": "doc/nubrik.8",
    "usr/share/man/man8/nubrik-checkconf.8": "doc/nubrik-checkconf.8",
    "usr/share/man/man5/nubrik.conf.5": "doc/nubrik.conf.5",
    "usr/share/man/man5/nubrik-cache.5": "doc/nubrik-cache.5",
    "usr/share/doc/nubrik/copyright": "packaging/copyright",
    "usr/share/doc/nubrik/changelog.Debian": "packaging/changelog",
    "usr/share/lintian/overrides/nubrik": "packaging/lintian-overrides",
    "usr/lib/systemd/system/nubrik.service": "packaging/nubrik.service",
    # The -P printout after packaging/service-settings.conf.
    "etc/nubrik.conf": "tests/conf/golden/packaged.ok",
}

# The package holds the same files, with the manual pages compressed as Debian wants.
PACKAGE_NAME = {rel: rel + ".gz" for rel in USR_TREE if "/man/" in rel or rel.endswith("/changelog.Debian")}
PACKAGE_TREE = {PACKAGE_NAME.get(rel, rel): mode for rel, mode in USR_TREE.items()}


class Failures:
    """Collects failed checks so that one run reports all of them."""

    def __init__(self):
        self.messages = []

    def check(self, ok, message):
        if not ok:
            self.messages.append(message)
        return ok

    def equal(self, got, want, what):
        return self.check(got == want, f"{what}: got {got!r}, want {want!r}")

    def report(self):
        for m in self.messages:
            print("FAIL:", m)
        return 1 if self.messages else 0


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, **kw)


def stage(build, root, prefix):
    """cmake --install BUILD --prefix PREFIX with DESTDIR=ROOT."""
    env = dict(os.environ, DESTDIR=root)
    r = run(["cmake", "--install", build, "--prefix", prefix], env=env)
    if r.returncode != 0:
        raise RuntimeError(f"cmake --install failed: {r.stderr}")


def files_under(root):
    out = set()
    for d, _, names in os.walk(root):
        for n in names:
            out.add(os.path.relpath(os.path.join(d, n), root))
    return out


def printout(binary, *args):
    r = run([binary, *args, "-P"])
    return r.returncode, r.stdout, r.stderr


def check_runs_from_root(f, root, what):
    """The installed binary reads the installed configuration back to the same printout,
    without a message, and the installed checker runs."""
    binary = os.path.join(root, "usr/sbin/nubrik")
    conf = os.path.join(root, "etc/nubrik.conf")
    with open(conf) as fh:
        installed = fh.read()
    f.check("# param name_server \n" in installed, f"{what}: /etc/nubrik.conf is no -P printout")
    f.check("\ncache_file = /var/cache/nubrik/nubrik.cache\n" in installed,
            f"{what}: /etc/nubrik.conf does not keep the cache in the service's directory")
    status, out, err = printout(binary, "-c", conf)
    f.equal(status, 0, f"{what}: exit status of nubrik -c /etc/nubrik.conf -P")
    f.check(out == installed, f"{what}: loading /etc/nubrik.conf changes the configuration")
    f.equal(err, "", f"{what}: messages while loading /etc/nubrik.conf")
    r = run([os.path.join(root, "usr/sbin/nubrik-checkconf"), os.path.join(root, "no-such.conf")])
    f.equal((r.returncode, r.stderr), (1, os.path.join(root, "no-such.conf") + ": No such file or directory\n"),
            f"{what}: nubrik-checkconf on a missing file")


def test_tree(build, source):
    f = Failures()
    with tempfile.TemporaryDirectory(prefix="nubrik-tree-") as tmp:
        root = os.path.join(tmp, "usr-root")
        stage(build, root, "/usr")
        f.equal(files_under(root), set(USR_TREE), "files installed with the prefix /usr")
        for rel, mode in USR_TREE.items():
            path = os.path.join(root, rel)
            if os.path.exists(path):
                f.equal(oct(stat.S_IMODE(os.stat(path).st_mode)), oct(mode), f"mode of {rel}")
        # The unit makes the cache and log directories, for its dynamic user.
        f.check(not os.path.exists(os.path.join(root, "var")), "the install writes below /var")
        for rel, src in FROM_SOURCE.items():
            with open(os.path.join(root, rel), "rb") as a, open(os.path.join(source, src), "rb") as b:
                f.check(a.read() == b.read(), f"{rel} differs from {src}")
        check_runs_from_root(f, root, "prefix /usr")

        # Installing again keeps an edited configuration and renews everything else.
        conf = os.path.join(root, "etc/nubrik.conf")
        edited = "name_server = 198.18.0.53\n"
        with open(conf, "w") as fh:
            fh.write(edited)
        binary = os.path.join(root, "usr/sbin/nubrik")
        os.remove(binary)
        stage(build, root, "/usr")
        f.equal(open(conf).read(), edited, "/etc/nubrik.conf after a second install")
        f.check(os.path.exists(binary), "a second install does not renew /usr/sbin/nubrik")

        # Any other prefix keeps everything below it, the configuration in <prefix>/etc,
        # and leaves /etc and /var alone.
        other = os.path.join(tmp, "opt-root")
        stage(build, other, "/opt/nubrik")
        want = {os.path.join("opt/nubrik", r.replace("usr/", "", 1)) for r in USR_TREE}
        f.equal(files_under(other), want, "files installed with the prefix /opt/nubrik")
        f.equal(sorted(os.listdir(other)), ["opt"], "top-level entries with the prefix /opt/nubrik")
        # Its unit starts the binary and configuration of that install.
        unit = os.path.join(other, "opt/nubrik/lib/systemd/system/nubrik.service")
        if os.path.exists(unit):
            execs = [l for l in open(unit).read().splitlines() if l.startswith("ExecStart=")]
            f.equal(execs, ["ExecStart=/opt/nubrik/sbin/nubrik -c /opt/nubrik/etc/nubrik.conf"],
                    "ExecStart= of the unit installed with the prefix /opt/nubrik")
    return f.report()


def project_version(source):
    return re.search(r"project\(nubrik VERSION ([0-9.]+)",
                     open(os.path.join(source, "CMakeLists.txt")).read()).group(1)


def package_version(source):
    """The version of the package: the release and the Debian revision of packaging/changelog."""
    head = open(os.path.join(source, "packaging/changelog")).readline()
    return re.match(r"nubrik \(([^)]+)\)", head).group(1)


def build_package(build, tmp):
    """cpack -G DEB into tmp; (path of the .deb or None, cpack's output)."""
    r = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G", "DEB", "-B", tmp])
    debs = [n for n in os.listdir(tmp) if n.endswith(".deb")]
    return (os.path.join(tmp, debs[0]) if r.returncode == 0 and len(debs) == 1 else None), r.stdout + r.stderr


def deb_field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def test_package(build, source):
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return SKIP
    f = Failures()
    version = package_version(source)
    f.check(version.startswith(project_version(source) + "-"),
            f"packaging/changelog names {version}, not a revision of {project_version(source)}")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    with tempfile.TemporaryDirectory(prefix="nubrik-deb-") as tmp:
        r = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G", "DEB", "-B", tmp])
        if not f.check(r.returncode == 0, f"cpack failed: {r.stdout}{r.stderr}"):
            return f.report()
        debs = [n for n in os.listdir(tmp) if n.endswith(".deb")]
        f.equal(debs, [f"nubrik_{version}_{arch}.deb"], "package file name")
        if not debs:
            return f.report()
        deb = os.path.join(tmp, debs[0])

        # Metadata.
        for field, want in (("Package", "nubrik"), ("Version", version), ("Architecture", arch),
                            ("Section", "net"), ("Priority", "optional")):
            f.equal(deb_field(deb, field), want, f"control field {field}")
        f.check("@" in deb_field(deb, "Maintainer"), "Maintainer has no mail address")
        f.check(deb_field(deb, "Description").startswith("small caching DNS forwarder"),
                "Description summary")
        depends = [d.split()[0] for d in deb_field(deb, "Depends").split(",") if d.strip()]
        for lib in ("libc6", "libstdc++6", "procps"):
            f.check(lib in depends, f"Depends lacks {lib}: {depends}")

        # Contents: the /usr tree and /etc/nubrik.conf, owned by root; nothing below /var.
        listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
        entries = {}
        for line in listing:
            parts = line.split(None, 5)
            entries[parts[5].removeprefix("./").rstrip("/")] = (parts[0], parts[1])
        files = {p for p, (perm, _) in entries.items() if perm.startswith("-")}
        f.equal(files, set(PACKAGE_TREE), "files in the package")
        f.check(not any(p.startswith("var") for p in entries), "the package installs below /var")
        f.check(all(owner == "root/root" for _, owner in entries.values()),
                "package entries not owned by root/root")
        for exe in ("usr/sbin/nubrik", "usr/sbin/nubrik-checkconf"):
            f.equal(entries.get(exe, ("",))[0], "-rwxr-xr-x", f"mode of /{exe}")

        # Control archive: the configuration is a conffile, and the maintainer scripts
        # are executable and valid shell.
        ctrl = os.path.join(tmp, "control")
        f.check(run(["dpkg-deb", "-e", deb, ctrl]).returncode == 0, "dpkg-deb -e failed")
        conffiles = open(os.path.join(ctrl, "conffiles")).read().split() \
            if os.path.exists(os.path.join(ctrl, "conffiles")) else []
        f.equal(conffiles, ["/etc/nubrik.conf"], "conffiles")
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(ctrl, script)
            if not f.check(os.path.exists(path), f"maintainer script {script} missing"):
                continue
            f.check(os.access(path, os.X_OK), f"{script} is not executable")
            r = run(["sh", "-n", path])
            f.check(r.returncode == 0, f"{script} is not valid shell: {r.stderr}")

        # The unpacked package runs, and its pages are the sources, compressed.
        root = os.path.join(tmp, "root")
        f.check(run(["dpkg-deb", "-x", deb, root]).returncode == 0, "dpkg-deb -x failed")
        for rel, src in FROM_SOURCE.items():
            packed = os.path.join(root, PACKAGE_NAME.get(rel, rel))
            if not os.path.exists(packed):
                continue
            opener = gzip.open if packed.endswith(".gz") else open
            with opener(packed, "rb") as a, open(os.path.join(source, src), "rb") as b:
                f.check(a.read() == b.read(), f"{packed} differs from {src}")
        check_runs_from_root(f, root, "unpacked package")
    return f.report()


def roff_sections(text):
    """Maps each .SH heading of a roff page to its lines."""
    sections, current = {}, None
    for line in text.splitlines():
        if line.startswith(".SH "):
            current = line[4:].strip().strip('"')
            sections[current] = []
        elif current is not None:
            sections[current].append(line)
    return sections


def roff_args(rest):
    """The arguments of a roff macro line: blank-separated, "..." groups one argument."""
    return [quoted or bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', rest)]


def roff_plain(line):
    """The text of one roff line without its macro and font escapes."""
    if line.startswith("."):
        words = line.split(None, 1)
        line = " ".join(roff_args(words[1])) if len(words) > 1 and words[0] in (
            ".B", ".I", ".BR", ".RB", ".BI", ".IB", ".IR", ".RI") else ""
    line = re.sub(r"\\f[BIRP]", "", line)
    return line.replace("\\-", "-").replace("\\(dq", '"').replace("\\(bu", "")


def key_entries(page):
    """(key, text of its entry) for every .TP/.B entry of the KEYS section, in order."""
    out, lines = [], roff_sections(page).get("KEYS", [])
    for i, line in enumerate(lines):
        if line == ".TP" and i + 1 < len(lines) and lines[i + 1].startswith(".B "):
            body = []
            for more in lines[i + 2:]:
                if more in (".TP", ".PP"):
                    break
                body.append(roff_plain(more))
            out.append((lines[i + 1][3:].strip(), " ".join(body)))
    return out


def printout_rows(binary):
    """(key, default text) for every row of the -P printout, in order."""
    out = run([binary, "-P"]).stdout
    return re.findall(r"^# param (\S+) \n(?:#.*\n)*?# Default : (.*)\n", out, re.M)


def value_kind(value):
    if value in ("yes", "no"):
        return "boolean"
    return "integer" if re.fullmatch(r"-?[0-9]+", value) else "text"


def man_warnings(page):
    """Warnings of groff -ww (and of man --warnings, when man is there) for a page."""
    # A locale that always exists, so that only the page can cause a message.
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat")
    found = run(["groff", "-ww", "-man", "-z", page], env=env).stderr
    if shutil.which("man"):
        found += run(["man", "--warnings", "-l", page], env=env).stderr
    return found.strip()


def source_strings(source):
    """Every string literal of the daemon's sources, concatenated."""
    text = []
    for d, _, names in os.walk(os.path.join(source, "src")):
        for n in names:
            if n.endswith((".cpp", ".h")):
                text += re.findall(r'"((?:[^"\\]|\\.)*)"', open(os.path.join(d, n)).read())
    return "\n".join(t.replace('\\"', '"') for t in text)


def quoted_messages(page):
    """The literal pieces of every message the page quotes as \\(dq...\\(dq; the italic
    parts stand for values and split a message into pieces."""
    joined = []
    for line in page.splitlines():
        if "\\(dq" in line and line.startswith("."):
            words = line.split(None, 1)
            joined.append("".join(roff_args(words[1])) if len(words) > 1 else "")
        else:
            joined.append(line)
    text = "\n".join(joined)
    pieces = []
    for msg in re.findall(r"\\\(dq(.*?)\\\(dq", text, re.S):
        msg = re.sub(r"\\fI.*?\\fP", "\0", msg).replace("\\-", "-")
        msg = re.sub(r"\\f[BRP]", "", msg)
        # " : " and the error text are added by the perror-style logger.
        msg = msg.split(" : ")[0]
        pieces += [p for p in msg.split("\0") if p.strip()]
    return pieces


def test_manpages(build, source):
    if not shutil.which("groff"):
        print("SKIP: groff is not installed")
        return SKIP
    f = Failures()
    binary = os.path.join(build, "nubrik")
    page8 = os.path.join(source, "doc/nubrik.8")
    page5 = os.path.join(source, "doc/nubrik.conf.5")
    page_check = os.path.join(source, "doc/nubrik-checkconf.8")
    page_cache = os.path.join(source, "doc/nubrik-cache.5")
    for page in (page8, page5, page_check, page_cache):
        f.equal(man_warnings(page), "", f"warnings for {os.path.basename(page)}")
    text8, text5, text_check = open(page8).read(), open(page5).read(), open(page_check).read()
    version = project_version(source)
    for name, text in (("nubrik.8", text8), ("nubrik.conf.5", text5), ("nubrik-checkconf.8", text_check)):
        f.check(f'"nubrik {version}"' in text.splitlines()[0], f"{name}: .TH does not name nubrik {version}")

    # nubrik-checkconf(8): its options are those of its usage text.
    check_usage = run([os.path.join(build, "nubrik-checkconf"), "-h"]).stderr
    check_options = re.findall(r"^\t(-\w)", check_usage, re.M)
    f.check(len(check_options) > 0, "no options parsed from nubrik-checkconf -h")
    check_sections = roff_sections(text_check)
    documented = [roff_plain(l).split()[0] for i, l in enumerate(check_sections.get("OPTIONS", []))
                  if i > 0 and check_sections["OPTIONS"][i - 1] == ".TP"]
    f.equal(sorted(documented), sorted(check_options), "options documented in nubrik-checkconf(8)")

    # nubrik.conf(5): every key of the printout, in its order, with its kind and default.
    rows = printout_rows(binary)
    f.check(len(rows) > 0, "no rows parsed from nubrik -P")
    entries = key_entries(text5)
    f.equal([k for k, _ in entries], [k for k, _ in rows], "keys of nubrik.conf(5) in printout order")
    documented = dict(entries)
    for key, default in rows:
        body = documented.get(key, "")
        head = body.split(")")[0]
        f.check(head.startswith(f"({value_kind(default)}"),
                f"nubrik.conf(5) gives {key} another kind than {value_kind(default)}: {head!r}")
        f.check(default in head, f"nubrik.conf(5) lacks the default {default!r} of {key}")

    # nubrik(8): synopsis and options follow the usage text.
    usage = run([binary, "-h"]).stderr
    options = re.findall(r"^\t(-\w)", usage, re.M)
    f.check(len(options) > 0, "no options parsed from nubrik -h")
    sections = roff_sections(text8)
    synopsis = " ".join(roff_plain(l) for l in sections.get("SYNOPSIS", []))
    synopsis = re.sub(r"\s+", " ", synopsis).replace("[ ", "[").replace(" ]", "]").strip()
    usage_synopsis = re.search(r"usage : \S+ (.*)", usage).group(1).replace("<config-file>", "config-file")
    f.equal(synopsis, "nubrik " + usage_synopsis, "SYNOPSIS of nubrik(8)")
    documented_options = [roff_plain(l).split()[0] for i, l in enumerate(sections.get("OPTIONS", []))
                          if i > 0 and sections["OPTIONS"][i - 1] == ".TP"]
    f.equal(sorted(documented_options), sorted(options), "options documented in nubrik(8)")
    statuses = [roff_plain(l) for i, l in enumerate(sections.get("EXIT STATUS", []))
                if i > 0 and sections["EXIT STATUS"][i - 1] == ".TP"]
    f.equal(statuses, ["0", "1", "255"], "exit statuses of nubrik(8)")
    f.check(any(l.startswith(".B SIGHUP") for l in sections.get("SIGNALS", [])), "SIGHUP not documented")
    for needed in ("FILES", "DEBUG LOG", "OPERATION", "SEE ALSO"):
        f.check(needed in sections, f"nubrik(8) has no section {needed}")
    f.check("SERVFAIL" in " ".join(sections.get("OPERATION", [])),
            "nubrik(8) does not say what a client gets while the link is down")

    # Every message the pages quote is one the program writes.
    literals = source_strings(source)
    messages = quoted_messages(text8) + ["Unkown config option: ", "config file path too long"]
    for piece in messages:
        f.check(piece in literals, f"quoted message {piece!r} is written nowhere in src/")
    return f.report()


def test_unit(build, source):
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("SKIP: systemd-analyze is not installed")
        return SKIP
    f = Failures()
    unit_src = open(os.path.join(source, "packaging/nubrik.service")).read()
    settings = {}
    for line in unit_src.splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            k, v = line.split("=", 1)
            settings.setdefault(k.strip(), []).append(v.strip())
    for key, want in (("Type", ["forking"]),
                      ("ExecStartPre", ["/usr/sbin/nubrik-checkconf -q /etc/nubrik.conf"]),
                      ("ExecStart", ["/usr/sbin/nubrik -c /etc/nubrik.conf"]),
                      ("ExecReload", ["/usr/sbin/nubrik-checkconf -q /etc/nubrik.conf", "/bin/kill -HUP $MAINPID"]),
                      ("CacheDirectory", ["nubrik"]),
                      ("LogsDirectory", ["nubrik"]),
                      ("DynamicUser", ["yes"]),
                      ("AmbientCapabilities", ["CAP_NET_BIND_SERVICE"]),
                      ("CapabilityBoundingSet", ["CAP_NET_BIND_SERVICE"]),
                      ("NoNewPrivileges", ["yes"]),
                      ("ProtectSystem", ["strict"]),
                      ("ProtectHome", ["yes"]),
                      ("PrivateTmp", ["yes"]),
                      ("PrivateDevices", ["yes"]),
                      ("RestrictAddressFamilies", ["AF_INET AF_INET6 AF_NETLINK AF_UNIX"]),
                      ("MemoryDenyWriteExecute", ["yes"]),
                      ("LimitNOFILE", ["4096"])):
        f.equal(settings.get(key), want, f"unit setting {key}")
    f.check("@system-service" in settings.get("SystemCallFilter", []), "no SystemCallFilter=@system-service")
    f.check("PIDFile" not in settings, "the unit names a PID file, which nubrik does not write")
    # Writable: only the cache and log directories the unit makes for the service's user.
    f.check("ReadWritePaths" not in settings, "the unit makes more paths writable than its own directories")

    with tempfile.TemporaryDirectory(prefix="nubrik-unit-") as tmp:
        root = os.path.join(tmp, "root")
        stage(build, root, "/usr")
        units = os.path.join(tmp, "units")
        os.mkdir(units)
        env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"))

        def verify(text):
            path = os.path.join(units, "nubrik.service")
            with open(path, "w") as fh:
                fh.write(text)
            r = run([analyze, "verify", path], env=env)
            return r.returncode, (r.stdout + r.stderr).strip()

        # The staged binary stands in for /usr/sbin/nubrik; MANPATH lets the
        # Documentation= check find the staged manual pages.
        staged = open(os.path.join(root, "usr/lib/systemd/system/nubrik.service")).read()
        staged = staged.replace("/usr/sbin/nubrik", os.path.join(root, "usr/sbin/nubrik"))
        status, broken = verify(staged.replace("Type=forking", "Type=forkng"))
        if status == 0 and not broken:
            print("SKIP: systemd-analyze verify reports nothing here, not even a bad Type=")
            return SKIP
        status, out = verify(staged)
        f.equal((status, out), (0, ""), "systemd-analyze verify")
    return f.report()


def test_lintian(build, source):
    """lintian --pedantic on the package reports nothing (the overrides say why for what they keep)."""
    for tool in ("lintian", "cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return SKIP
    f = Failures()
    with tempfile.TemporaryDirectory(prefix="nubrik-lintian-") as tmp:
        deb, output = build_package(build, tmp)
        if not f.check(deb is not None, f"cpack failed: {output}"):
            return f.report()
        r = subprocess.run(["lintian", "--pedantic", "--fail-on", "error,warning,pedantic", deb],
                           capture_output=True, text=True,
                           timeout=600)
        # lintian notes that it runs as root; that is no finding about the package.
        tags = [l for l in (r.stdout + r.stderr).splitlines()
                if l.strip() and l.strip() != "running with root privileges is not recommended!"]
        f.equal((r.returncode, tags), (0, []), "lintian on the package")
    return f.report()


NOBODY = 65534


def unit_command(source, key, binary_dir, conf):
    """The unit's command line of key (ExecStart, ExecStartPre) with the binaries of
    binary_dir and the configuration conf."""
    for line in open(os.path.join(source, "packaging/nubrik.service")).read().splitlines():
        if line.startswith(key + "="):
            words = line.split("=", 1)[1].split()
            return [w.replace("/usr/sbin", binary_dir).replace("/etc/nubrik.conf", conf) for w in words]
    raise RuntimeError(f"no {key}= in the unit")


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            k, _, v = line.partition(":")
            fields[k] = v.split()
    return fields


def test_unprivileged(build, source):
    """The daemon, started by the unit's command lines as an ordinary user that holds only
    CAP_NET_BIND_SERVICE (as the unit's dynamic user does), binds port 53, answers from the
    cache and purges; without the capability it ends with status 1 and says why on stderr.
    All of it inside a network namespace with loopback only; the upstream address is a fake
    one in 198.18.0.0/15 and the link counts as down, so nothing is ever forwarded."""
    if os.geteuid() != 0:
        print("SKIP: needs root (network namespaces, another user)")
        return SKIP
    for tool in ("ip", "setpriv", "dig"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return SKIP
    ns = f"nubrik-unpriv-{os.getpid()}"
    if run(["ip", "netns", "add", ns]).returncode != 0:
        print("SKIP: cannot make a network namespace")
        return SKIP
    f = Failures()
    daemon = None
    try:
        run(["ip", "-n", ns, "link", "set", "lo", "up"])
        with tempfile.TemporaryDirectory(prefix="nubrik-unpriv-") as tmp:
            os.chmod(tmp, 0o755)
            # Binaries the ordinary user can reach, whatever the build tree's modes are.
            for exe in ("nubrik", "nubrik-checkconf"):
                shutil.copy(os.path.join(build, exe), os.path.join(tmp, exe))
            cache_dir = os.path.join(tmp, "cache")
            os.mkdir(cache_dir, 0o755)
            os.chown(cache_dir, NOBODY, NOBODY)
            with open(os.path.join(tmp, "hosts"), "w") as fh:
                fh.write("198.18.0.1 gateway.test gw\n")
            conf = os.path.join(tmp, "nubrik.conf")
            with open(conf, "w") as fh:
                fh.write(f"name_server = 198.18.0.53\nppp_detect = yes\nppp_dev = {tmp}/no-link\n"
                         f"purge_time = 60\ncache_file = {cache_dir}/nubrik.cache\n"
                         f"hosts_file = {tmp}/hosts\ndebug_file = {cache_dir}/debug.log\n")
            as_user = ["ip", "netns", "exec", ns, "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                       "--clear-groups", "--no-new-privs"]
            only_bind = ["--inh-caps=-all,+net_bind_service", "--ambient-caps=-all,+net_bind_service",
                         "--bounding-set=-all,+net_bind_service"]
            no_caps = ["--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all"]

            r = run(as_user + only_bind + unit_command(source, "ExecStartPre", tmp, conf))
            f.equal((r.returncode, r.stderr), (0, ""), "nubrik-checkconf as the service's user")

            r = run(as_user + no_caps + unit_command(source, "ExecStart", tmp, conf))
            f.equal((r.returncode, r.stderr), (1, "dns_init: bind: Could not bind to port : Permission denied\n"),
                    "start without CAP_NET_BIND_SERVICE")

            r = run(as_user + only_bind + unit_command(source, "ExecStart", tmp, conf))
            f.equal((r.returncode, r.stdout, r.stderr), (0, "", ""), "start with only CAP_NET_BIND_SERVICE")
            pids = run(["ip", "netns", "pids", ns]).stdout.split()
            if not f.equal(len(pids), 1, f"processes in the namespace after the start: {pids}"):
                return f.report()
            daemon = int(pids[0])
            status = proc_status(daemon)
            f.equal(status["Uid"], [str(NOBODY)] * 4, "user of the daemon")
            f.equal(status["Gid"], [str(NOBODY)] * 4, "group of the daemon")
            for caps in ("CapEff", "CapPrm", "CapBnd", "CapAmb"):
                f.equal(int(status[caps][0], 16), 1 << 10, f"{caps} of the daemon (only CAP_NET_BIND_SERVICE)")
            f.equal(status["NoNewPrivs"], ["1"], "NoNewPrivs of the daemon")

            def dig(name):
                return run(["ip", "netns", "exec", ns, "dig", "+tries=1", "+time=2", "@127.0.0.1", name, "A"]).stdout

            answer = dig("gateway.test")
            f.check(re.search(r"^gateway\.test\.\s+\d+\s+IN\s+A\s+198\.18\.0\.1$", answer, re.M),
                    f"no answer from the cache for gateway.test:\n{answer}")
            answer = dig("not-cached.test")
            f.check("status: SERVFAIL" in answer, f"a miss while the link is down is not refused:\n{answer}")

            # purge_time 60: a periodic purge every idle second, renaming within the cache
            # directory, which only the daemon's user may write.
            log = os.path.join(cache_dir, "debug.log")
            purges = 0
            for _ in range(40):
                purges = open(log).read().count("enter cache_purge()") if os.path.exists(log) else 0
                if purges >= 2:
                    break
                time.sleep(0.25)
            f.check(purges >= 2, f"no periodic purge by the unprivileged daemon ({purges} purge lines)")
            cache = os.path.join(cache_dir, "nubrik.cache")
            f.check(os.path.exists(cache) and os.stat(cache).st_uid == NOBODY,
                    "the cache file is not the daemon user's")
            f.check(os.path.exists(cache) and open(cache).read().startswith("gateway.test 198.18.0.1 0\n"),
                    "the purged cache does not begin with the hosts entries")
    finally:
        if daemon is not None:
            try:
                os.kill(daemon, signal.SIGTERM)
            except ProcessLookupError:
                pass
        run(["ip", "netns", "del", ns])
    return f.report()


def test_security(build, source):
    """The exposure figure of systemd-analyze security for the unit: 2.0 or lower ("OK")."""
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("SKIP: systemd-analyze is not installed")
        return SKIP
    f = Failures()
    with tempfile.TemporaryDirectory(prefix="nubrik-security-") as tmp:
        unit = os.path.join(tmp, "nubrik.service")
        shutil.copy(os.path.join(source, "packaging/nubrik.service"), unit)
        r = run([analyze, "security", "--offline=yes", "--no-pager", unit])
        m = re.search(r"Overall exposure level for nubrik\.service: ([0-9.]+) (\w+)", r.stdout)
        if not m:
            if "offline" in r.stderr:
                print(f"SKIP: this systemd-analyze cannot rate a unit file: {r.stderr.strip()}")
                return SKIP
            f.check(False, f"no exposure figure in: {r.stdout}{r.stderr}")
            return f.report()
        print(f"exposure {m.group(1)} {m.group(2)}")
        f.check(float(m.group(1)) <= 2.0, f"exposure {m.group(1)} {m.group(2)} is above 2.0:\n{r.stdout}")
        f.equal(m.group(2), "OK", "exposure rating")
    return f.report()


TESTS = {"tree": test_tree, "package": test_package, "manpages": test_manpages, "unit": test_unit,
         "security": test_security, "lintian": test_lintian, "unprivileged": test_unprivileged}

if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[3] not in TESTS:
        sys.exit(__doc__)
    sys.exit(TESTS[sys.argv[3]](os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
