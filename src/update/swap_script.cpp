// The swap script, run detached once everything is checked. The helper's run-script step
// starts it: in the attempt folder (its working folder, held open on descriptor 8 with a shared
// lock, so that a sweep leaves it alone), with the stage open on 9 (locked the same way) and the
// installation's folder open on 7, its output appended to apply.log in the updates folder
// (opened without following a link), and already recorded as a holder of the installation in
// the stage's public record.
//
// Arguments: $1 the installing process, $2 the stage, $3 the installed prefix, $4 the attempt
// folder, $5 what to do: "swap" (exchange the installation with the stage's copy in one step)
// or "package" (install ./artifact.deb with apt-get; ./previous.deb puts the installed version
// back), $6 "1" when the caller is the installation's window, then the limits in seconds: the
// wait for the installing process (and for the package manager's lock), for the caller's window
// to say it is up, for a program to run, and for that window to stay up.
//
// It waits for the installing process to end, installs, and checks the new version at its
// installed place: `quaymarten version`, `quaymarten-gui --snapshot` and, when the caller was
// the window, that window started again (it must say "ready" and stay up; it is started again
// whatever the outcome). Then it accepts: the new top folder gets the installation's owner,
// group and mode, and the record says "done". Anything else, or TERM, INT or HUP, rolls back;
// a roll-back that fails leaves the record without a final word and keeps the stage and the
// attempt, so that a sweep tries again. Through the package manager the installation counts as
// changed only once dpkg has begun (apt-get's hook before it runs dpkg says so): apt-get that
// refused, or found dpkg's lock taken for the whole wait, changed nothing. A roll-back that
// apt-get refuses (it refuses to work at all after dpkg was interrupted) has dpkg itself install
// the kept previous package, which also mends dpkg's record, as a sweep does. It starts no program for another user and asks none
// anything: their windows see the installation change and restart themselves. Everything it
// reads of the attempt it reads from its working folder.
#include "update/internal.h"

