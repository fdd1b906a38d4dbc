#!/bin/sh
# Puts the remote agent on this host and starts it. The daemon assigns the variables in front of this
# script (cli_version, cli_url, cli_sha1, cli_exec_<system>_<arch>, min_free_mb, use_local_snapshot and
# the OMBRIX_* launch settings); an override file may change any of them. The script reports through
# marker lines on standard output and reads the daemon's answers (the end of a file transfer, the TLS
# text) on standard input.
#
# Inside functions every step that may fail returns failure itself: errexit does not act in a function
# that is called on the left of "||".

# shellcheck disable=SC2154  # the daemon assigns the inputs in front of this script
set -eu
umask 077

EXIT_SUCCESS=0
EXIT_NO_DISK_SPACE=82
EXIT_DOWNLOAD_ERROR=83
EXIT_LAUNCH_ERROR=84
EXIT_SELF_CHECK_ERROR=85
EXIT_MISSING_RUNTIME=86
EXIT_UNSUPPORTED_OS=87
EXIT_UNTAR_ERROR=88
EXIT_TAR_MISSING=89
EXIT_AGENT_UNAVAILABLE=90
: "$EXIT_SUCCESS" "$EXIT_LAUNCH_ERROR" "$EXIT_SELF_CHECK_ERROR" "$EXIT_MISSING_RUNTIME"

die() {
  echo "~ERROR: $2"
  echo "~EXIT-CODE: $1"
  exit "$1"
}

has_command() {
  command -v "$1" >/dev/null 2>&1
}

# The first line of a uname output with every character but a letter, a digit or "_" made "_".
sanitized_uname() {
  uname "$1" | head -n 1 | LC_ALL=C sed 's/[^A-Za-z0-9_]/_/g'
}

source_override_file() {
  if [ -s "$1" ]; then
    echo "~DEBUG: sourcing env override file at $1"
    # shellcheck disable=SC1090
    . "$1"
  else
    echo "~DEBUG: env override file is missing at $1, not sourcing"
  fi
}

check_sha1() {
  cs_source="$1"
  cs_file="$2"
  cs_sum="$3"
  echo "~DEBUG: checking sha1 of $cs_file from $cs_source, expecting $cs_sum"
  if has_command shasum; then
    if printf '%s  %s\n' "$cs_sum" "$cs_file" | shasum --binary -a 1 --status -c; then return 0; fi
  elif has_command sha1sum; then
    if printf '%s  %s\n' "$cs_sum" "$cs_file" | sha1sum -w -c >/dev/null; then return 0; fi
  else
    echo "Both 'shasum' and 'sha1sum' utilities are missing. Please install one of them"
    return 1
  fi
  echo "~WARN: ! Checksum mismatch for $cs_file, file $cs_file was downloaded from $cs_source"
  return 1
}

# The script's own download; failure lets the caller fall back to the daemon's transfer.
download_file() {
  df_url="$1"
  df_dest="$2"
  df_sum="$3"
  case "$df_url" in
    http://* | https://*) ;;
    inline://*) return 1 ;;
    *) die "$EXIT_DOWNLOAD_ERROR" "Unsupported url scheme: $df_url" ;;
  esac
  df_tmp="$df_dest.tmp.$$"
  if has_command curl; then
    curl --fail --progress-bar --show-error --location --proto-redir -all,https --output "$df_tmp" "$df_url" || return 1
  elif has_command wget; then
    wget -O "$df_tmp" "$df_url" || return 1
  else
    echo "~WARN: both 'wget' and 'curl' were not found"
    return 1
  fi
  if ! check_sha1 "$df_url" "$df_tmp" "$df_sum"; then
    die "$EXIT_DOWNLOAD_ERROR" "Checksum checking failed for $df_url, could not continue"
  fi
  mv -f "$df_tmp" "$df_dest" || return 1
}

# The daemon writes the file through a command of its own and then sends the end line.
download_file_inline() {
  dfi_url="$1"
  dfi_dest="$2"
  dfi_sum="$3"
  dfi_tmp="$dfi_dest.tmp.$$"
  # Emptied before the request, so that a fast transfer is never cut short.
  : > "$dfi_tmp"
  echo "~STATE: download file $dfi_url:::$dfi_tmp"
  while IFS= read -r dfi_line; do
    case "$dfi_line" in
      "~END DOWNLOAD FILE $dfi_url"*) break ;;
    esac
  done
  if [ ! -s "$dfi_tmp" ]; then
    die "$EXIT_DOWNLOAD_ERROR" "File was not found at $dfi_tmp"
  fi
  if [ -n "$dfi_sum" ]; then
    echo "~DEBUG: sha1 checksum is $dfi_sum. Checking it"
    if ! check_sha1 "$dfi_url" "$dfi_tmp" "$dfi_sum"; then
      die "$EXIT_DOWNLOAD_ERROR" "Checksum checking failed for $dfi_url, could not continue"
    fi
  else
    echo "~DEBUG: sha1 checksum is skipped"
  fi
  mv -f "$dfi_tmp" "$dfi_dest"
}

# Extracts into a temporary sibling that is marked complete before it takes the agent directory's name,
# so that an interrupted extraction is never taken for a cached build.
extract_archive() {
  ea_archive="$1"
  ea_dir="$2"
  if ! has_command tar; then
    die "$EXIT_TAR_MISSING" "'tar' command is required, could not continue"
  fi
  ea_tmp="$ea_dir.extracting.$$"
  rm -rf "$ea_tmp"
  mkdir -p "$ea_tmp"
  if ! tar -C "$ea_tmp" -xzf "$ea_archive"; then
    die "$EXIT_UNTAR_ERROR" "Failed to extract file $ea_archive, could not continue"
  fi
  : > "$ea_tmp/.extracted"
  rm -rf "$ea_dir"
  mv "$ea_tmp" "$ea_dir"
}

