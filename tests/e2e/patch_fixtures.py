"""Helpers for the patch download tests: catalogue files, a redhat.repo seen
only by the program under test, and the expected console lines.

    prefix = repo_prefix(tmp_path, "sslclientcert = /x.pem\\n")   # or None: no redhat.repo
    run(stdin, env=base_env(SSL_CERT_FILE=ca.ca_file), prefix=prefix)
    lines = run_job(run, workdir, catalogue_path, ca, repo_text)   # the same, in one call

repo_prefix runs the program in a private mount namespace with an overlay on
/etc, so /etc/yum.repos.d/redhat.repo exists (or does not) for that process
only; the host's /etc is never written (root only).
"""
import hashlib
import json
import os
import subprocess
import zipfile

from conftest import MENU, base_env

MENU_TAIL = "Enter your choice: "
HEADING = ["", "--- Download Patch ---"]
PATH_PROMPT = "Enter path to patch JSON file: "
CONFIRM_PROMPT = "Download all patches? (y/n): "
REPO = "/etc/yum.repos.d/redhat.repo"


def repo_prefix(folder, repo_text):
    """argv prefix: /etc/yum.repos.d holds only redhat.repo with repo_text,
    or nothing at all when repo_text is None."""
    base = os.path.join(str(folder), "etc-overlay")
    upper, work = os.path.join(base, "upper"), os.path.join(base, "work")
    os.makedirs(upper, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    repo_file = os.path.join(base, "redhat.repo")
    if repo_text is not None:
        with open(repo_file, "wb") as f:  # bytes too: a file need not be UTF-8
            f.write(repo_text if isinstance(repo_text, bytes) else repo_text.encode())
    script = (
        'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc'
        ' && rm -rf /etc/yum.repos.d && mkdir /etc/yum.repos.d'
        ' && { [ "$3" = none ] || cp "$3" /etc/yum.repos.d/redhat.repo; }'
        ' && shift 3 && exec "$@"')
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
            upper, work, repo_file if repo_text is not None else "none"]


def cert_repo(cert_file, key_file):
    """A redhat.repo naming the client certificate pair, as subscription tools write it."""
    return ("# Managed by the subscription tools\n"
            "[rhel-9-for-x86_64-baseos-rpms]\n"
            "name = Red Hat Enterprise Linux 9 for x86_64 - BaseOS (RPMs)\n"
            "sslclientkey = %s\n"
            "sslclientcert = %s\n" % (key_file, cert_file))


def dated_client_cert(folder, not_before, not_after, stem="dated"):
    """A self-signed client certificate valid from not_before to not_after
    (datetimes, UTC) and its key: (cert file, key file)."""
    from cryptography import x509
    from cryptography.hazmat.backends import default_backend
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    key = ec.generate_private_key(ec.SECP256R1(), default_backend())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, u"rhel-host")])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .sign(key, hashes.SHA256(), default_backend()))
    cert_file = os.path.join(str(folder), stem + ".crt")
    key_file = os.path.join(str(folder), stem + ".key")
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_file, key_file


def cert_repo_lines(cert_file, key_file):
    """What the program prints for cert_repo's file, from the SSL heading on."""
    return ["", "Extracting SSL credentials for Red Hat CDN access...",
            "", "Reading SSL keys from %s..." % REPO,
            "  Found: sslclientkey=%s" % key_file,
            "  Found: sslclientcert=%s" % cert_file,
            "  Extracted 2 SSL key(s) from redhat.repo.",
            "  Using SSL client cert: %s" % cert_file,
            "  Using SSL client key:  %s" % key_file]


def patch(name, files=(), platform="UNIX_RED_HAT", title=None, arch="x86_64"):
    return {"id": 1, "name": name, "title": title if title is not None else "Update " + name,
            "platform": platform, "arch": arch, "downloadFileDetails": list(files)}


def file_entry(name, url, lang=0):
    return {"langCode": lang, "fileName": name, "url": url, "size": 1}


