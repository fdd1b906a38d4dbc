#!/bin/sh
# A one-liner that loads a bigger deploy script from standard input and runs it.
# A terminal limits the length of one input line, so the deploy script arrives in printf-encoded pieces
# of bounded length, one per line, and is decoded and joined here before it runs.
# The same script also loads a deploy script into a non-interactive shell (no terminal).
# It does not stop on a failing command.
#
# Every code line is a whole command or ends in then, else, do, in or ;; and carries no comment, so that
# it can be joined into one line.
stty raw -echo
echo "~STATE: in bootstrap"
# bash's read on BSD systems reads its input in larger blocks and drops what follows the line feed in the
# same block unless it is given -e, with which it reads character by character as dash does; dash's read
# has no -e, hence the probe.
if (echo a | read -e -n 0 2>/dev/null); then
read_cmd="read -e -r"
else
read_cmd="read -r"
fi
content=""
while IFS= $read_cmd line; do
case "$line" in
"~END BOOTSTRAP"*) break ;;
*) content="$content$(printf '%b%s' "$line" X)"; content="${content%X}" ;;
esac
done
echo "~STATE: executing deploy script"
eval "$content"
# An alternative that writes the decoded lines to a temporary file and sources it:
# tmp_script="$(mktemp)"
# printf '%b' "$content" > "$tmp_script"
# . "$tmp_script"
