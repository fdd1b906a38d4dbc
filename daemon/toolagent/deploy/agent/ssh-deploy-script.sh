#!/bin/sh
# The tool agent's deploy script for Linux and macOS hosts. The daemon puts its variables in front of it
# (forceful_deploy, offline_mode, min_free_mb, cli_*_<key>, lumenrt_*_<key>, ...). It finds or fills its
# cache, verifies and unpacks the agent and a runtime, runs the agent's self-check and starts the agent,
# whose "~RESULT: " line tells the daemon where it listens. Whatever it cannot download itself it asks
# the daemon for with "~STATE: download file <url>:::<path>" and waits for "~END DOWNLOAD FILE <url>".
set -eu
echo "~DEBUG: in deploy script"

EXIT_NO_DISK_SPACE=82
EXIT_DOWNLOAD_ERROR=83
EXIT_LAUNCH_ERROR=84
EXIT_SELF_CHECK_ERROR=85
EXIT_JAVA_MISSING_ERROR=86
EXIT_UNSUPPORTED_OS=87
EXIT_UNTAR_ERROR=88
EXIT_TAR_MISSING=89
EXIT_AGENT_UNAVAILABLE=90
EXTRACTION_FORMAT=1

die() {
  echo "~ERROR: $2"
  echo "~EXIT-CODE: $1"
  exit "$1"
}

# One line of the output of a command, every character but letters, digits and "_" made "_".
system_word() {
  "$@" | head -n 1 | sed 's/[^A-Za-z0-9_]/_/g'
}

system_name="$(system_word uname -s)"
machine_name="$(system_word uname -m)"
key="${system_name}_${machine_name}"
# The key holds letters, digits and "_" only, so it can name a variable.
eval "cli_url=\${cli_url_${key}:-unsupported}"
eval "cli_sha256=\${cli_sha256_${key}:-unsupported}"
eval "cli_version=\${cli_version_${key}:-unsupported}"

source_override() {
  if [ -s "$1" ]; then
    echo "~DEBUG: sourcing env override file at $1"
    . "$1"
  else
    echo "~DEBUG: env override file is missing at $1, not sourcing"
  fi
}

case "$system_name" in
  Linux)
    if [ -n "${XDG_CONFIG_HOME:-}" ]; then
      source_override "$XDG_CONFIG_HOME/Velmora/SatchelSshDeploy/env.sh"
    else
      source_override "$HOME/.config/Velmora/SatchelSshDeploy/env.sh"
    fi
    source_override "/etc/xdg/Velmora/SatchelSshDeploy/env.sh"
    ;;
  Darwin)
    source_override "$HOME/Library/Application Support/Velmora/SatchelSshDeploy/env.sh"
    source_override "/Library/Application Support/Velmora/SatchelSshDeploy/env.sh"
    ;;
esac

if [ -n "${cache_dir:-}" ]; then
  echo "~DEBUG: cache_dir was overridden: $cache_dir"
else
  case "$system_name" in
    Linux) cache_dir="$HOME/.cache/Velmora/Satchel-CLI-dist" ;;
    Darwin) cache_dir="$HOME/Library/Caches/Velmora/Satchel-CLI-dist" ;;
    *) die "$EXIT_UNSUPPORTED_OS" "Unsupported system: $system_name" ;;
  esac
fi
mkdir -p "$cache_dir"

check_disk_space() {
  free_mb="$(df -m "$1" | tail -n 1 | awk '{print $4}')"
  if [ "$free_mb" -lt "$min_free_mb" ]; then
    die "$EXIT_NO_DISK_SPACE" "Error: Free disk space under '$1' is less than $min_free_mb MB. Only $free_mb MB is free"
  fi
}

# Arguments: source URL, file, expected digest.
verify_sha256() {
  echo "~DEBUG: verifying sha256 of '$1' to be '$3'"
  if command -v shasum >/dev/null 2>&1; then
    if printf "%s  %s\n" "$3" "$2" | shasum --binary -a 256 --status -c; then return 0; fi
  elif command -v sha256sum >/dev/null 2>&1; then
    if printf "%s  %s\n" "$3" "$2" | sha256sum -w -c; then return 0; fi
  else
    echo "Both 'shasum' and 'sha256sum' utilities are missing. Please install one of them"
    return 1
  fi
  echo "~WARN: ! Checksum mismatch for $2, file $2 was downloaded from $1"
  return 1
}

