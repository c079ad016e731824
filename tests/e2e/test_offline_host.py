"""docs/offline-host.md (and the README's offline block), followed literally: both jobs make their packages on
the connected side (job 1 with the real dnf against repositories served
over mutual TLS, job 2 from a download server), and a simulated air-gapped
host (no network at all) runs the documented command blocks, day after day,
exactly as the document has them.

Each block of the document marked `<!-- offline-test: NAME -->` is run
here by that name; the symptoms the document explains are provoked for
real. The RPMs are built with rpmbuild and signed with a throwaway GPG key
(rpmsign), one is left unsigned; the key takes the place of the release
key the document imports. Root only: private mount namespaces."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import base_env
from patch_fixtures import cert_repo, file_entry, patch, run_job, write_catalogue
from satellite_server import Satellite
import tls_server
from test_install_stage import (HOST_PATH, REDHAT_REPO, RHEL_DNF, build_rpm,  # noqa: F401
                                isolation, repo_element, run_job1, site)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs private mount namespaces")

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                   "offline-host.md")
README = os.path.join(os.path.dirname(DOC), "..", "README.md")
DAYS = ["2026-12-18", "2026-12-19", "2026-12-20"]
RELEASE_KEY = "/etc/pki/rpm-gpg/RPM-GPG-KEY-redhat-release"

UPDATEINFO = """<?xml version="1.0" encoding="UTF-8"?>
<updates>
  <update from="security@example.test" status="final" type="security" version="1">
    <id>E2E-2026:0001</id>
    <title>vlkr-e2e-alpha security update</title>
    <issued date="2026-12-17 00:00:00"/>
    <severity>Important</severity>
    <description>Fixes the test flaw.</description>
    <pkglist>
      <collection short="e2e">
        <name>e2e</name>
        <package name="vlkr-e2e-alpha" version="1.1" release="1" epoch="0" arch="noarch">
          <filename>vlkr-e2e-alpha-1.1-1.noarch.rpm</filename>
        </package>
      </collection>
    </pkglist>
  </update>
</updates>
"""


def marked_blocks(path):
    with open(path) as f:
        text = f.read()
    return dict(re.findall(r"<!-- offline-test: ([\w-]+) -->\n```sh\n(.*?)```", text, re.S))


def doc_blocks():
    """The marked command blocks of the document, by name; the README's
    marked blocks are the document's, word for word."""
    blocks = marked_blocks(DOC)
    assert blocks, "no marked blocks in %s" % DOC
    for name, block in marked_blocks(README).items():
        assert blocks.get(name) == block, "the README's block %s is not the document's" % name
    return blocks


def doc_outputs():
    """The marked sample outputs of the document, by the name of their step."""
    with open(DOC) as f:
        text = f.read()
    return dict(re.findall(r"<!-- offline-output: ([\w-]+) -->\n```\n(.*?)```", text, re.S))


DAY_NAMES = "(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun|Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"


def sample_pattern(line):
    """A sample line as a pattern: what changes from run to run (numbers,
    digests, day and month names) matches any such; "..." matches anything."""
    pattern = ""
    for token in re.findall(r"\.\.\.|[0-9a-f]{8,}|\d+|" + DAY_NAMES + r"\b|.", line.rstrip(), re.S):
        if token == "...":
            pattern += ".*"
        elif re.fullmatch(r"[0-9a-f]{8,}", token):
            pattern += "[0-9a-f]+"
        elif token.isdigit():
            pattern += r"\d+"
        elif re.fullmatch(DAY_NAMES, token):
            pattern += DAY_NAMES
        else:
            pattern += re.escape(token)
    return pattern


def assert_shows_sample(output, sample, name):
    """Every line of the sample, in order, among the output's lines; blank
    lines and a line of "..." alone stand for whatever comes between. A
    prompt (a line ending in ":") may be followed by what answered it."""
    lines = [line.rstrip() for line in output.split("\n")]
    at = 0
    for line in sample.split("\n"):
        if not line.strip() or line.strip() == "...":
            continue
        pattern = sample_pattern(line) + (".*" if line.rstrip().endswith(":") else "")
        while at < len(lines) and not re.fullmatch(pattern, lines[at]):
            at += 1
        assert at < len(lines), "%s: the document's line %r is not in the output:\n%s" % (
            name, line, output)
        at += 1


