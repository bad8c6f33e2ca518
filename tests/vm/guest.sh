# The small guest the driver tests and the driver benchmark boot, sourced by both (bash).
#
#   vm_kernel CACHE           Debian's own kernel, fetched with apt-get download and unpacked
#                             into CACHE/kernel-<version>/ (nothing is installed); sets
#                             vm_vmlinuz and vm_modules
#   vm_initramfs CACHE OUT SCRIPT FILE...
#                             a busybox initramfs at OUT with the serial and USB modules, the
#                             programs among FILEs (with their libraries) in /bin, the other
#                             FILEs in /data, and SCRIPT as the test the guest's /init runs
#                             (tests/vm/init, or the file vm_init names)
#   vm_debian CACHE           the Debian guest's system, a tar made by mmdebstrap (minbase,
#                             systemd and udev), cached as CACHE/debian-bookworm.tar; sets
#                             vm_debian_tar
#   vm_qemu SOCKETS CONSOLE INITRD
#                             the QEMU command line (in the array vm_command) for a guest whose
#                             boards are the sockets SOCKETS/board<N>.sock, QMP on standard
#                             input and output, and the console in the file CONSOLE; with
#                             vm_kind=debian none of the fixed ports, and the tars vm_disks
#                             names as virtio disks
#
# Ports in the guest (/dev/ttyM<N> links made by /init; every one is a board's socket):
#   0-2  ISA 16550A ttyS1-ttyS3 (8250)       3-6  a PCI card's ttyS4-ttyS7 (8250_pci)
#   7    an FTDI USB adapter, ttyUSB0         8    an FTDI adapter plugged in through QMP
#
# Under TCG only: /dev/kvm exists on these machines, but a guest under it hangs.
#
# However the script that sources this ends (done, failed, Ctrl-C, SIGTERM), the temporary
# folders made here are removed and the simulator and the QEMU that vm_run started are ended.

vm_here=$(dirname "${BASH_SOURCE[0]}")
vm_temps=()    # temporary files and folders, removed at the end
vm_sim_pid=""  # the simulator vm_run started, while it may run
vm_qemu_pidfile=""