# Arguments: URL, destination, digest. The daemon uploads the file to the temporary path, then answers.
download_file_inline() {
  dfi_tmp="$2.tmp.$$"
  : > "$dfi_tmp"
  echo "~STATE: download file $1:::$dfi_tmp"
  while IFS= ${read_cmd:-read -r} dfi_line; do
    case "$dfi_line" in
      "~END DOWNLOAD FILE $1"*) break ;;
    esac
  done
  if [ ! -s "$dfi_tmp" ]; then
    die "$EXIT_DOWNLOAD_ERROR" "File was not found at $dfi_tmp"
  fi
  verify_sha256 "$1" "$dfi_tmp" "$3" || die "$EXIT_DOWNLOAD_ERROR" "Checksum checking failed for $1, could not continue"
  mv -f "$dfi_tmp" "$2"
}

# Arguments: URL, destination, digest. Fails when the file could not be fetched; a wrong digest ends the script.
download_direct() {
  case "$1" in
    http://* | https://*) ;;
    inline://*) return 1 ;;
    *) die "$EXIT_DOWNLOAD_ERROR" "Unsupported url scheme: $1" ;;
  esac
  dd_tmp="$2.tmp.$$"
  if command -v curl >/dev/null 2>&1; then
    curl --fail --progress-bar --show-error --location --output "$dd_tmp" "$1" || return 1
  elif command -v wget >/dev/null 2>&1; then
    wget -O "$dd_tmp" "$1" || return 1
  else
    echo "~WARN: both 'wget' and 'curl' were not found"
    return 1
  fi
  verify_sha256 "$1" "$dd_tmp" "$3" || die "$EXIT_DOWNLOAD_ERROR" "Checksum checking failed for $1, could not continue"
  mv -f "$dd_tmp" "$2"
}

download_with_fallback() {
  if download_direct "$1" "$2" "$3"; then return 0; fi
  echo "Downloading of $1 failed, falling back to inline download"
  download_file_inline "$1" "$2" "$3"
}

# Arguments: archive, directory.
extract_agent() {
  if ! command -v tar >/dev/null 2>&1; then
    die "$EXIT_TAR_MISSING" "'tar' command is required, could not continue"
  fi
  mkdir -p "$2"
  tar -C "$2" --strip-components 1 -xzf "$1" || die "$EXIT_UNTAR_ERROR" "Failed to extract file $1, could not continue"
  : > "$2/.extracted"
  rm -f "$1"
}

if [ -n "${cli_dir_path:-}" ]; then
  echo "~DEBUG: cli directory path is already set to $cli_dir_path"
  cli_dir="$cli_dir_path"
else
  cli_dir="$cache_dir/satchelcli-$cli_version"
  echo "~DEBUG: Checking for already downloaded CLI at $cli_dir"
  if [ -d "$cli_dir" ] && [ -f "$cli_dir/.extracted" ]; then
    ls -la "$cli_dir"
    echo "~DEBUG: Using already downloaded Satchel Agent: $cli_dir"
  else
    if [ -e "$cli_dir" ]; then
      echo "~DEBUG: cli directory $cli_dir exists but is corrupted, removing"
      rm -rf "$cli_dir"
    fi
    check_disk_space "$cache_dir"
    if [ "$cli_url" = "unsupported" ]; then
      die "$EXIT_AGENT_UNAVAILABLE" "Satchel Agent build is unavailable"
    fi
    download_with_fallback "$cli_url" "$cli_dir.tar.gz" "$cli_sha256"
    extract_agent "$cli_dir.tar.gz" "$cli_dir"
  fi
fi
cli_command="$cli_dir/bin/satchelcli"

echo "~DEBUG: searching for JVM"
if [ -n "${java_path:-}" ]; then
  echo "~DEBUG: java path is already set to $java_path"