namespace qm::update {

const char* const swap_script = R"SCRIPT(installer=$1 stage=$2 prefix=$3 work=$4 mode=$5 own=$6
wait_s=$7 up_s=$8 check_s=$9
shift 9
stay_s=$1
say() { printf 'quaymarten-update: %s: %s\n' "${work##*/}" "$*"; }
step() { ./helper update-step "$@"; }
word=
changed=
own_pid=
apt_pid=
keep=
set_word() { word=$1; step state "$1" || say "the record in $stage could not be written"; }
gone() { ! /bin/kill -0 "$1" 2>/dev/null || /bin/grep -qs '^State:.Z' "/proc/$1/status"; }
finish() {
  [ -n "$changed" ] || case $word in done|rolled-back|unchanged) ;; *) set_word unchanged ;; esac
  # The caller's own window quit for the update: it comes back, of the version installed now.
  if [ "$own" = 1 ] && [ "$word" != done ]; then
    /usr/bin/setsid "$prefix/bin/quaymarten-gui" </dev/null >/dev/null 2>&1 7<&- 8<&- 9<&- &
    say "the window was started again"
  fi
  /bin/rm -rf ./mount
  if [ -n "$keep" ]; then
    say "the update was not put right: $stage and $work stay for the next sweep"
    return
  fi
  /bin/rm -rf "$stage"
  # The packages stay while dpkg has not finished with the package: a sweep mends it with them.
  if [ "$mode" = package ] && ! step package-complete; then
    say "the packages stay in $work until dpkg's record of quaymarten is complete"
    return
  fi
  cd .. && /bin/rm -rf "./${work##*/}"
}
apt() {
  PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C \
    QM_DPKG_BEGAN="$work/dpkg-began" /usr/bin/apt-get -y -q \
    --no-remove --allow-downgrades -o DPkg::Lock::Timeout="$wait_s" \
    -o 'DPkg::Pre-Invoke::=: >"$QM_DPKG_BEGAN"' \
    -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=./apt \
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= install "$@" 7<&- 8<&- 9<&-
}
dpkg_install() {
  PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C \
    /usr/bin/dpkg -i "$@" 7<&- 8<&- 9<&-
}
# Once dpkg has begun on the package, the installation may have changed.
note_begun() {
  if [ -z "$changed" ] && [ -e ./dpkg-began ]; then changed=1; set_word installing; fi
}
# apt-get in the background, so that TERM is heard while it waits; its output after it ends.
install_package() {
  apt ./artifact.deb >./apt.out 2>&1 &
  apt_pid=$!
  while ! gone "$apt_pid"; do note_begun; /bin/sleep 0.1; done
  apt_ended
}
apt_ended() {
  wait "$apt_pid"
  c=$?
  apt_pid=
  /bin/cat ./apt.out
  note_begun
  return $c
}
rollback() {
  trap '' TERM INT HUP
  for p in $own_pid; do /bin/kill -KILL "$p" 2>/dev/null; done
  for p in $own_pid; do wait "$p" 2>/dev/null; done
  own_pid=
  # dpkg is never stopped half-way: it ends first.
  [ -z "$apt_pid" ] || apt_ended
  if [ -z "$changed" ]; then set_word unchanged; return; fi
  if [ "$mode" = package ]; then
    say "installing the previous version again"
    if ! apt --reinstall ./previous.deb; then
      say "apt-get did not install it: dpkg installs it"
      if ! dpkg_install ./previous.deb || ! step package-complete; then
        say "the previous version could not be installed again: run \`sudo quaymarten update install\`, which installs it from $work"
        keep=1
        return
      fi
    fi
  elif step exchange; then
    say "the previous installation is back"
  else
    say "the previous installation could not be put back: it stays in $stage"
    keep=1
    return
  fi
  changed=
  set_word rolled-back
}
up() {
  : >ready || return 1
  QUAYMARTEN_READY_FD=3 /usr/bin/setsid "$prefix/bin/quaymarten-gui" 3>ready \
    </dev/null >/dev/null 2>&1 7<&- 8<&- 9<&- &
  own_pid=$!
  n=0
  while :; do
    w=
    IFS= read -r w <ready
    [ -n "$w" ] && break
    if gone "$own_pid"; then
      wait "$own_pid"
      c=$?
      IFS= read -r w <ready
      [ -n "$w" ] && break
      say "the window ended with status $c before it was up"
      return 1
    fi
    n=$((n+1))
    if [ "$n" -ge $((up_s*10)) ]; then say "the window was not up after $up_s s"; return 1; fi
    /bin/sleep 0.1
  done
  case $w in
    ready) ;;
    no-display|already-running) say "the window reported '$w'"; return 1 ;;
    *) say "the window reported something unknown"; return 1 ;;
  esac
  n=0
  while [ "$n" -lt $((stay_s*10)) ]; do
    if gone "$own_pid"; then say "the window ended within $stay_s s after it was up"; return 1; fi
    n=$((n+1))
    /bin/sleep 0.1
  done
  say "the window is up"
}
trap finish EXIT
trap 'say "interrupted: rolling back"; rollback; exit 1' TERM INT HUP
say "$mode $prefix"
i=0
while ! gone "$installer"; do
  i=$((i+1))
  if [ "$i" -ge $((wait_s*10)) ]; then
    say "the installing process $installer did not end: nothing was changed"
    exit 1
  fi
  /bin/sleep 0.1
done
if [ "$mode" = package ]; then
  if ! install_package; then
    if [ -z "$changed" ]; then
      if /bin/grep -qs '^E: \(Could not get lock\|Unable to acquire the dpkg .*lock\)' ./apt.out; then
        say "the package manager's lock stayed taken by another program for $wait_s s: nothing was changed; install the update again once it is free"
      else
        say "the package manager refused the update before dpkg began: nothing was changed"
      fi
      exit 1
    fi
    say "the package manager did not install the update"
    rollback
    exit 1
  fi
else
  set_word installing
  if ! step exchange; then say "$prefix could not be exchanged: nothing was changed"; exit 1; fi
  changed=1
fi
set_word checking
if ! /usr/bin/timeout -s KILL "$check_s" "$prefix/bin/quaymarten" version >/dev/null 7<&- 8<&- 9<&- ||
   ! /usr/bin/timeout -s KILL "$check_s" "$prefix/bin/quaymarten-gui" --snapshot >/dev/null 7<&- 8<&- 9<&-
then
  say "the new version's programs did not run at $prefix"
  rollback
  exit 1
fi
say "the new version's programs run at $prefix"
if [ "$own" = 1 ] && ! up; then rollback; exit 1; fi
if ! step accept; then
  say "the installation's owner, group and mode could not be given to the new version"
  rollback
  exit 1
fi
trap '' TERM INT HUP
changed=
set_word done
say done
exit 0
)SCRIPT";

}  // namespace qm::update
