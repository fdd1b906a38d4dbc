#!/bin/sh
# The deployer's deploy script: its variables are assigned in front of it by the daemon, and it reports
# through the marker lines. This folder's deployer replaces the body below with its own steps; the shared
# parts (fatal errors and file requests answered by the daemon) stay as they are.

EXIT_CODE_DOWNLOAD_FAILED=83
EXIT_CODE_NO_BUILD=90

die() {
  echo "~ERROR: $2"
  eval "die_code=\$$1"
  echo "~EXIT-CODE: $die_code"
  exit "$die_code"
}

download_file_inline() {
  dfi_tmp="$2.tmp.$$"
  : > "$dfi_tmp"
  echo "~STATE: download file $1:::$dfi_tmp"
  while IFS= read -r dfi_line; do
    case "$dfi_line" in
      "~END DOWNLOAD FILE $1"*) break ;;
    esac
  done
  if [ ! -s "$dfi_tmp" ]; then
    die EXIT_CODE_DOWNLOAD_FAILED "File was not found at $dfi_tmp"
  fi
  mv -f "$dfi_tmp" "$2"
}

die EXIT_CODE_NO_BUILD "No deploy steps in this script"