def quiet(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True, **kw)


@pytest.fixture(scope="module")
def rpms(tmp_path_factory):
    """The RPMs by file name, signed with a throwaway key but for the
    unsigned one; and that key's public half."""
    for tool in ("rpmbuild", "rpmsign", "gpg", "createrepo_c", "modifyrepo_c", "dnf-3", "unzip",
                 "unshare"):
        if not shutil.which(tool):
            pytest.skip("%s is not installed" % tool)
    top = str(tmp_path_factory.mktemp("signed"))
    gnupg = os.path.join(top, "gnupg")
    os.mkdir(gnupg, 0o700)
    env = dict(os.environ, GNUPGHOME=gnupg)
    quiet(["gpg", "--batch", "--passphrase", "", "--quick-gen-key",
           "VLKR Test Release <release@example.test>", "rsa2048", "sign", "never"], env=env)
    public = quiet(["gpg", "--export", "--armor", "VLKR Test Release"], env=env).stdout
    built = {}
    for name, version, signed in [("vlkr-e2e-alpha", "1.0", True), ("vlkr-e2e-alpha", "1.1", True),
                                  ("vlkr-e2e-gamma", "1.0", True),
                                  ("vlkr-e2e-unsigned", "1.0", False)]:
        path = build_rpm(top, name, version)
        if signed:
            quiet(["rpmsign", "--addsign", "--define", "_gpg_name VLKR Test Release",
                   "--define", "__gpg %s" % shutil.which("gpg"), "--define", "_gpg_path %s" % gnupg,
                   "--define", "_dbpath %s" % os.path.join(top, "rpmdb"), path],
                  env=env, stdin=subprocess.DEVNULL)
        with open(path, "rb") as f:
            built[os.path.basename(path)] = f.read()
    return built, public


def repositories(base, rpms):
    """repo1: alpha 1.1 with its advisory; repo2: gamma."""
    root = os.path.join(base, "srv")
    for repo, names in [("repo1", ["vlkr-e2e-alpha-1.1-1.noarch.rpm"]),
                        ("repo2", ["vlkr-e2e-gamma-1.0-1.noarch.rpm"])]:
        os.makedirs(os.path.join(root, repo))
        for name in names:
            with open(os.path.join(root, repo, name), "wb") as f:
                f.write(rpms[name])
        quiet(["createrepo_c", "-q", os.path.join(root, repo)])
    updateinfo = os.path.join(base, "updateinfo.xml")
    with open(updateinfo, "w") as f:
        f.write(UPDATEINFO)
    quiet(["modifyrepo_c", "--mdtype=updateinfo", updateinfo,
           os.path.join(root, "repo1", "repodata")])
    return root


def metadata_packages(run, site, rpms, carry, days):
    """Job 1 as root with the real dnf, once per day (answering every
    prompt anew); each day's package and sidecar copied into carry/<day>/.
    What each run printed, by day."""
    ca = tls_server.TestCA(site.base)
    client = ca.client_cert("e2e-client")
    repo_server = tls_server.Server(ca, require_client_cert=True)
    repo_server.route("/", tls_server.serve_dir(repositories(site.base, rpms)), prefix=True)
    sat = Satellite(site.base).listing(
        [repo_element(1, "e2e-appstream", repo_server.url("/repo1/"), "E2E AppStream"),
         repo_element(2, "e2e-baseos", repo_server.url("/repo2/"), "E2E BaseOS")])
    redhat_repo = os.path.join(site.base, "redhat.repo")
    with open(redhat_repo, "w") as f:
        f.write(REDHAT_REPO % (ca.ca_file, client.key_file, client.cert_file))
    os.symlink("/usr/bin/dnf-3", os.path.join(site.bin, "yum"))
    setup = RHEL_DNF + "cp %s /etc/yum.repos.d/redhat.repo\n" % redhat_repo
    printed = {}
    with repo_server, sat.server:
        for day in days:
            saved = os.path.join(site.work, "satellite_config.enc")
            if os.path.exists(saved):
                os.unlink(saved)
            printed[day], _ = run_job1(run, site, sat, setup=setup,
                                       path=site.bin + ":" + HOST_PATH)
            carry_to(carry, day, site.work, "vlkr-rhel-metadata.zip")
    return printed


