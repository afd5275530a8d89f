#!/bin/sh
# Run by systemd.sh inside the booted container, as a unit. Writes its
# steps to /out/log and "ok" or the failure to /out/result, then powers the
# container off.
set -u
exec >/out/log 2>&1
service=sharegauge-watch.service
folder=/var/lib/prometheus/node-exporter
link=$folder/sharegauge.prom
textfile=/run/sharegauge-watch/sharegauge.prom
packages=/root/packages

finish() {
  echo "$1" >/out/result
  systemctl poweroff
  exit 0
}
fail() {
  echo "FAIL: $*"
  for unit in "$service" prometheus-node-exporter.service; do
    systemctl status --no-pager "$unit"
    journalctl --no-pager -u "$unit" | tail -20
  done
  finish "FAIL: $*"
}
step() { echo "== $*"; }
# Waits up to 60 s for a command to succeed.
eventually() {
  i=0
  while ! "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -lt 300 ] || return 1
    sleep 0.2
  done
}
metrics=$(cat /root/metrics-url)
served() { curl -sf "$metrics" >/tmp/metrics && grep -q "^$1" /tmp/metrics; }
not_served() { curl -sf "$metrics" >/tmp/metrics && ! grep -q '^sharegauge_' /tmp/metrics; }
active() { [ "$(systemctl is-active "$service")" = active ]; }
watchers() { pgrep -c -x sharegauge-watc || true; }  # the name as the kernel cuts it
no_watcher() { [ "$(watchers)" = 0 ]; }
one_watcher() { [ "$(watchers)" = 1 ]; }
linked() { [ "$(readlink "$link")" = "$textfile" ] && [ -s "$textfile" ]; }
install_exporter() {
  dpkg -i /root/prometheus-node-exporter.deb >/dev/null || fail "node-exporter does not install"
  eventually served node_exporter_build_info || fail "node_exporter does not serve"
}

systemctl is-system-running --wait >/dev/null

step "two FUSE volumes: one other users may enter (allow_other), one they may not"
mkdir -p /mnt/shared /mnt/private
mkfifo /run/shared.in /run/shared.out
sharegauge_test_volume /mnt/shared --allow-other --hang-limit 120 </run/shared.in >/run/shared.out &
exec 3>/run/shared.in 4</run/shared.out
read -r reply <&4
[ "$reply" = mounted ] || fail "the shared test volume did not mount: $reply"
volume() {
  echo "$*" >&3
  read -r reply <&4
  [ "$reply" = ok ] || fail "test volume: $* gave $reply"
}
volume free share 10737418240
sleep infinity | sharegauge_test_volume /mnt/private >/dev/null &
eventually grep -q ' /mnt/private ' /proc/mounts || fail "the private test volume did not mount"

step "sharegauge-watch installed before node-exporter: enabled and started by its package"
dpkg -i $packages/libsharegauge1_*.deb $packages/sharegauge-watch_*.deb || fail "dpkg -i failed"
[ "$(systemctl is-enabled $service)" = enabled ] || fail "the package did not enable the service"
eventually active || fail "the package did not start the service"
sed -i 's|^SHAREGAUGE_WATCH_PATHS=.*|SHAREGAUGE_WATCH_PATHS="/mnt/shared/share /mnt/private/share /mnt/private"|' \
  /etc/default/sharegauge-watch
systemctl restart $service || fail "the service does not restart"
[ ! -e $folder ] || fail "the service made node-exporter's folder"

step "node-exporter installed: the trigger restarts the service, whose link node_exporter serves"
install_exporter
folder_mode=$(stat -c '%U:%G %a' $folder)
eventually linked || fail "no link to the textfile in $folder"
eventually served 'sharegauge_up{path="/mnt/shared/share"} 1' || fail "node_exporter does not serve the share as up"
# The private mount denies the service's user a folder, and its root, whose
# statfs answers that user with zeros.
for path in /mnt/private/share /mnt/private; do
  served "sharegauge_state{path=\"$path\",state=\"denied\"} 1" ||
    fail "a FUSE mount without allow_other is not denied at $path: $(grep private /tmp/metrics)"
done
served 'node_textfile_scrape_error 0' || fail "node_exporter had an error reading the textfile"
# The unit sees /mnt read-only (ProtectSystem=strict); the share itself is writable.
! served 'sharegauge_readonly{path="/mnt/shared/share"}' ||
  fail "a writable share reads as read-only under the unit: $(grep readonly /tmp/metrics)"

