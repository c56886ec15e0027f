// The swap script, run detached by /bin/sh once everything is checked and every program of the
// installation has gone. Arguments: $1 the installing process, $2 the stage ("" when nothing is
// to be installed), $3 the installed prefix, $4 the unpacked package, $5 the attempt folder,
// $6 what to do: "swap" (move the staged copy in), "package" (install "$5/artifact.deb" with
// apt-get; "$5/previous.deb" puts the installed version back) or "restart" (only start again
// the windows that quit, the install having been refused).
//
// It appends to apply.log in the updates folder (the attempt folder goes at its end), holds a
// shared lock on the attempt folder and the stage while it runs (a sweep leaves them alone),
// waits for the installing process to end (not to restart), checks that nothing runs from the
// installation, and swaps. Then each window that quit for the update is started again from
// "$5/windows/<n>" (a description line, the window's umask, then one argument a line: setpriv
// to the window's user when that is another user than the script's, env -i with the window's
// session variables, the program), with QUAYMARTEN_READY_FD on a file of the script's own, and
// must write "ready" there within 60 s. With none to start, the new version's programs must
// run. Anything else, or TERM, INT or HUP, rolls back and starts the windows again.
// Arguments never pass through the shell's parsing: each line is one word.
#include "update/internal.h"

namespace qm::update {

const char* const swap_script = R"SCRIPT(installer=$1 stage=$2 prefix=$3 unpacked=$4 work=$5 mode=$6
exec >>"${work%/*}/apply.log" 2>&1 </dev/null
cd / || exit 1
say() { printf 'quaymarten-update: %s: %s\n' "${work##*/}" "$*"; }
s=0
new=
finish() {
  [ -z "$unpacked" ] || /bin/rm -rf "$unpacked"
  if [ -n "$stage" ] && [ ! -e "$stage/previous.app" ]; then /bin/rm -rf "$stage"; fi
  /bin/rm -rf "$work"
}
launch() {
  { IFS= read -r d; IFS= read -r u; set --
    while IFS= read -r a; do set -- "$@" "$a"; done; } <"$1"
  umask "$u" && exec /usr/bin/setsid "$@"
}
again() {
  for f in "$work"/windows/*; do
    [ -f "$f" ] || continue
    IFS= read -r d <"$f"
    launch "$f" 3>/dev/null 8<&- 9<&- >/dev/null 2>&1 &
    say "started the window of $d again"
  done
}
up() {
  IFS= read -r d <"$1"
  launch "$1" 3>"$2" 8<&- 9<&- >/dev/null 2>&1 &
  p=$!
  new="$new $p"
  end=$(($(/bin/date +%s) + 60))
  n=0
  while :; do
    if IFS= read -r w <"$2"; then
      [ "$w" = ready ] && { say "the window of $d is up"; return 0; }
      say "the window of $d reported '$w'"
      return 1
    fi
    if ! /bin/kill -0 "$p" 2>/dev/null || /bin/grep -qs '^State:.Z' "/proc/$p/status"; then
      wait "$p"
      c=$?
      IFS= read -r w <"$2" && [ "$w" = ready ] && return 0
      say "the window of $d ended with status $c before it was up"
      return 1
    fi
    n=$((n+1))
    if [ $((n % 10)) -eq 0 ] && [ "$(/bin/date +%s)" -ge "$end" ]; then
      say "the window of $d was not up after 60 s"
      return 1
    fi
    /bin/sleep 0.1
  done
}
checked() {
  k=0
  for f in "$work"/windows/*; do
    [ -f "$f" ] || continue
    k=$((k+1))
    up "$f" "$work/ready.$k" || return 1
  done
}
apt() {
  PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive /usr/bin/apt-get -y -q \
    --no-remove --allow-downgrades -o DPkg::Lock::Timeout=120 \
    -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/apt" \
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= install "$@" 8<&- 9<&-
}
rollback() {
  trap '' TERM INT HUP
  for p in $new; do /bin/kill -KILL "$p" 2>/dev/null; done
  for p in $new; do wait "$p" 2>/dev/null; done
  new=
  if [ "$mode" = package ]; then
    if [ "$s" -ge 1 ]; then
      say "installing the previous version again"
      apt --reinstall "$work/previous.deb" ||
        say "the previous version could not be installed again"
    fi
  else
    if [ "$s" -ge 2 ]; then
      /bin/mv "$prefix" "$stage/failed.app" || say "$prefix could not be moved aside"
    fi
    if [ "$s" -ge 1 ] && [ ! -e "$prefix" ]; then
      /bin/mv "$stage/previous.app" "$prefix" ||
        say "the previous installation stays in $stage/previous.app"
    fi
  fi
  s=0
  again
}
busy() {
  for e in /proc/[0-9]*/exe; do
    t=$(/bin/readlink "$e" 2>/dev/null) || continue
    case $t in
      "$prefix"/bin/*) say "${e%/exe} runs $t: nothing was changed"; return 0 ;;
    esac
  done
  return 1
}
trap finish EXIT
trap 'say "interrupted: rolling back"; rollback; exit 1' TERM INT HUP
exec 8<"$work" && /usr/bin/flock -s 8 || exit 1
if [ -n "$stage" ]; then exec 9<"$stage" && /usr/bin/flock -s 9 || exit 1; fi
say "$mode $prefix"
if [ "$mode" = restart ]; then again; exit 1; fi
i=0
while /bin/kill -0 "$installer" 2>/dev/null; do
  i=$((i+1))
  if [ "$i" -ge 120 ]; then
    say "the installing process $installer did not end: nothing was changed"
    again
    exit 1
  fi
  /bin/sleep 1
done
if busy; then again; exit 1; fi
if [ "$mode" = package ]; then
  s=1
  if ! apt "$work/artifact.deb"; then
    say "the package manager did not install the update"
    rollback
    exit 1
  fi
else
  if [ ! -d "$prefix" ] || [ -L "$prefix" ]; then
    say "$prefix is not a folder: nothing was changed"
    exit 1
  fi
  /bin/mv "$prefix" "$stage/previous.app" || { again; exit 1; }
  s=1
  /bin/mv "$stage/quaymarten" "$prefix" || { rollback; exit 1; }
fi
s=2
q=
for f in "$work"/windows/*; do [ -f "$f" ] && q=1; done
if [ -n "$q" ]; then
  checked || { rollback; exit 1; }
else
  say "no window quit for the update: the new version's programs must run"
  if ! /usr/bin/timeout -s KILL 60 "$prefix/bin/quaymarten" version >/dev/null ||
     ! /usr/bin/timeout -s KILL 60 "$prefix/bin/quaymarten-gui" --snapshot >/dev/null; then
    say "the new version's programs did not run"
    rollback
    exit 1
  fi
fi
trap '' TERM INT HUP
[ "$mode" = package ] || /bin/rm -rf "$stage/previous.app"
say "done"
)SCRIPT";

}  // namespace qm::update
