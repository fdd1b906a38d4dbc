#!/bin/sh
# Regenerates the signature fixtures in fixtures/ with gpg in a throw-away home, at fixed faked
# times: keys made at KEYTIME, everything signed at SIGNTIME, revocations one second around it.
set -eu
out=$(cd "$(dirname "$0")" && pwd)/fixtures
rm -rf "$out" && mkdir -p "$out"
work=$(mktemp -d)
trap 'GNUPGHOME=$work/home gpgconf --kill gpg-agent 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -m 700 "$work/home"
export GNUPGHOME="$work/home"
KEYTIME=20250101T000000
SIGNTIME=20260101T000000
g() { gpg --batch --quiet --no-tty --pinentry-mode loopback --passphrase '' "$@"; }
at() { t=$1; shift; g --faked-system-time "$t!" "$@"; }
fpr() { gpg --with-colons --list-keys "$1" | awk -F: '/^fpr/ {print $10; exit}'; }
subfpr() { gpg --with-colons --list-keys "$1" | awk -F: -v n="$2" '/^sub/ {i++} /^fpr/ && i==n {print $10; exit}'; }

at $KEYTIME --quick-gen-key 'Vendor Master <master@example.test>' rsa3072 sign,cert never
M=$(fpr master@example.test)
at $KEYTIME --quick-add-key "$M" rsa2048 sign never    # 1: the signing sub-key
at $KEYTIME --quick-add-key "$M" rsa2048 sign never    # 2: revoked in the revocation bundles
at $KEYTIME --quick-add-key "$M" dsa2048 sign never    # 3
at $KEYTIME --quick-add-key "$M" rsa1024 sign never    # 4
S=$(subfpr "$M" 1); R=$(subfpr "$M" 2); D=$(subfpr "$M" 3); W=$(subfpr "$M" 4)
at $KEYTIME --quick-gen-key 'Other Master <other@example.test>' rsa2048 sign,cert never
O=$(fpr other@example.test)
at $KEYTIME --quick-add-key "$O" rsa2048 sign never
OS=$(subfpr "$O" 1)
at $KEYTIME --quick-gen-key 'Stranger <stranger@example.test>' rsa2048 sign,cert never
N=$(fpr stranger@example.test)
at $KEYTIME --quick-add-key "$N" rsa2048 sign never
NS=$(subfpr "$N" 1)

python3 "$out/../cut_key.py" "$(g --export "$M" | base64 -w0)" > "$out/master.asc"
python3 "$out/../cut_key.py" "$(g --export "$O" | base64 -w0)" > "$out/other_master.asc"
g --armor --export "$M" > "$out/master_full.asc"
g --armor --export "$M" "$O" > "$out/keys.asc"

printf 'the archive bytes\n' > "$out/archive.bin"
sum=$(sha256sum "$out/archive.bin" | cut -d' ' -f1)
name=archive.bin
printf '%s *%s\n' "$sum" "$name" > "$out/checksum.txt"
printf '%s  %s\r\n' "$sum" "$name" > "$out/cs_crlf.txt"
printf ' %s  %s\n' "$sum" "$name" > "$out/cs_space.txt"
printf '%s  %s\n%s  %s\n' "$sum" "$name" "$sum" other.bin > "$out/cs_two.txt"
printf '%s  %s\n' "$(echo "$sum" | tr a-f A-F)" "$name" > "$out/cs_upper.txt"
printf '%s  %s\n' "$sum" other.bin > "$out/cs_other.txt"
printf '%s  %s\n' "$(echo "$sum" | tr 0-9 1-90)" "$name" > "$out/cs_wrongsum.txt"
for f in checksum cs_crlf cs_space cs_two cs_upper cs_other cs_wrongsum; do
  at $SIGNTIME -u "$S!" --armor --detach-sign -o "$out/$f.txt.asc" "$out/$f.txt"
done
sign() { o=$1; shift; at $SIGNTIME "$@" --detach-sign -o "$out/$o" "$out/checksum.txt"; }
sign sig_sub.sig -u "$S!"
sign sig_text.asc --textmode --armor -u "$S!"
sign sig_primary.asc --armor -u "$M!"
sign sig_stranger.asc --armor -u "$NS!"
sign sig_other_master.asc --armor -u "$OS!"
sign sig_sha1.asc --armor --digest-algo SHA1 -u "$S!"
sign sig_dsa.asc --armor --digest-algo SHA256 -u "$D!"
sign sig_rsa1024.asc --armor -u "$W!"
sign sig_revocable.asc --armor -u "$R!"
sign sig_stranger_then_sub.sig -u "$NS!" -u "$S!"
at $SIGNTIME -u "$S!" --detach-sign -o "$work/other.sig" "$out/archive.bin"
cat "$out/sig_sub.sig" "$work/other.sig" > "$out/sig_sub_then_bad.sig"
for algo in 1 2 3; do python3 "$out/../wrap_compressed.py" $algo < "$out/sig_sub.sig" > "$out/sig_sub_z$algo.sig"; done
python3 "$out/../wrap_compressed.py" bomb < "$out/sig_sub.sig" > "$out/sig_bomb.sig"

# A thin-client build as the download host serves it.
mkdir -p "$work/client/bin"
printf '#!/bin/sh\necho client\n' > "$work/client/bin/velmora_client.sh"
chmod 755 "$work/client/bin/velmora_client.sh"
printf '{"name": "Client"}\n' > "$work/client/product-info.json"
(cd "$work/client" && tar --sort=name --mtime=@1700000000 --owner=0 --group=0 --numeric-owner -cf - . | gzip -n) \
  > "$out/VelmoraClient-1.tar.gz"
printf '%s  VelmoraClient-1.tar.gz\n' "$(sha256sum "$out/VelmoraClient-1.tar.gz" | cut -d' ' -f1)" \
  > "$out/VelmoraClient-1.tar.gz.sha256"
at $SIGNTIME -u "$S!" --armor --detach-sign -o "$out/VelmoraClient-1.tar.gz.sha256.asc" "$out/VelmoraClient-1.tar.gz.sha256"

for when in before:20251231T235959 at:$SIGNTIME after:20260101T000001; do
  cp -a "$GNUPGHOME" "$work/rev"
  printf 'key 2\nrevkey\ny\n0\n\ny\nsave\n' |
    GNUPGHOME="$work/rev" gpg --batch --no-tty --command-fd 0 --pinentry-mode loopback --passphrase '' \
      --faked-system-time "${when#*:}!" --edit-key "$M" >/dev/null 2>&1
  GNUPGHOME="$work/rev" gpg --armor --export "$M" > "$out/keys_revoked_${when%%:*}.asc"
  GNUPGHOME="$work/rev" gpgconf --kill gpg-agent
  rm -rf "$work/rev"
done
echo "$S" > "$out/subkey.fpr"
echo "$W" > "$out/rsa1024.fpr"
echo "$M" > "$out/master.fpr"