else
  java_path=""
  for jvm_root in "$cli_dir/jre/Contents/Home" "$cli_dir/jre" /usr/lib/jvm/*; do
    echo "~DEBUG: searching for JVM in $jvm_root"
    if [ ! -d "$jvm_root" ]; then continue; fi
    for jvm_dir in $(find "$jvm_root" -follow -type d 2>/dev/null); do
      if [ -x "$jvm_dir/bin/java" ]; then
        echo "~DEBUG: trying $jvm_dir/bin/java"
        if SATCHEL_JAVA_HOME="$jvm_dir" "$cli_command" --structured-logging self-check; then
          java_path="$jvm_dir"
          break 2
        fi
      fi
    done
  done
fi

if [ -n "$java_path" ]; then
  echo "~DEBUG: Using JVM from the system: $java_path"
  java_home="$java_path"
else
  eval "lumenrt_url=\${lumenrt_url_${key}:-unsupported}"
  eval "lumenrt_sha256=\${lumenrt_sha256_${key}:-unsupported}"
  eval "lumenrt_name=\${lumenrt_name_${key}:-unsupported}"
  if [ "$lumenrt_url" = "unsupported" ] || [ "$lumenrt_sha256" = "unsupported" ] || [ "$lumenrt_name" = "unsupported" ]; then
    die "$EXIT_UNSUPPORTED_OS" "Combination of $system_name and $machine_name is not supported"
  fi
  jre_dir="$cache_dir/$lumenrt_name-$EXTRACTION_FORMAT"
  if [ "$system_name" = "Darwin" ]; then
    java_home="$jre_dir/Contents/Home"
  else
    java_home="$jre_dir"
  fi
  if [ -f "$jre_dir/.extracted" ] && [ -x "$java_home/bin/java" ]; then
    echo "~DEBUG: Using already downloaded JVM at $jre_dir"
  else
    echo "~DEBUG: Downloading JVM from $lumenrt_url"
    check_disk_space "$cache_dir"
    case "$lumenrt_url" in
      file://*) jre_archive="${lumenrt_url#file://}" ;;
      *)
        jre_archive="$cache_dir/$lumenrt_name-$EXTRACTION_FORMAT.download.tmp.$$"
        download_with_fallback "$lumenrt_url" "$jre_archive" "$lumenrt_sha256"
        ;;
    esac
    rm -rf "$jre_dir"
    mkdir -p "$jre_dir"
    tar -x -C "$jre_dir" --strip-components 1 -z -f "$jre_archive"
    rm -f "$jre_archive"
    if [ -x "$java_home/bin/java" ]; then
      echo "~DEBUG: found java executable at $java_home/bin/java"
    else
      ls -lR "$jre_dir"
      die "$EXIT_JAVA_MISSING_ERROR" "Unable to find java executable under $jre_dir, see available files listing in debug output"
    fi
    : > "$jre_dir/.extracted"
  fi
  if ! SATCHEL_JAVA_HOME="$java_home" "$cli_command" self-check; then
    die "$EXIT_SELF_CHECK_ERROR" "Self check failed"
  fi
fi

export LC_ALL="C.UTF-8"
set -- "$cli_command"
if [ -n "${satchel_log_level_option:-}" ]; then set -- "$@" "--$satchel_log_level_option"; fi
if [ "$forceful_deploy" = "true" ]; then set -- "$@" "--run-as-main-instance"; fi
if [ "$offline_mode" = "true" ]; then set -- "$@" "--offline-mode"; fi
set -- "$@" "--structured-logging" "agent"
echo "~DEBUG: App-level options set:  $*"
echo "~END DEPLOY SCRIPT"

export SATCHEL_JAVA_HOME="$java_home"
export SATCHEL_CLI_PATH="$cli_command"
eval "SATCHEL_CLI_HASH=\${cli_sha256_${key}:-}"
export SATCHEL_CLI_HASH
if [ -n "${satchel_log_level_option:-}" ]; then export SATCHEL_AGENT_LOG_LEVEL="$satchel_log_level_option"; fi
export SATCHEL_DEBUG_PORT="${cli_debug_port:-}"
export SATCHEL_DEBUG_SUSPEND="${cli_debug_suspend:-}"
export SATCHEL_AGENT_DEBUG_PORT="${agent_debug_port:-}"
export SATCHEL_AGENT_DEBUG_SUSPEND="${agent_debug_suspend:-}"
export SATCHEL_ASYNC_PROFILER_PATH="${async_profiler_path:-}"
export SATCHEL_ASYNC_PROFILER_SNAPSHOTS_DIR="${async_profiler_snapshots_dir:-}"

if [ "$system_name" = "Darwin" ]; then
  LC_ALL=C LANG=C /usr/bin/perl -e 'use POSIX qw(setsid); setsid() != -1 or die "setsid failed: $!\n"; exec { $ARGV[0] } @ARGV or die "exec failed: $!\n";' "$@" || exit $?
else
  setsid "$@" || exit $?
fi

sleep 10
exit 0
