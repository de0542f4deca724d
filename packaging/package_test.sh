#!/usr/bin/env bash
# Builds the package into a temporary folder and checks it without touching the machine: its
# control fields, its file list with owners and modes, its maintainer scripts, the programs and
# files as they land in a temporary root, the agent's manual page against its help, and lintian.
#   package_test.sh BUILD_DIR "EXPECTED;FILES" VERSION
set -euo pipefail
build=$1
IFS=';' read -r -a expected <<<"$2"
version=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  exit 1
fi
debs=("$tmp"/out/*.deb)
[[ ${#debs[@]} -eq 1 ]] || { echo "expected one package, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Control fields: field, then an extended regular expression its value must match.
arch=$(dpkg --print-architecture)
while IFS='|' read -r field pattern; do
  value=$(dpkg-deb -f "$deb" "$field")
  [[ $value =~ $pattern ]] || fail "control field $field is '$value', expected /$pattern/"
done <<EOF_FIELDS
Package|^ovra$
Version|^${version//./\\.}$
Architecture|^${arch}$
Maintainer|^Ovra <.+@.+>$
Section|^misc$
Depends|(^|, )pkexec(,|$)
Depends|(^|, )systemd(,|$)
Depends|libcups2
Depends|libstdc\+\+6
Recommends|xdg-utils
Description|^agente de impressão da estação Ovra
Description|pelo CUPS ou por TCP;
EOF_FIELDS

# Regular files: exactly the expected ones, root-owned, programs and scripts 0755, the rest 0644.
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 ~ /^-/ {print $6}' <<<"$listing" | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[[ $files == "$want" ]] || fail "files differ:"$'\n'"$(diff <(echo "$want") <(echo "$files") || true)"
while read -r mode owner _ _ _ path; do
  [[ $owner == root/root ]] || fail "$path is owned by $owner"
  case $mode in d*) continue ;; esac
  if [[ $path == ./usr/bin/* ]]; then want_mode=-rwxr-xr-x; else want_mode=-rw-r--r--; fi
  [[ $mode == "$want_mode" ]] || fail "$path has mode $mode, expected $want_mode"
done <<<"$listing"

# Maintainer scripts: present, executable, valid shell.
dpkg-deb -e "$deb" "$tmp/control"
for script in postinst prerm postrm; do
  [[ -x $tmp/control/$script ]] || { fail "no executable $script"; continue; }
  sh -n "$tmp/control/$script" || fail "$script is no valid shell"
done

# The files in a temporary root.
root=$tmp/root
dpkg-deb -x "$deb" "$root"
out=$("$root/usr/bin/ovra-agent" --version)
[[ $out == "ovra-agent $version" ]] || fail "ovra-agent --version printed '$out'"
grep -qx 'ExecStart=/usr/bin/ovra-agent run --service' "$root/usr/lib/systemd/system/OvraAgent.service" ||
  fail "the unit does not start /usr/bin/ovra-agent"
grep -qx 'Type=notify' "$root/usr/lib/systemd/system/OvraAgent.service" || fail "the unit is not Type=notify"
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/bin/ovra-agent</annotate>' \
  "$root/usr/share/polkit-1/actions/br.com.ovra.agent.policy" || fail "the polkit action names no program"
grep -qx 'Exec=/usr/bin/ovra' "$root/usr/share/applications/ovra.desktop" || fail "the menu entry starts no ovra"
if [[ -e $root/usr/bin/ovra ]] && ! ldd "$root/usr/bin/ovra" >/dev/null 2>&1; then
  fail "ovra does not load"
fi

# Each subcommand and option the agent's help lists has its place in the manual page.
page=$(gzip -dc "$root/usr/share/man/man1/ovra-agent.1.gz")
help=$("$root/usr/bin/ovra-agent" --help)
subcommands=$(awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1}' <<<"$help")
[[ -n $subcommands ]] || fail "no subcommands in ovra-agent --help"
for name in $subcommands; do
  grep -qE "^\.B[IR]? $name( |$)" <<<"$page" || fail "the manual page of ovra-agent lacks $name"
  [[ $name == help ]] && continue
  for option in $("$root/usr/bin/ovra-agent" "$name" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    [[ $option == --help ]] && continue
    grep -qF -- "${option//-/\\-}" <<<"$page" || fail "the manual page of ovra-agent lacks $name $option"
  done
done

# Debian's own check of the package; an error fails, warnings are shown (its note about running
# as root is not one).
lintian_status=0
lintian --fail-on error --display-level '>=warning' "$deb" >"$tmp/lintian.log" 2>&1 || lintian_status=$?
report=$(grep -v '^running with root privileges' "$tmp/lintian.log" || true)
if ((lintian_status != 0)); then
  fail "lintian (status $lintian_status):"$'\n'"$report"
elif [[ -n $report ]]; then
  echo "$report"
fi

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "package $(basename "$deb"): all checks passed"