def patch_packages(run, workdir, tmp_path, rpms, carry, deliveries):
    """Job 2 once per delivery (day, RPM file names), from a download server
    that wants the host's client certificate; each archive and its sidecar
    copied into carry/<day>/. What each run printed (lines), by day."""
    ca = tls_server.TestCA(tmp_path)
    cert = ca.client_cert("rhel-host")
    printed = {}
    with tls_server.Server(ca, require_client_cert=True) as cdn:
        for day, names in deliveries:
            patches = []
            for i, name in enumerate(names, 1):
                cdn.route("/%s/%s" % (day, name), tls_server.Reply(200, rpms[name]))
                patches.append(patch("PCH-%s-%d" % (day, i),
                                     [file_entry(name, cdn.url("/%s/%s" % (day, name)))]))
            catalogue = write_catalogue(tmp_path, patches, name="catalogue-%s.json" % day)
            printed[day] = run_job(run, workdir, catalogue, ca,
                                   cert_repo(cert.cert_file, cert.key_file), tmp=tmp_path)
            carry_to(carry, day, str(workdir), "vlkr-patches.zip")
    return printed


def carry_to(carry, day, folder, name):
    os.makedirs(os.path.join(carry, day), exist_ok=True)
    for n in (name, name + ".sha256"):
        shutil.copy(os.path.join(folder, n), os.path.join(carry, day))


# The air-gapped host: overlays over the system folders, an empty dnf cache
# and repo folder, RHEL's dnf.conf, the release key where RHEL keeps it and
# the deliveries as carried. Then every step in order, each in its own bash
# (stopping at its first failing command), its output and status recorded.
AIRGAP_HOST = r"""set -e
S="$0"; R="$1"; C="$2"
""" + isolation("etc var root run usr") + RHEL_DNF + r"""
mkdir -p /etc/pki/rpm-gpg /var/tmp/vlkr
cp "$C/release-key.asc" /etc/pki/rpm-gpg/RPM-GPG-KEY-redhat-release
cp -r "$C"/20* /var/tmp/vlkr/
set +e
for f in "$R"/steps/*.sh; do
    n=$(basename "$f" .sh)
    (cd /root && bash -e "$f") > "$R/$n.out" 2>&1 < /dev/null
    echo $? > "$R/$n.rc"
done
"""


def run_airgapped(base, carry, steps):
    """Runs the steps ((name, script) in order) on one simulated air-gapped
    host; {name: (status, output)}."""
    results = os.path.join(base, "results")
    os.makedirs(os.path.join(results, "steps"))
    for i, (name, script) in enumerate(steps):
        with open(os.path.join(results, "steps", "%02d-%s.sh" % (i, name)), "w") as f:
            f.write(script)
    scratch = tempfile.mkdtemp(dir=base)
    subprocess.run(["unshare", "--mount", "--propagation", "private", "--net",
                    "sh", "-c", AIRGAP_HOST, scratch, results, carry],
                   env=base_env(PATH=HOST_PATH), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                   check=True, timeout=900)
    got = {}
    for i, (name, _) in enumerate(steps):
        stem = os.path.join(results, "%02d-%s" % (i, name))
        with open(stem + ".rc") as f:
            rc = int(f.read())
        with open(stem + ".out", "rb") as f:
            got[name] = (rc, f.read().decode("utf-8", "replace"))
    return got


DNF_C = "dnf -C --disablerepo='*' --enablerepo='*-vlkr-cache' "

# What the document explains, provoked: (name, script), run between its blocks.
NO_CACHE = ("no-cache", """cd /var/tmp/vlkr/2026-12-18
unzip -q vlkr-rhel-metadata.zip -d /root/wrong
install -m 0644 /root/wrong/airgap/vlkr-server-cache.repo /etc/yum.repos.d/
unzip -q /root/wrong/airgap/vlkr-repo-cache.zip -d /var/cache
trap 'rm -rf /root/wrong /var/cache/*-vlkr-cache-* /etc/yum.repos.d/vlkr-server-cache.repo' EXIT
""" + DNF_C + "list --available\n")
NO_ENABLEREPO = ("no-enablerepo", "dnf -C list --available\n")
FAILED = ("failed", """mkdir /root/copy && cd /root/copy
cp /var/tmp/vlkr/2026-12-18/vlkr-patches.zip* .
printf 'x' | dd of=vlkr-patches.zip bs=1 seek=100 conv=notrunc 2>/dev/null
sha256sum -c vlkr-patches.zip.sha256
""")
REPLACE = ("replace", """cd /var/tmp/vlkr/2026-12-19
unzip -q vlkr-rhel-metadata.zip -d /root/day2
unzip -q /root/day2/airgap/vlkr-repo-cache.zip -d /var/cache/dnf
""")
TWO_DAYS = ("two-days-one-folder", """mkdir /root/mixed && cd /root/mixed
unzip -q /var/tmp/vlkr/2026-12-18/vlkr-patches.zip
unzip -q /var/tmp/vlkr/2026-12-19/vlkr-patches.zip
dnf install -y --disablerepo='*' --setopt=localpkg_gpgcheck=1 PCH-*/*/*.rpm
""")
INSTALLED = ("installed", "rpm -q vlkr-e2e-alpha vlkr-e2e-unsigned\n")