# Ends what vm_run started and removes the temporary files: on any end of the shell. QEMU runs
# under timeout(1), in a process group of its own that Ctrl-C does not reach: it is ended by
# the pid it wrote, once that pid is still a QEMU.
vm_cleanup() {
  local pid comm
  if [[ -n $vm_qemu_pidfile && -s $vm_qemu_pidfile ]]; then
    read -r pid <"$vm_qemu_pidfile" || true
    read -r comm <"/proc/$pid/comm" 2>/dev/null || comm=""
    [[ -n $pid && $comm == qemu-system-* ]] && kill "$pid" 2>/dev/null
  fi
  [[ -n $vm_sim_pid ]] && kill "$vm_sim_pid" 2>/dev/null
  vm_sim_pid=""
  ((${#vm_temps[@]} == 0)) || rm -rf "${vm_temps[@]}"
  vm_temps=()
}
# The cleanup on any end; after a signal the shell then ends by that signal, as its caller
# expects of a program that was interrupted.
trap vm_cleanup EXIT
trap 'vm_cleanup; trap - INT; kill -INT $$' INT
trap 'vm_cleanup; trap - TERM; kill -TERM $$' TERM
# The modules the guests load, in order: USB host, USB serial and the FTDI driver, and the
# Debian guest's virtio disks. The 8250 ISA and PCI drivers are built into Debian's kernel.
vm_module_names=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio virtio_ring virtio
  virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk)
vm_boards=9

vm_fail() {
  echo "vm: $*" >&2
  return 1
}

vm_kernel() {
  local cache=$1 package version dir tmp
  command -v apt-get >/dev/null || vm_fail "no apt-get: the guest's kernel comes from Debian's package" || return
  package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)/\1/p' | head -n 1)
  [[ -n $package ]] || vm_fail "apt-cache knows no linux-image-amd64 (run apt-get update as root)" || return
  version=${package#linux-image-}
  dir=$cache/kernel-$version
  local name file
  for name in vmlinuz "${vm_module_names[@]/%/.ko}"; do
    [[ -f $dir/$name || -f $dir/modules/$name ]] || rm -rf "$dir"
  done
  if [[ ! -f $dir/vmlinuz ]]; then
    echo "vm: fetching $package"
    tmp=$(mktemp -d "$cache/kernel.XXXXXX")
    vm_temps+=("$tmp")
    (cd "$tmp" && apt-get download "$package" >download.log 2>&1) ||
      { cat "$tmp/download.log" >&2; rm -rf "$tmp"; vm_fail "apt-get download $package failed"; return; }
    dpkg-deb -x "$tmp"/linux-image-*.deb "$tmp/root" || { rm -rf "$tmp"; vm_fail "cannot unpack $package"; return; }
    mkdir -p "$tmp/keep/modules"
    cp "$tmp/root/boot/vmlinuz-$version" "$tmp/keep/vmlinuz"
    for name in "${vm_module_names[@]}"; do
      file=$(find "$tmp/root/lib/modules" -name "$name.ko" | head -n 1)
      [[ -n $file ]] || { rm -rf "$tmp"; vm_fail "$package has no $name.ko"; return; }
      cp "$file" "$tmp/keep/modules/"
    done
    rm -rf "$dir"
    mv "$tmp/keep" "$dir"
    rm -rf "$tmp"
  fi
  vm_vmlinuz=$dir/vmlinuz
  vm_modules=$dir/modules
}

# Copies a program and the libraries the dynamic linker would load for it into ROOT.
vm_copy_program() {
  local root=$1 program=$2 lib
  cp "$program" "$root/bin/"
  for lib in $(ldd "$program" 2>/dev/null | grep -o '/[^ ]*'); do
    [[ -e $root$lib ]] || { mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib"; }
  done
}

vm_initramfs() {
  local cache=$1 out=$2 script=$3 root program name
  shift 3
  local busybox
  busybox=$(command -v busybox) || vm_fail "no busybox (the busybox-static package)" || return
  root=$(mktemp -d "$cache/initramfs.XXXXXX")
  vm_temps+=("$root" "$out.new")
  chmod 755 "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc,lib/modules,run/lock,home/user}
  cp "$busybox" "$root/bin/busybox"
  for name in sh mount mkdir ln cat sed grep awk sleep stty insmod poweroff chmod chown su \
    ls rm cmp echo printf test tr wc head tail seq dmesg kill cut date uname mknod true false \
    tar umount switch_root readlink basename; do
    ln -s busybox "$root/bin/$name"
  done
  mkdir -p "$root/data"
  for program in "$@"; do
    if [[ -x $program ]]; then vm_copy_program "$root" "$program"; else cp "$program" "$root/data/"; fi
  done
  for name in "${vm_module_names[@]}"; do
    cp "$vm_modules/$name.ko" "$root/lib/modules/"
    echo "$name" >>"$root/lib/modules/order"
  done
  cp "${vm_init:-$vm_here/init}" "$root/init"
  cp "$script" "$root/test"
  chmod +x "$root/init" "$root/test"
  printf 'root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000:user:/home/user:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\ndialout:x:20:\nuser:x:1000:\n' >"$root/etc/group"
  echo 'SKARN_GUEST=1' >"$root/etc/guest"
  (cd "$root" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$out.new" &&
    mv "$out.new" "$out"
  local status=$?
  rm -rf "$root"
  ((status == 0)) || vm_fail "cannot pack the initramfs"
}

vm_debian() {
  local cache=$1 out=$1/debian-bookworm.tar
  vm_debian_tar=$out
  [[ -s $out ]] && return
  vm_temps+=("$out.new")
  command -v mmdebstrap >/dev/null || vm_fail "no mmdebstrap (the mmdebstrap package)" || return
  echo "vm: building the Debian guest with mmdebstrap"
  # As root: in a chroot. As anyone else: in a user namespace, which needs the user's
  # subordinate ids (/etc/subuid, /etc/subgid) and newuidmap (the uidmap package).
  if ! mmdebstrap --variant=minbase --format=tar --include=systemd-sysv,udev \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    bookworm "$out.new" >"$cache/mmdebstrap.log" 2>&1; then
    tail -n 15 "$cache/mmdebstrap.log" >&2
    rm -f "$out.new"
    vm_fail "mmdebstrap could not build the Debian guest as $(id -un) (the whole log: $cache/mmdebstrap.log)"
    return
  fi
  mv "$out.new" "$out"
}

vm_qemu() {
  local sockets=$1 console=$2 initrd=$3 i
  command -v qemu-system-x86_64 >/dev/null || vm_fail "no qemu-system-x86_64 (the qemu-system-x86 package)" || return
  vm_command=(qemu-system-x86_64 -accel tcg -machine pc -m "${vm_memory:-512}" -smp 1 -nodefaults
    -no-user-config -display none -no-reboot -kernel "$vm_vmlinuz" -initrd "$initrd"
    -append "console=ttyS0 8250.nr_uarts=8 panic=-1 quiet loglevel=4"
    -chardev "file,id=console,path=$console" -device isa-serial,index=0,chardev=console
    -qmp stdio -device qemu-xhci,id=xhci)
  if [[ ${vm_kind:-drivers} == drivers ]]; then
    for i in 0 1 2 3 4 5 6 7; do
      vm_command+=(-chardev "socket,id=board$i,path=$sockets/board$i.sock")
    done
    for i in 0 1 2; do vm_command+=(-device "isa-serial,index=$((i + 1)),chardev=board$i"); done
    vm_command+=(-device pci-serial-4x,chardev1=board3,chardev2=board4,chardev3=board5,chardev4=board6
      -device usb-serial,bus=xhci.0,chardev=board7,serial=A10K3XYZ)
  fi
  for i in "${!vm_disks[@]}"; do
    vm_command+=(-drive "file=${vm_disks[i]},format=raw,if=virtio,readonly=on")
  done
}

# A QEMU that has gone reads no more: the console's end then tells why.
vm_qmp() { echo "$1" >&"$vm_qmp_fd" 2>/dev/null || true; }

# Waits until the QMP output past its first $2 lines holds a line matching $1 (an event or a
# reply), for up to 10 s.
vm_qmp_wait() {
  grep -q -m 1 -- "$1" < <(timeout 10 tail -n +$(($2 + 1)) -f "$vm_work/qmp.out")
}

# The host's side of "vm-request plug P SERIAL" and "vm-request pull P": an FTDI adapter
# with that serial number, joined to board P's socket, comes and goes through QMP.
vm_request() {
  local what=$1 port=$2 serial=${3:-}
  case $what in
    plug)
      vm_qmp '{"execute":"chardev-add","arguments":{"id":"plugged'"$port"'","backend":{"type":"socket","data":{"addr":{"type":"unix","data":{"path":"'"$vm_sockets/board$port.sock"'"}},"server":false}}}}'
      vm_qmp '{"execute":"device_add","arguments":{"driver":"usb-serial","id":"adapter'"$port"'","bus":"xhci.0","chardev":"plugged'"$port"'","serial":"'"$serial"'"}}'
      ;;
    pull)
      local seen
      seen=$(wc -l <"$vm_work/qmp.out")
      vm_qmp '{"execute":"device_del","arguments":{"id":"adapter'"$port"'"}}'
      vm_qmp_wait '"DEVICE_DELETED".*"adapter'"$port"'"' "$seen" || echo "vm: host: adapter $port was not reported deleted"
      vm_qmp '{"execute":"chardev-remove","arguments":{"id":"plugged'"$port"'"}}'
      ;;
  esac
}

# vm_run SIM WORK INITRD [SIM OPTION...]: boots the guest with its boards served by the
# simulator SIM (paced unless told otherwise by the options), answers its requests, prints
# its "vm: " lines and keeps them in WORK/findings, and returns once it has powered off; fails when it did not end its
# findings within LIMIT seconds (vm_limit, 240 by default). The console is in WORK/console.log,
# the simulator's events in WORK/sim.err.
vm_run() {
  local sim=$1 initrd=$3 line status=0
  vm_work=$2
  trap '' PIPE
  shift 3
  vm_sockets=$(mktemp -d "${TMPDIR:-/tmp}/skarn-vm.XXXXXX")
  vm_temps+=("$vm_sockets")
  vm_qemu_pidfile=$vm_work/qemu.pid
  rm -f "$vm_qemu_pidfile"
  vm_qemu "$vm_sockets" "$vm_work/console.log" "$initrd" || return
  vm_command+=(-pidfile "$vm_qemu_pidfile")
  : >"$vm_work/console.log"
  : >"$vm_work/qmp.out"
  : >"$vm_work/findings"
  rm -f "$vm_work/qmp.in"
  mkfifo "$vm_work/qmp.in"
  "$sim" --boards "$vm_boards" --sockets "$vm_sockets/board%d.sock" --verbose "$@" -- \
    timeout "${vm_limit:-240}" "${vm_command[@]}" <"$vm_work/qmp.in" >"$vm_work/qmp.out" 2>"$vm_work/sim.err" &
  local pid=$!
  vm_sim_pid=$pid
  exec {vm_qmp_fd}>"$vm_work/qmp.in"
  vm_qmp '{"execute":"qmp_capabilities"}'
  while IFS= read -r line; do
    line=${line%$'\r'}  # the console's line ends are CR LF
    case $line in
      vm-request\ *) vm_request ${line#vm-request } ;;
      vm:\ *) echo "$line" && echo "$line" >>"$vm_work/findings" ;;
      vm-done*) break ;;
    esac
  done < <(tail -n +1 -f --pid="$pid" "$vm_work/console.log")
  exec {vm_qmp_fd}>&-
  wait "$pid" || status=$?
  vm_sim_pid=""
  vm_cleanup
  if ! grep -q '^vm-done' "$vm_work/console.log"; then
    echo "vm: the guest ended without its findings (status $status); its console's end:" >&2
    tail -n 20 "$vm_work/console.log" >&2
    tail -n 5 "$vm_work/sim.err" >&2
    return 1
  fi
}

# vm_expect FINDINGS NAME...: every check NAME reported "vm: ok NAME" in the file FINDINGS,
# and no other check did; prints a FAIL line for each check missing or unexpected and
# returns how many there were, so that a check that disappears from a guest's test is
# noticed.
vm_expect() {
  local findings=$1 name wrong=0
  shift
  for name in "$@"; do
    grep -qxF "vm: ok $name" "$findings" && continue
    grep -q "^vm: FAIL $name: " "$findings" || { echo "vm: FAIL $name: the guest never reported it"; wrong=$((wrong + 1)); }
  done
  while read -r _ _ name; do
    [[ " $* " == *" $name "* ]] || { echo "vm: FAIL $name: a check the runner does not expect"; wrong=$((wrong + 1)); }
  done < <(grep '^vm: ok ' "$findings")
  return "$wrong"
}