echo "~DEBUG: in deploy script"
uname_system="$(sanitized_uname -s)"
uname_arch="$(sanitized_uname -m)"

case "$uname_system" in
  Darwin)
    source_override_file "$HOME/Library/Application Support/Velmora/OmbrixDeploy/env.sh"
    source_override_file "/Library/Application Support/Velmora/OmbrixDeploy/env.sh"
    ;;
  Linux)
    if [ -n "${XDG_CONFIG_HOME:-}" ]; then
      source_override_file "$XDG_CONFIG_HOME/Velmora/OmbrixDeploy/env.sh"
    else
      source_override_file "$HOME/.config/Velmora/OmbrixDeploy/env.sh"
    fi
    source_override_file "/etc/xdg/Velmora/OmbrixDeploy/env.sh"
    ;;
esac

if [ -n "${cache_dir:-}" ]; then
  echo "~DEBUG: cache_dir was overridden: $cache_dir"
else
  case "$uname_system" in
    Darwin) cache_dir="$HOME/Library/Caches/Velmora/Ombrix-dist" ;;
    Linux) cache_dir="$HOME/.cache/Velmora/Ombrix-dist" ;;
    *) die "$EXIT_UNSUPPORTED_OS" "Unsupported system: $uname_system" ;;
  esac
fi
mkdir -p "$cache_dir"

eval "cli_exec=\${cli_exec_${uname_system}_${uname_arch}:-}"
if [ -z "$cli_exec" ]; then
  cli_exec="unsupported"
fi

if [ -n "${cli_dir_path:-}" ]; then
  echo "~DEBUG: cli directory path is already set to $cli_dir_path"
  agent_dir="$cli_dir_path"
else
  agent_dir="$cache_dir/ombrix-$cli_version"
  echo "~DEBUG: Checking for already downloaded CLI at $agent_dir"
  reusable="false"
  if [ -f "$agent_dir/$cli_exec" ]; then
    if [ "${use_local_snapshot:-}" = "true" ] || [ -f "$agent_dir/.extracted" ]; then
      reusable="true"
    fi
  fi
  if [ "$reusable" = "true" ]; then
    ls -la "$agent_dir"
    echo "~STATUS: using-local-ombrix:::$agent_dir"
    echo "~DEBUG: reusing the Ombrix build already in $agent_dir"
  else
    if [ -e "$agent_dir" ]; then
      echo "~DEBUG: cli directory $agent_dir exists but is corrupted, removing"
      rm -rf "$agent_dir"
    fi
    free_mb="$(df -P -m "$cache_dir" | tail -n 1 | awk '{print $4}')"
    if [ "$free_mb" -lt "$min_free_mb" ]; then
      die "$EXIT_NO_DISK_SPACE" "Error: Free disk space under '$cache_dir' is less than $min_free_mb MB. Only $free_mb MB is free"
    fi
    if [ "${use_local_snapshot:-}" = "true" ]; then
      echo "~DEBUG: using snapshot version of ombrix"
      mkdir "$agent_dir"
      download_file_inline "local-snapshot://${uname_system}_${uname_arch}" "$agent_dir/$cli_exec" ""
      chmod +x "$agent_dir/$cli_exec" || echo "~DEBUG failed to add exec permissions for $cli_exec"
    else
      if [ -z "${cli_url:-}" ] || [ "$cli_url" = "unsupported" ]; then
        die "$EXIT_AGENT_UNAVAILABLE" "No Ombrix build is available for $uname_system $uname_arch"
      fi
      archive="$agent_dir.tar.gz"
      echo "~STATUS: download-remote-ombrix:::$cli_url"
      if ! download_file "$cli_url" "$archive" "$cli_sha1"; then
        echo "Downloading of $cli_url failed, falling back to inline download"
        download_file_inline "$cli_url" "$archive" "$cli_sha1"
      fi
      extract_archive "$archive" "$agent_dir"
      rm -f "$archive"
    fi
  fi
fi

LC_ALL="C.UTF-8"
export LC_ALL
set -- "$agent_dir/$cli_exec" grpc-server "--address=$OMBRIX_ADDRESS" --json-output
if [ -n "${OMBRIX_PORT:-}" ]; then set -- "$@" "--port=$OMBRIX_PORT"; fi
if [ "${OMBRIX_USE_TLS:-}" = "true" ]; then set -- "$@" --use-tls; fi
if [ "${OMBRIX_SELF_DELETE_ON_EXIT:-}" = "true" ]; then set -- "$@" --self-delete-on-exit; fi
if [ "${OMBRIX_NO_SHUTDOWN_ON_DISCONNECT:-}" = "true" ]; then set -- "$@" --no-shutdown-on-disconnect; fi
echo "~DEBUG: App-level options set: $*"
echo "~END DEPLOY SCRIPT"

# Runs the agent in a session of its own, in the background.
start_detached() {
  if [ "$uname_system" = "Darwin" ]; then
    LC_ALL=C LANG=C /usr/bin/perl -e 'use POSIX qw(setsid); POSIX::setsid() or die "setsid failed: $!"; exec { $ARGV[0] } @ARGV or die "exec failed: $!";' "$@"
  else
    setsid "$@"
  fi
}

if [ "${OMBRIX_USE_TLS:-}" = "true" ]; then
  # The TLS text (the server's private key among it) goes from our input straight to the agent's, which
  # reads its three PEM blocks and leaves the end line: it never sits in a variable or an argument. A
  # background command's input is /dev/null unless it is redirected, hence the copy on descriptor 3.
  exec 3<&0
  start_detached "$@" <&3 3<&- &
  exec 3<&-
else
  start_detached "$@" < /dev/null &
fi

sleep 10
exit 0