def test_the_documented_offline_steps_day_after_day(run, site, workdir, tmp_path, rpms):
    built, public = rpms
    carry = os.path.join(site.base, "carry")
    os.makedirs(carry)
    with open(os.path.join(carry, "release-key.asc"), "wb") as f:
        f.write(public)
    metadata = metadata_packages(run, site, built, carry, DAYS[:2])
    patches = patch_packages(run, workdir, tmp_path, built, carry, [
        (DAYS[0], ["vlkr-e2e-alpha-1.0-1.noarch.rpm"]),
        (DAYS[1], ["vlkr-e2e-alpha-1.1-1.noarch.rpm"]),
        (DAYS[2], ["vlkr-e2e-unsigned-1.0-1.noarch.rpm"])])
    # The third delivery holds patches only (one unsigned RPM).
    blocks = doc_blocks()
    order = [NO_CACHE, "check-day1", "metadata-day1", NO_ENABLEREPO, TWO_DAYS, "patches-day1",
             "metadata-use", FAILED, REPLACE, "day2", "unsigned", INSTALLED]
    steps = [(s, blocks.pop(s)) if isinstance(s, str) else s for s in order]
    assert not blocks, "blocks of the document that this test does not run: %s" % list(blocks)
    got = run_airgapped(site.base, carry, steps)
    status = {name: rc for name, (rc, _) in got.items()}
    output = {name: out for name, (_, out) in got.items()}

    # What the document shows is what the host printed.
    for name, sample in doc_outputs().items():
        assert_shows_sample(output[name], sample, name)
    assert status == {"no-cache": 1, "check-day1": 0, "metadata-day1": 0, "no-enablerepo": 0,
                      "two-days-one-folder": 1, "patches-day1": 0, "metadata-use": 100,
                      "failed": 1, "replace": 1, "day2": 0, "unsigned": 1, "installed": 1}, output
    # The digests agree with the lines the connected host printed under each package.
    shown = set(re.findall(r"  SHA-256: ([0-9a-f]{64}) ", metadata[DAYS[0]]))
    shown |= {re.match(r"  SHA-256: ([0-9a-f]{64}) ", line).group(1)
              for line in patches[DAYS[0]] if line.startswith("  SHA-256: ")}
    assert set(re.findall(r"^([0-9a-f]{64})  ", output["check-day1"], re.M)) == shown
    assert len(shown) == 2

    # The symptoms the document explains.
    assert "Error: Cache-only enabled but no cache for 'e2e-appstream-vlkr-cache'" in output[
        "no-cache"]
    assert output["no-enablerepo"] == ""
    assert re.search(r"Problem: cannot install both vlkr-e2e-alpha-1\.1-1\.noarch.* and "
                     r"vlkr-e2e-alpha-1\.0-1\.noarch", output["two-days-one-folder"]), output
    assert not os.path.exists("/var/tmp/vlkr") and not os.path.exists("/root/mixed")
    assert ("[y]es, [n]o, [A]ll, [N]one, [r]ename:" in output["replace"]
            and "replace /var/cache/dnf/e2e-appstream-vlkr-cache-" in output["replace"])
    # Day 2 updates what day 1 installed; the unsigned package never gets in.
    assert "Upgraded:\n  vlkr-e2e-alpha-1.1-1.noarch" in output["day2"], output["day2"]
    assert output["installed"] == ("vlkr-e2e-alpha-1.1-1.noarch\n"
                                   "package vlkr-e2e-unsigned is not installed\n")