step "stopped while the share hangs"
volume hang share
eventually served 'sharegauge_state{path="/mnt/shared/share",state="hung"} 1' || fail "the hung share is not hung"
# One line in the journal for the change, none for each refresh.
hung_once() {
  [ "$(journalctl --no-pager -o cat -u $service | grep -c '^sharegauge-watch: /mnt/shared/share: ok -> hung$')" = 1 ]
}
eventually hung_once || fail "the journal does not say once that the share hangs: $(journalctl --no-pager -o cat -u $service | tail -5)"
journalctl --no-pager -o cat -p warning -u $service | grep -q 'ok -> hung$' ||
  fail "the hang is not in the journal at warning priority"
before=$(date +%s%N)
systemctl stop $service
after=$(date +%s%N)
echo "systemctl stop took $(((after - before) / 1000000)) ms; the unit is now" \
  "$(systemctl show -p ActiveState -p SubState -p Result $service | tr '\n' ' ')"
journalctl --no-pager -o cat -u $service | tail -8
! active || fail "the service is still active"
# The hung query is the helper process's: the watcher ends at once, and the
# stop with it, leaving the helper to end once the share answers.
[ $(((after - before) / 1000000)) -lt 5000 ] || fail "the stop waited for the hung share"
[ "$(systemctl show -p Result --value $service)" = success ] ||
  fail "the stop did not succeed: $(systemctl show -p Result $service)"
[ ! -e $link ] || fail "the stopped service left its link"
eventually not_served || fail "node_exporter still serves sharegauge series"
no_watcher || fail "a watcher is left after the stop: $(ps -eo pid,ppid,stat,wchan:24,comm | grep -i sharegauge)"
helpers() { pgrep -c -x sharegauge-quer || true; }
[ "$(helpers)" = 1 ] || fail "no helper holds the hung share: $(ps -eo pid,ppid,stat,wchan:24,comm | grep -i sharegauge)"
systemctl start $service || fail "the service does not start again beside the stuck helper"
eventually linked || fail "the started service made no link"
volume release
one_helper() { [ "$(helpers)" = 1 ]; }
eventually one_helper ||
  fail "the stuck helper did not end once the share answered: $(ps -eo pid,ppid,stat,wchan:24,comm | grep -i sharegauge)"
one_watcher || fail "not one watcher runs: $(ps -eo pid,ppid,stat,wchan:24,comm | grep -i sharegauge)"
eventually served 'sharegauge_up{path="/mnt/shared/share"} 1' || fail "the share is not up again"

step "a watcher whose refresh loop stalls is restarted by the watchdog (3 s here)"
mkdir -p /etc/systemd/system/$service.d
printf '[Service]\nWatchdogSec=3\n' >/etc/systemd/system/$service.d/watchdog.conf
systemctl daemon-reload
systemctl restart $service || fail "the service does not restart"
pinged=$(systemctl show -p WatchdogTimestampMonotonic --value $service)
pinged_again() { [ "$(systemctl show -p WatchdogTimestampMonotonic --value $service)" != "$pinged" ]; }
eventually pinged_again || fail "the watcher does not tell the watchdog that it runs"
stalled=$(systemctl show -p MainPID --value $service)
kill -STOP "$stalled"
restarted() { active && [ "$(systemctl show -p MainPID --value $service)" != "$stalled" ]; }
eventually restarted || fail "the stalled watcher was not restarted"
journalctl --no-pager -o cat -u $service | grep -m1 'Watchdog timeout' || fail "systemd did not say why it restarted"
rm -r /etc/systemd/system/$service.d
systemctl daemon-reload
systemctl restart $service || fail "the service does not restart"
eventually linked || fail "no link after the watchdog's restart"

step "reloaded: systemctl reload takes /etc/default afresh, a SIGHUP keeps it running, a bad option is refused"
main_pid=$(systemctl show -p MainPID --value $service)
same_watcher() { active && [ "$(systemctl show -p MainPID --value $service)" = "$main_pid" ]; }
reloads() { journalctl --no-pager -o cat -u $service | grep -c '^sharegauge-watch: reloaded: ' || true; }
volume free other 1073741824
sed -i 's|^SHAREGAUGE_WATCH_PATHS=.*|SHAREGAUGE_WATCH_PATHS="/mnt/shared/share /mnt/shared/other"|' \
  /etc/default/sharegauge-watch
