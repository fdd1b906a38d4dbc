#!/bin/sh
# Makes, in the directory $1, the revocation cases with gpg at fixed faked times: a master key with a
# kept and a revoked signing sub-key, a signature by each over data.txt, the bundle with the sub-key
# revocation, the bundle with the master key revoked as well, and the bare master key.
set -eu
out=$1
here=$(cd "$(dirname "$0")" && pwd)
export GNUPGHOME="$out/home"
mkdir -m 700 "$GNUPGHOME"
trap 'gpgconf --kill gpg-agent 2>/dev/null || true' EXIT
g() { gpg --batch --quiet --no-tty --pinentry-mode loopback --passphrase '' "$@"; }
at() { t=$1; shift; g --faked-system-time "$t!" "$@"; }
KEYTIME=20250101T000000
SIGNTIME=20260101T000000
at $KEYTIME --quick-gen-key 'Revoking Master <revoking@example.test>' rsa2048 sign,cert never
M=$(gpg --with-colons --list-keys revoking@example.test | awk -F: '/^fpr/ {print $10; exit}')
at $KEYTIME --quick-add-key "$M" rsa2048 sign never
at $KEYTIME --quick-add-key "$M" rsa2048 sign never
sub() { gpg --with-colons --list-keys "$M" | awk -F: -v n="$1" '/^sub/ {i++} /^fpr/ && i==n {print $10; exit}'; }
S=$(sub 1); R=$(sub 2)
printf 'the signed bytes\n' > "$out/data.txt"
at $SIGNTIME -u "$S!" --detach-sign -o "$out/kept.sig" "$out/data.txt"
at $SIGNTIME -u "$R!" --detach-sign -o "$out/revoked.sig" "$out/data.txt"
/usr/bin/python3 "$here/cut_key.py" "$(g --export "$M" | base64 -w0)" > "$out/master.asc"
printf 'key 2\nrevkey\ny\n0\n\ny\nsave\n' |
  gpg --batch --no-tty --command-fd 0 --pinentry-mode loopback --passphrase '' --faked-system-time "20251231T000000!" \
    --edit-key "$M" >/dev/null 2>&1
g --armor --export "$M" > "$out/keys_subkey_revoked.asc"
sed 's/^:-----/-----/' "$GNUPGHOME/openpgp-revocs.d/$M.rev" > "$out/master.rev"
at 20251231T000000 --import "$out/master.rev"
g --armor --export "$M" > "$out/keys_master_revoked.asc"
echo "$R" > "$out/revoked.fpr"