def write_catalogue(folder, patches, name="catalogue.json"):
    path = os.path.join(str(folder), name)
    with open(path, "w") as f:
        json.dump({"objectList": patches, "totalCount": len(patches)}, f)
    return path


def md5(data):
    return hashlib.md5(data).hexdigest()


def listing(patches):
    """The listing lines for the kept patches."""
    lines = ["%-6s %-20s %-15s %-10s %s" % ("No.", "Patch ID", "Platform", "Arch", "Title"),
             "-" * 100]
    for i, p in enumerate(patches, 1):
        title = p["title"]
        if len(title.encode()) > 45:
            # a cut inside a character leaves bytes that are shown as \xNN
            title = title.encode()[:45].decode(errors="backslashreplace") + "..."
        lines.append("%-6d %-20s %-15s %-10s %s" % (i, p["name"], p["platform"], p["arch"], title))
    return lines + [""]


def until_confirmation(catalogue_path, all_patches, kept):
    """Transcript lines from the menu prompt up to the confirmation prompt's line."""
    return ([MENU_TAIL] + HEADING + [PATH_PROMPT, "", "Loading patch file...",
            "Found %d total patches in the file." % len(all_patches),
            "Filtered to %d UNIX_RED_HAT patches for download." % len(kept), ""]
            + listing(kept))


def transcript_lines(stdout, menu):
    """The console text after the menu, split into lines; the prompts (which end
    without a line end) are cut off onto lines of their own."""
    text = stdout.decode("utf-8", errors="surrogateescape")
    assert text.startswith(menu), text[:400]
    text = text[len(menu) - len(MENU_TAIL):]
    for prompt in (MENU_TAIL, PATH_PROMPT, CONFIRM_PROMPT):
        text = text.replace(prompt, prompt + "\n", 1)
    return text.split("\n")


def run_job(run, workdir, catalogue, ca, repo_text, answer=b"y", env_extra=None, tmp=None,
            status=0):
    """Job 2 through the real binary trusting ca, with repo_text as redhat.repo
    (see repo_prefix), ending with exit status `status` (1: a failure was
    printed); the transcript lines after the menu."""
    prefix = repo_prefix(tmp or workdir.parent, repo_text)
    env = base_env(SSL_CERT_FILE=ca.ca_file, **(env_extra or {}))
    stdin = b"2\n" + catalogue.encode() + b"\n" + answer + b"\n"
    code, out, err = run(stdin, env=env, prefix=prefix, timeout=180)
    assert code == status, err.decode(errors="replace")
    assert err == b"", err.decode(errors="replace")
    return transcript_lines(out, MENU)


def digest_line(folder, name="vlkr-patches.zip"):
    """The line under a package's created line: the SHA-256 of the file the
    run left (computed here, not read from its sidecar) and the sidecar's name."""
    with open(os.path.join(str(folder), name), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return "  SHA-256: %s (also in %s.sha256)" % (digest, name)


def archive_tail(outdir, count, account=()):
    """The lines from the compress line to the end; account: the lines of
    the closing account of files not downloaded (see missing_account)."""
    return (["", "Compressing %d patch directories into vlkr-patches.zip..." % count,
             "[OK] Patch archive created: %s/vlkr-patches.zip (%d directories compressed)"
             % (outdir, count), digest_line(outdir)] + list(account) + ["", ""])


def missing_account(total, rows, nothing=False):
    """The closing account: rows of (patch, file, reason) for the files not
    downloaded of total; nothing: no file at all was downloaded."""
    lines = ["", "Not downloaded: %d of %d files" % (len(rows), total)]
    lines += ["  %s: %s: %s" % row for row in rows]
    if nothing:
        lines.append("Nothing was downloaded: the patch archive holds no downloaded file.")
    return lines


def zip_contents(path):
    """Entry name -> bytes, read by Python's zipfile after `unzip -t` has passed."""
    test = subprocess.run(["unzip", "-t", str(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    assert test.returncode == 0, test.stdout.decode(errors="replace")
    with zipfile.ZipFile(str(path)) as z:
        assert z.testzip() is None
        return {i.filename: z.read(i) for i in z.infolist()}