systemctl reload $service || fail "systemctl reload failed"
same_watcher || fail "the reload did not keep the watcher"
eventually served 'sharegauge_up{path="/mnt/shared/other"} 1' || fail "the reload did not take the new path"
before=$(reloads)
systemctl kill -s HUP $service
more_reloads() { [ "$(reloads)" -gt "$before" ]; }
eventually more_reloads || fail "a SIGHUP did not reload"
same_watcher || fail "a SIGHUP ended the watcher: $(systemctl show -p ActiveState -p Result $service | tr '\n' ' ')"
served 'sharegauge_up{path="/mnt/shared/other"} 1' || fail "not served after a SIGHUP"
sed -i 's|^SHAREGAUGE_WATCH_OPTIONS=.*|SHAREGAUGE_WATCH_OPTIONS="--interval 0"|' /etc/default/sharegauge-watch
systemctl reload $service 2>/dev/null && fail "a reload with a bad option succeeded"
same_watcher || fail "a refused reload ended the watcher"
served 'sharegauge_up{path="/mnt/shared/other"} 1' || fail "not served after a refused reload"
sed -i 's|^SHAREGAUGE_WATCH_OPTIONS=.*|SHAREGAUGE_WATCH_OPTIONS=""|' /etc/default/sharegauge-watch
sed -i 's|^SHAREGAUGE_WATCH_PATHS=.*|SHAREGAUGE_WATCH_PATHS="/mnt/shared/share /mnt/private/share"|' \
  /etc/default/sharegauge-watch
systemctl reload $service || fail "systemctl reload failed"
gone_other() { ! served 'sharegauge_up{path="/mnt/shared/other"}'; }
eventually gone_other || fail "the reload back did not drop the other path"

for removal in remove purge; do
  step "node-exporter: $removal while the service runs, then installed again"
  dpkg --$removal prometheus-node-exporter >/dev/null 2>/tmp/dpkg.err || fail "dpkg --$removal node-exporter"
  [ ! -e $folder ] || fail "node-exporter's $removal left its folder: $(ls -la $folder)"
  eventually active || fail "the service is not active after node-exporter's $removal"
  install_exporter
  [ "$(stat -c '%U:%G %a' $folder)" = "$folder_mode" ] || fail "node-exporter's folder is $(stat -c '%U:%G %a' $folder)"
  eventually linked || fail "no link after node-exporter came back"
  eventually served 'sharegauge_up{path="/mnt/shared/share"} 1' || fail "not served after node-exporter came back"
done

step "sharegauge-watch upgraded (installed again): restarted, served"
dpkg -i $packages/sharegauge-watch_*.deb >/dev/null || fail "reinstall failed"
eventually active || fail "not active after an upgrade"
eventually served 'sharegauge_up{path="/mnt/shared/share"} 1' || fail "not served after an upgrade"

step "sharegauge-watch removed, then purged with the library"
dpkg --remove sharegauge-watch >/dev/null || fail "dpkg --remove failed"
eventually no_watcher || fail "a removed package left its service running"
[ ! -e $link ] || fail "remove left the link"
eventually not_served || fail "node_exporter still serves sharegauge series after remove"
dpkg --purge sharegauge-watch libsharegauge1 >/dev/null || fail "dpkg --purge failed"
left=$(find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
  /run/sharegauge-watch /etc/default/sharegauge-watch $link -name 'sharegauge*' 2>/dev/null)
[ -z "$left" ] || fail "purge left $left"
! getent group sharegauge >/dev/null || fail "purge left a group sharegauge"
[ "$(systemctl show -p LoadState --value $service)" = not-found ] || fail "systemd still knows the unit"
[ "$(stat -c '%U:%G %a' $folder)" = "$folder_mode" ] || fail "node-exporter's folder is $(stat -c '%U:%G %a' $folder)"
[ -z "$(ls -A $folder)" ] || fail "node-exporter's folder holds $(ls -A $folder)"
no_watcher || fail "a watcher runs after purge"
dpkg -l | grep -q sharegauge && fail "dpkg still lists $(dpkg -l | grep sharegauge)"

step "sharegauge-watch installed after node-exporter: linked at its start; both purged, node-exporter first"
dpkg -i $packages/libsharegauge1_*.deb $packages/sharegauge-watch_*.deb >/dev/null || fail "dpkg -i failed"
eventually linked || fail "no link when node-exporter was there first"
eventually served 'sharegauge_up{path=' || fail "not served when node-exporter was there first"
dpkg --purge prometheus-node-exporter >/dev/null 2>/tmp/dpkg.err || fail "dpkg --purge node-exporter"
[ ! -e $folder ] || fail "node-exporter's purge left its folder: $(ls -la $folder)"
eventually active || fail "the service is not active after node-exporter's purge"
dpkg --purge sharegauge-watch libsharegauge1 >/dev/null || fail "dpkg --purge failed"
no_watcher || fail "a watcher runs after purge"
[ ! -e /var/lib/prometheus ] || fail "left $(find /var/lib/prometheus)"

finish ok
