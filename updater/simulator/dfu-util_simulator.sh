#!/usr/bin/env bash
# Plays dfu-util 0.9 on a simulated USB bus, so the upgrade tool runs without hardware.
#
#   dfu-util_simulator.sh --dfu-util-command NAME [--fast-progress] [dfu-util arguments...]
#   dfu-util_simulator.sh --dfu-util-command setup_prepared_config [--fast-progress] CONFIG
#
# NAME is one of version, list, upload_OTP, upload_FW, download_FW, setup_prepared_config.
# What happens is decided by the dfu-util arguments, as dfu-util would decide it; the
# output, the exit codes and the files written are dfu-util 0.9's.
#
# Environment:
#   DFU_UTIL_SIMULATOR_STATE         directory holding the simulated bus (default: a private
#                                    per-user folder in the temporary directory)
#   DFU_UTIL_SIMULATOR_FIRMWARE      the carried image, recorded by setup_prepared_config for
#                                    configurations whose flash holds it (default: the
#                                    firmware.bin beside the file an upload writes)
#   DFU_UTIL_SIMULATOR_RETURN_DELAY  seconds a unit stays away after a download with :leave
#                                    (overrides the configuration; default 3)
#
# Prepared configurations are the *.conf files in configs/ beside this script.

set -u
set -o pipefail
export LC_ALL=C

readonly EX_USAGE=64 EX_DATAERR=65 EX_SOFTWARE=70 EX_IOERR=74
readonly self_name=dfu-util_simulator.sh
script_dir=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd) || exit $EX_SOFTWARE
readonly config_dir="$script_dir/configs"
readonly default_config=needs_upgrade
readonly xfer_size=2048
readonly flash_base=$((0x08000000)) flash_size=$((0x100000))
readonly otp_base=$((0x1FFF7800)) otp_size=512

# ---------------------------------------------------------------- small helpers

say_err() { printf '%s\n' "$*" >&2; }
# dfu-util's own messages carry its program name.
dfu_err() { printf 'dfu-util: %s\n' "$*" >&2; }
die() { say_err "$self_name: $2"; exit "$1"; }

banner() {
    printf '%s\n' \
        'dfu-util 0.9' \
        '' \
        'Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.' \
        'Copyright 2010-2016 Tormod Volden and Stefan Schmidt' \
        'This program is Free Software and has ABSOLUTELY NO WARRANTY' \
        'Please report bugs to http://sourceforge.net/p/dfu-util/tickets/' \
        ''
}

usage_text() {
    cat >&2 <<'EOF'
Usage: dfu-util [options] ...
  -h --help			Print this help message
  -V --version			Print the version number
  -v --verbose			Print verbose debug statements
  -l --list			List currently attached DFU capable devices
  -e --detach			Detach currently attached DFU capable devices
  -E --detach-delay seconds	Time to wait before reopening a device after detach
  -d --device <vendor>:<product>[,<vendor_dfu>:<product_dfu>]
				Specify Vendor/Product ID(s) of DFU device
  -p --path <bus-port. ... .port>	Specify path to DFU device
  -c --cfg <config_nr>		Specify the Configuration of DFU device
  -i --intf <intf_nr>		Specify the DFU Interface number
  -S --serial <serial_string>[,<serial_string_dfu>]
				Specify Serial String of DFU device
  -a --alt <alt>		Specify the Altsetting of the DFU Interface
				by name or by number
  -t --transfer-size <size>	Specify the number of bytes per USB Transfer
  -U --upload <file>		Read firmware from device into <file>
  -Z --upload-size <bytes>	Specify the expected upload size in bytes
  -D --download <file>		Write firmware from <file> into device
  -R --reset			Issue USB Reset signalling once we're finished
  -s --dfuse-address <address>	ST DfuSe mode, specify target address for
				raw file download or upload. Not applicable for
				DfuSe file (.dfu) downloads
EOF
}

usage_error() {
    [[ -n ${1:-} ]] && say_err "$1"
    usage_text
    exit $EX_USAGE
}

# A number as strtoul(s, NULL, 0) reads it, for whole strings only; prints nothing when the
# text is not a number. The text never reaches arithmetic unchecked.
parse_number() {
    local s=$1
    if [[ $s =~ ^0[xX]([0-9a-fA-F]{1,8})$ ]]; then
        printf '%d' $((16#${BASH_REMATCH[1]}))
    elif [[ $s =~ ^0([0-7]{0,11})$ ]]; then
        printf '%d' $((8#0${BASH_REMATCH[1]}))
    elif [[ $s =~ ^[1-9][0-9]{0,9}$ ]]; then
        printf '%d' $((10#$s))
    fi
}

now_usec() { local t=${EPOCHREALTIME/[.,]/}; printf '%s' "$((10#$t))"; }

# Seconds ("3", "0.25") to microseconds; prints nothing for anything else.
seconds_to_usec() {
    local s=$1 int frac
    [[ $s =~ ^([0-9]{1,6})(\.([0-9]{1,6}))?$ ]] || return 0
    int=${BASH_REMATCH[1]}
    frac=${BASH_REMATCH[3]}000000
    printf '%d' $((10#$int * 1000000 + 10#${frac:0:6}))
}

pause_usec() {
    local us=$1
    ((us > 0)) || return 0
    sleep "$(printf '%d.%06d' $((us / 1000000)) $((us % 1000000)))"
}

file_size() { local n; n=$(wc -c <"$1") || return 1; printf '%d' "$n"; }

# ---------------------------------------------------------------- byte writer

# Writes the bytes of a hex text ("114723018c") to standard output.
emit_hex() {
    local hex=$1 fmt='' i
    [[ $hex =~ ^([0-9a-fA-F]{2})*$ ]] || return 1
    for ((i = 0; i < ${#hex}; i += 2)); do
        fmt+="\\x${hex:i:2}"
    done
    # shellcheck disable=SC2059 # the format holds nothing but the checked \xNN escapes
    printf "$fmt"
}

emit_zeros() { (($1 > 0)) && head -c "$1" /dev/zero; return 0; }
emit_ff() { (($1 > 0)) && head -c "$1" /dev/zero | tr '\0' '\377'; return 0; }

# A 32-byte text field: at most 31 bytes of text, then NULs.
emit_text_field() {
    local text=$1
    ((${#text} <= 31)) || return 1
    printf '%s' "$text"
    emit_zeros $((32 - ${#text}))
}

# Overwrites the file from the given offset with standard input.
patch_file() {
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# ---------------------------------------------------------------- state

resolve_state_dir() {
    local dir mode
    if [[ -n ${DFU_UTIL_SIMULATOR_STATE:-} ]]; then
        dir=$DFU_UTIL_SIMULATOR_STATE
        # Only the state directory itself needs to be private, not its parents.
        # shellcheck disable=SC2174
        [[ -e $dir || -L $dir ]] || mkdir -p -m 700 -- "$dir" ||
            die $EX_SOFTWARE "cannot create the state directory $dir"
    else
        dir="${TMPDIR:-/tmp}/dfu-util-simulator-$(id -u)"
        [[ -e $dir || -L $dir ]] || mkdir -m 700 -- "$dir" ||
            die $EX_SOFTWARE "cannot create the state directory $dir"
    fi
    # The bus must be ours alone: another user could otherwise prepare what we read.
    if [[ -L $dir || ! -d $dir || ! -O $dir ]]; then
        die $EX_SOFTWARE "the state directory $dir is not a directory of this user"
    fi
    mode=$(stat -c %a -- "$dir") || die $EX_SOFTWARE "cannot inspect the state directory $dir"
    if [[ $mode != 700 ]]; then
        chmod 700 -- "$dir" || die $EX_SOFTWARE "cannot make the state directory $dir private"
    fi
    state=$dir
}

lock_state() {
    if command -v flock >/dev/null 2>&1; then
        exec 9>>"$state/lock" || die $EX_SOFTWARE "cannot lock the state directory $state"
        flock 9
    fi
}

# Units in enumeration order (their folder names are 1, 2, ...).
unit_dirs() {
    local d n
    [[ -d $state/units ]] || return 0
    for ((n = 1; ; n++)); do
        d="$state/units/$n"
        [[ -d $d ]] || break
        printf '%s\n' "$d"
    done
}

unit_present() {
    local u=$1 until now
    [[ -f $u/absent_until ]] || return 0
    until=$(<"$u/absent_until")
    now=$(now_usec)
    [[ $until =~ ^[0-9]+$ ]] || { rm -f -- "$u/absent_until"; return 0; }
    if ((now >= until)); then
        rm -f -- "$u/absent_until"
        return 0
    fi
    return 1
}

unit_alternates() {
    local n=4
    [[ -f $1/alternates ]] && n=$(<"$1/alternates")
    [[ $n =~ ^[1-4]$ ]] || n=4
    printf '%d' "$n"
}

# Uses up one occurrence of a fault; true when the fault strikes now.
take_fault() {
    local f="$1/faults/$2" left
    [[ -f $f ]] || return 1
    left=$(<"$f")
    if [[ $left == always ]]; then
        return 0
    fi
    if [[ ! $left =~ ^[0-9]+$ ]] || ((left == 0)); then
        rm -f -- "$f"
        return 1
    fi
    left=$((left - 1))
    if ((left == 0)); then rm -f -- "$f"; else printf '%d\n' "$left" >"$f"; fi
    return 0
}

return_delay_usec() {
    local us=''
    [[ -n ${DFU_UTIL_SIMULATOR_RETURN_DELAY:-} ]] && us=$(seconds_to_usec "$DFU_UTIL_SIMULATOR_RETURN_DELAY")
    [[ -z $us && -f $state/return_delay ]] && us=$(seconds_to_usec "$(<"$state/return_delay")")
    [[ -n $us ]] || us=3000000
    printf '%d' "$us"
}

# ---------------------------------------------------------------- the simulated bootloader

alt_name() {
    case $1 in
        0) printf '%s' '@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg' ;;
        1) printf '%s' '@Option Bytes  /0x1FFFC000/01*016 e' ;;
        2) printf '%s' '@OTP Memory /0x1FFF7800/01*512 e,01*016 e' ;;
        3) printf '%s' '@Device Feature/0xFFFF0000/01*004 e' ;;
    esac
}

# Memory segments of an alternate setting as "start size" lines.
alt_segments() {
    case $1 in
        0) printf '%d %d\n' $flash_base $((0x10000)) $((flash_base + 0x10000)) $((0x10000)) \
               $((flash_base + 0x20000)) $((7 * 0x20000)) ;;
        1) printf '%d %d\n' $((0x1FFFC000)) 16 ;;
        2) printf '%d %d\n' $otp_base $otp_size $((otp_base + otp_size)) 16 ;;
        3) printf '%d %d\n' $((0xFFFF0000)) 4 ;;
    esac
}

# The interface name as dfu-util shows it: the text between "@" and the first "/".
alt_interface_name() {
    local name
    name=$(alt_name "$1")
    name=${name#@}
    printf '%s' "${name%%/*}"
}

# Bytes of a memory as stored by the unit; prints the path of a file holding them from the
# memory's start (bytes beyond its end read as erased, 0xFF). Freezes a flash that still
# refers to the carried image.
memory_file() {
    local u=$1 alt=$2 upload_file=$3
    case $alt in
        0)
            [[ -f $u/flash.source ]] && freeze_carried_flash "$u" "$upload_file"
            printf '%s' "$u/flash.bin" ;;
        1) printf '%s' "$u/option_bytes.bin" ;;
        2) printf '%s' "$u/otp.bin" ;;
        3) printf '%s' "$u/feature.bin" ;;
    esac
}

carried_image_path() {
    local upload_file=$1 p dir
    if [[ -f $state/carried_image ]]; then
        p=$(<"$state/carried_image")
        [[ -f $p && -r $p ]] && { printf '%s' "$p"; return 0; }
    fi
    # The program extracts its image into the folder where it has its uploads written.
    if [[ $upload_file == */* ]]; then dir=${upload_file%/*}; else dir=.; fi
    [[ -z $dir ]] && dir=/
    p="$dir/firmware.bin"
    [[ -f $p && -r $p ]] && { printf '%s' "$p"; return 0; }
    return 1
}

freeze_carried_flash() {
    local u=$1 upload_file=$2 src words offset byte
    src=$(carried_image_path "$upload_file") || {
        say_err "$self_name: no carried image found (set DFU_UTIL_SIMULATOR_FIRMWARE); flash reads as erased"
        : >"$u/flash.bin"
        return 0
    }
    cp -- "$src" "$u/flash.bin" || return 0
    read -r -a words <"$u/flash.source"
    # "carried flip=N": the image with the byte at N inverted, a unit whose flash went bad.
    if [[ ${words[1]:-} == flip=* ]]; then
        offset=$(parse_number "${words[1]#flip=}")
        if [[ -n $offset ]] && ((offset < $(file_size "$u/flash.bin"))); then
            byte=$(od -An -tu1 -j "$offset" -N1 -- "$u/flash.bin" | tr -d ' ')
            emit_hex "$(printf '%02x' $((byte ^ 0xFF)))" | patch_file "$u/flash.bin" "$offset"
        fi
    fi
    rm -f -- "$u/flash.source"
}

# ---------------------------------------------------------------- timing and progress

fast_progress=0

# Time of one transfer of the given size; the rate is bytes per second.
transfer_usec() {
    local bytes=$1 rate=$2
    if ((fast_progress)); then rate=$((rate * 40)); fi
    printf '%d' $((bytes * 1000000 / rate))
}

open_device_pause() { if ((fast_progress)); then pause_usec 5000; else pause_usec 250000; fi; }

progress_line() {
    local desc=$1 curr=$2 max=$3 bar='' x progress
    ((max < curr)) && max=$((curr + 1))
    ((max == 0 && curr == 0)) && max=1
    progress=$((25 * curr / max))
    ((progress > 25)) && progress=25
    for ((x = 0; x < 25; x++)); do
        if ((x < progress)); then bar+='='; else bar+=' '; fi
    done
    printf '\r%s\t[%s] %3d%% %12d bytes' "$desc" "$bar" $((100 * curr / max)) "$curr"
    ((progress == 25)) && printf '\n%s done.\n' "$desc"
    return 0
}

# Shows the progress of a transfer of total bytes, block by block, up to stop_at bytes
# (stop_at < total stands for a transfer that broke off), at the given rate in bytes per
# second. Like dfu-util, a line is shown only when the bar grows.
run_progress() {
    local desc=$1 total=$2 stop_at=$3 rate=$4 curr=0 step last_step=0 per_block waited=0
    per_block=$(transfer_usec "$xfer_size" "$rate")
    progress_line "$desc" 0 1
    while ((curr < stop_at)); do
        curr=$((curr + xfer_size))
        ((curr > stop_at)) && curr=$stop_at
        waited=$((waited + per_block))
        step=$((25 * curr / (total > 0 ? total : 1)))
        if ((step != last_step || curr == stop_at)); then
            pause_usec "$waited"
            waited=0
            last_step=$step
            ((curr < total)) && progress_line "$desc" "$curr" "$total"
        fi
    done
    return 0
}

# ---------------------------------------------------------------- dfu-util commands

mode='' opt_vendor='' opt_product='' opt_alt='' opt_dfuse=''
opt_file='' opt_dfuse_given=0 opt_serial=''

parse_dfu_util_args() {
    local a
    while (($#)); do
        a=$1
        shift
        case $a in
            # As in dfu-util, the last of -V, -l, -U and -D decides what is done.
            -V | --version) mode=version ;;
            -l | --list) mode=list ;;
            -v | --verbose | -R | --reset | -e | --detach) ;;
            -d | --device | -a | --alt | -s | --dfuse-address | -U | --upload | -D | --download | \
                -p | --path | -c | --cfg | -i | --intf | -S | --serial | -t | --transfer-size | \
                -Z | --upload-size | -E | --detach-delay)
                if (($# == 0)); then
                    if [[ $a == --* ]]; then
                        usage_error "dfu-util: option '$a' requires an argument"
                    fi
                    usage_error "dfu-util: option requires an argument -- '${a#-}'"
                fi
                set_option "$a" "$1"
                shift
                ;;
            -h | --help) usage_error ;;
            --*) usage_error "dfu-util: unrecognized option '$a'" ;;
            -?*) usage_error "dfu-util: invalid option -- '${a:1:1}'" ;;
            *) ;; # dfu-util ignores words that are not options
        esac
    done
}

set_option() {
    local opt=$1 value=$2
    case $opt in
        -d | --device)
            # vendor[:product][,vendor_dfu:product_dfu]; only the first pair matters here.
            value=${value%%,*}
            opt_vendor=${value%%:*}
            [[ $value == *:* ]] && opt_product=${value#*:}
            ;;
        -a | --alt) opt_alt=$value ;;
        # serial[,serial_dfu]: a unit in DFU mode is matched by the second, which
        # defaults to the first.
        -S | --serial) opt_serial=${value#*,} ;;
        -s | --dfuse-address) opt_dfuse=$value; opt_dfuse_given=1 ;;
        -U | --upload) mode=upload; opt_file=$value ;;
        -D | --download) mode=download; opt_file=$value ;;
    esac
}

id_matches() {
    local wanted=$1 actual=$2 n
    [[ -z $wanted || $wanted == '*' ]] && return 0
    [[ $wanted =~ ^[0-9a-fA-F]{1,4}$ ]] || return 1
    n=$((16#$wanted))
    ((n == actual))
}

# The alternate setting a unit offers for -a (number or interface name); empty when none.
select_alt() {
    local u=$1 count n
    count=$(unit_alternates "$u")
    if [[ -z $opt_alt ]]; then
        printf '0'
        return 0
    fi
    if [[ $opt_alt =~ ^[0-9]{1,3}$ ]]; then
        n=$((10#$opt_alt))
        ((n < count)) && printf '%d' "$n"
        return 0
    fi
    for ((n = 0; n < count; n++)); do
        [[ $(alt_name "$n") == "$opt_alt" ]] && { printf '%d' "$n"; return 0; }
    done
    return 0
}

# Units that answer the -d and -a filters, one "dir alt" per line (later-enumerated first).
matching_units() {
    local u i alt dirs=()
    id_matches "$opt_vendor" $((0x0483)) && id_matches "$opt_product" $((0xdf11)) || return 0
    mapfile -t dirs < <(unit_dirs)
    for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do
        u=${dirs[i]}
        unit_present "$u" || continue
        [[ -z $opt_serial || $(<"$u/serial") == "$opt_serial" ]] || continue
        alt=$(select_alt "$u")
        [[ -n $alt ]] && printf '%s\t%s\n' "$u" "$alt"
    done
}

cmd_list() {
    local u n i count serial devnum path dirs=()
    if ((fast_progress == 0)); then pause_usec 50000; fi
    id_matches "$opt_vendor" $((0x0483)) && id_matches "$opt_product" $((0xdf11)) || exit 0
    mapfile -t dirs < <(unit_dirs)
    for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do
        u=${dirs[i]}
        unit_present "$u" || continue
        serial=$(<"$u/serial")
        devnum=$((8 + i + 1))
        path="1-$((i + 1))"
        count=$(unit_alternates "$u")
        for ((n = count - 1; n >= 0; n--)); do
            printf 'Found DFU: [0483:df11] ver=2200, devnum=%u, cfg=1, intf=0, path="%s", alt=%u, name="%s", serial="%s"\n' \
                "$devnum" "$path" "$n" "$(alt_name "$n")" "$serial"
        done
    done
    exit 0
}

# Picks the one unit of an up- or download; leaves it in unit and alt, or ends like dfu-util.
claim_single_unit() {
    local lines=()
    mapfile -t lines < <(matching_units)
    if ((${#lines[@]} == 0)); then
        dfu_err "No DFU capable USB device available"
        exit $EX_IOERR
    fi
    if ((${#lines[@]} > 1)); then
        dfu_err "More than one DFU capable USB device found! Try \`--list' and specify the serial number or disconnect all but one device"
        exit $EX_IOERR
    fi
    unit=${lines[0]%%$'\t'*}
    alt=${lines[0]#*$'\t'}
    open_device_pause
    printf '%s\n' \
        'Opening DFU capable USB device...' \
        'ID 0483:df11' \
        'Run-time device DFU version 011a' \
        'Claiming USB DFU Interface...' \
        "Setting Alternate Setting #$alt ..." \
        'Determining device status: state = dfuIDLE, status = 0' \
        'dfuIDLE, continuing' \
        'DFU mode device DFU version 011a' \
        "Device returned transfer size $xfer_size" \
        "DfuSe interface name: \"$(alt_interface_name "$alt")\""
}

# Warnings dfu-util gives while reading the memory layout of the interface name.
layout_warnings() {
    case $1 in
        1) dfu_err "Non-valid multiplier ' ', assuming bytes" ;;
        2) dfu_err "Non-valid multiplier ' ', assuming bytes"
           dfu_err "Non-valid multiplier ' ', assuming bytes" ;;
    esac
}

# The dfuse address option: address[:length|:leave|:force...]; sets addr, length and leave.
parse_dfuse_option() {
    local parts=() p n
    addr='' length='' leave=0
    IFS=: read -r -a parts <<<"$opt_dfuse"
    addr=$(parse_number "${parts[0]:-}")
    if [[ -z $addr ]]; then
        dfu_err "Invalid dfuse address: ${parts[0]:-}"
        exit $EX_IOERR
    fi
    for p in "${parts[@]:1}"; do
        case $p in
            leave) leave=1 ;;
            force | mass-erase | unprotect | will-reset | '') ;;
            *)
                n=$(parse_number "$p")
                if [[ -z $n ]]; then
                    dfu_err "Invalid dfuse modifier: $p"
                    exit $EX_IOERR
                fi
                length=$n
                ;;
        esac
    done
}

# The segment holding an address: prints "start size", or nothing.
segment_of() {
    local alt=$1 address=$2 start size
    while read -r start size; do
        if ((address >= start && address < start + size)); then
            printf '%d %d' "$start" "$size"
            return 0
        fi
    done < <(alt_segments "$alt")
}

# End (exclusive) of the memory an alternate setting reaches.
memory_end() {
    local start size end=0
    while read -r start size; do end=$((start + size)); done < <(alt_segments "$1")
    printf '%d' "$end"
}

memory_base() {
    local start size
    read -r start size < <(alt_segments "$1")
    printf '%d' "$start"
}

# Creates the upload file as dfu-util does (O_EXCL) or ends with its message.
create_upload_file() {
    local f=$1 dir reason
    if [[ -e $f || -L $f ]]; then
        dfu_err "Cannot open file $f for writing: File exists"
        exit $EX_IOERR
    fi
    if ! (set -C; : >"$f") 2>/dev/null; then
        if [[ $f == */* ]]; then dir=${f%/*}; else dir=.; fi
        [[ -z $dir ]] && dir=/
        if [[ ! -e $dir ]]; then reason='No such file or directory'
        elif [[ ! -d $dir ]]; then reason='Not a directory'
        elif [[ -e $f ]]; then reason='File exists'
        else reason='Permission denied'
        fi
        dfu_err "Cannot open file $f for writing: $reason"
        exit $EX_IOERR
    fi
}

# Appends count bytes of a memory, from offset on, to the upload file; bytes the unit never
# stored read as erased.
append_memory_bytes() {
    local src=$1 offset=$2 count=$3 out=$4 have=0 size
    ((count > 0)) || return 0
    size=$(file_size "$src" 2>/dev/null) || size=0
    ((size > offset)) && have=$((size - offset))
    ((have > count)) && have=$count
    {
        ((have > 0)) && tail -c +$((offset + 1)) -- "$src" | head -c "$have"
        emit_ff $((count - have))
    } >>"$out"
}

cmd_upload() {
    local unit alt addr length leave segment seg_start seg_size end base src total wanted
    local fault_error=0 fault_short=0 libusb_error=-4
    claim_single_unit
    create_upload_file "$opt_file"
    layout_warnings "$alt"
    if ((opt_dfuse_given)); then
        parse_dfuse_option
        segment=$(segment_of "$alt" "$addr")
        if [[ -z $segment ]]; then
            dfu_err "$(printf 'Page at 0x%08x is not readable' "$addr")"
            exit $EX_IOERR
        fi
        read -r seg_start seg_size <<<"$segment"
        if [[ -z $length || $length == 0 ]]; then
            length=$((seg_start + seg_size - addr))
            printf 'Limiting upload to end of memory segment, %i bytes\n' "$length"
        fi
    else
        addr=$(memory_base "$alt")
        length=16384
        printf 'Limiting default upload to %i bytes\n' "$length"
    fi
    end=$(memory_end "$alt")
    base=$(memory_base "$alt")
    src=$(memory_file "$unit" "$alt" "$opt_file")

    wanted=$length
    total=$length
    # The bootloader refuses the first block that reaches past its memory.
    if ((addr + length > end)); then
        total=$(((end - addr) / xfer_size * xfer_size))
        fault_error=1
        libusb_error=-9
    fi
    if ((alt == 2)) && take_fault "$unit" upload_otp; then
        total=0; fault_error=1
    elif ((alt == 0)) && take_fault "$unit" upload_flash; then
        total=$((length / 2 / xfer_size * xfer_size)); fault_error=1
    elif ((alt == 0 && length > xfer_size)) && take_fault "$unit" readback; then
        total=$((length / 2 / xfer_size * xfer_size)); fault_error=1
    elif ((alt == 0 && length > xfer_size)) && take_fault "$unit" readback_short; then
        # A short block ends dfu-util's upload as if the memory ended there, with success.
        total=$((length / 2 / xfer_size * xfer_size + xfer_size / 2))
        fault_short=1
    fi

    if ((fault_error)); then
        run_progress Upload "$wanted" "$total" 400000
        append_memory_bytes "$src" $((addr - base)) "$total" "$opt_file"
        printf '\n'
        # A stall (-9) past the memory's end, a vanished unit (-4) otherwise.
        dfu_err "dfuse_upload: libusb_control_msg returned $libusb_error"
        exit $EX_IOERR
    fi
    if ((fault_short)); then
        run_progress Upload "$wanted" "$total" 400000
        append_memory_bytes "$src" $((addr - base)) "$total" "$opt_file"
        progress_line Upload "$total" "$total"
        exit 0
    fi
    run_progress Upload "$length" "$length" 400000
    append_memory_bytes "$src" $((addr - base)) "$length" "$opt_file"
    progress_line Upload "$length" "$length"
    exit 0
}

cmd_download() {
    local unit alt addr length leave size written staged
    local f=$opt_file
    if [[ ! -e $f ]]; then
        dfu_err "Could not open file $f for reading: No such file or directory"
        exit $EX_IOERR
    fi
    if [[ -d $f ]]; then
        dfu_err "Could not read 0 bytes from $f"
        exit $EX_IOERR
    fi
    if [[ ! -r $f ]]; then
        dfu_err "Could not open file $f for reading: Permission denied"
        exit $EX_IOERR
    fi
    # The image is read whole before any device is looked for, as dfu-util does.
    staged=$(mktemp -- "$state/download.XXXXXX") || exit $EX_SOFTWARE
    trap 'rm -f -- "$staged"' EXIT
    cat -- "$f" >"$staged" || { dfu_err "Could not read $f"; exit $EX_IOERR; }
    size=$(file_size "$staged")
    if ((size < 16)); then
        dfu_err "File too short for DFU suffix"
    else
        dfu_err "Invalid DFU suffix signature"
    fi
    dfu_err "A valid DFU suffix will be required in a future dfu-util release!!!"
    drop_foreign_prefix "$staged"
    size=$(file_size "$staged")

    claim_single_unit
    if ((opt_dfuse_given == 0)); then
        dfu_err "(for raw binary download, use the --dfuse-address option)"
        exit $EX_IOERR
    fi
    parse_dfuse_option
    if [[ $alt != 0 || -z $(segment_of "$alt" "$addr") ]]; then
        dfu_err "$(printf 'Page at 0x%08x is not writeable' "$addr")"
        exit $EX_IOERR
    fi
    if ((addr + size > flash_base + flash_size)); then
        dfu_err "$(printf 'Last page at 0x%08x is not writeable' $((addr + size - 1)))"
        exit $EX_IOERR
    fi
    printf 'Downloading to address = 0x%08x, size = %i\n' "$addr" "$size"

    if take_fault "$unit" download; then
        written=$((size * 2 / 5 / xfer_size * xfer_size))
        run_progress Download "$size" "$written" 160000
        store_flash "$unit" "$addr" "$staged" "$written"
        printf '\n'
        dfu_err "dfuse_download: libusb_control_transfer returned -4"
        exit $EX_IOERR
    fi
    run_progress Download "$size" "$size" 160000
    store_flash "$unit" "$addr" "$staged" "$size"
    progress_line Download "$size" "$size"
    printf 'File downloaded successfully\n'
    if ((leave)); then
        # The unit runs its new firmware and is gone from the bus until it is reconnected.
        printf '%d\n' $(($(now_usec) + $(return_delay_usec))) >"$unit/absent_until"
        if take_fault "$unit" download_get_status; then
            dfu_err "Error during download get_status"
            exit $EX_IOERR
        fi
        printf 'Transitioning to dfuMANIFEST state\n'
    fi
    exit 0
}

# dfu-util 0.9 takes a raw file that begins with 01 00 for one with a TI Stellaris prefix
# and leaves out its first 8 bytes, so such an image lands in flash shifted.
drop_foreign_prefix() {
    local f=$1 b=() shifted
    read -r -a b < <(od -An -tu1 -N8 -- "$f")
    ((${#b[@]} == 8 && b[0] == 1 && b[1] == 0)) || return 0
    printf 'Possible TI Stellaris DFU prefix with the following properties\n'
    printf 'Address:        0x%08x\n' $((0x20000000 + 1024 * (b[2] | b[3] << 8)))
    printf 'Payload length: %d\n' $((b[4] | b[5] << 8 | b[6] << 16 | b[7] << 24))
    shifted=$(mktemp -- "$state/download.XXXXXX") || exit $EX_SOFTWARE
    tail -c +9 -- "$f" >"$shifted"
    mv -f -- "$shifted" "$f"
}

# Writes count bytes of the image into the flash at addr; sectors reached are erased first,
# so a broken-off write leaves erased flash behind the last block written.
store_flash() {
    local u=$1 addr=$2 image=$3 count=$4 offset new
    offset=$((addr - flash_base))
    if ((offset > 0)); then memory_file "$u" 0 "$image" >/dev/null; fi
    rm -f -- "$u/flash.source"
    new=$(mktemp -- "$u/flash.XXXXXX") || exit $EX_SOFTWARE
    append_memory_bytes "$u/flash.bin" 0 "$offset" "$new"
    head -c "$count" -- "$image" >>"$new"
    mv -f -- "$new" "$u/flash.bin"
}

# ---------------------------------------------------------------- prepared configurations

config_error() { die $EX_DATAERR "$config_name.conf line $line_no: $1"; }

# "key=value" words of a configuration line into the associative array kv.
declare -A kv
read_kv() {
    local w
    kv=()
    for w in "$@"; do
        [[ $w == *=* ]] || config_error "expected key=value, got '$w'"
        kv[${w%%=*}]=${w#*=}
    done
}

type_hex() {
    [[ $1 =~ ^0[xX]([0-9a-fA-F]{2})$ ]] || config_error "a type is written 0xNN, got '$1'"
    printf '%s' "${BASH_REMATCH[1]}"
}

# An OTP record: marker, type, three spare bytes, eight tail bytes.
write_otp_record() {
    local u=$1 type spare tail offset
    read_kv "${@:2}"
    type=$(type_hex "${kv[type]:-}") || exit
    spare=${kv[spare]:-ffffff}
    tail=${kv[tail]:-0000000000000000}
    offset=$(parse_number "${kv[offset]:-0}")
    [[ $spare =~ ^[0-9a-fA-F]{6}$ ]] || config_error "spare needs three bytes in hex"
    [[ $tail =~ ^[0-9a-fA-F]{16}$ ]] || config_error "tail needs eight bytes in hex"
    if [[ -z $offset ]] || ((offset + 16 > otp_size)); then
        config_error "offset outside the OTP area"
    fi
    emit_hex "11472301$type$spare$tail" | patch_file "$u/otp.bin" "$offset"
}

# A firmware image: vector table start, the information block and a code-like body.
write_firmware() {
    local u=$1 type name revision size offset f block_end i word
    read_kv "${@:2}"
    type=$(type_hex "${kv[type]:-}") || exit
    name=${kv[name]-R6}
    revision=${kv[revision]-}
    size=$(parse_number "${kv[size]:-4096}")
    offset=$(parse_number "${kv[offset]:-428}")
    [[ -n $offset && -n $size ]] || config_error "size and offset are numbers"
    ((${#name} <= 31 && ${#revision} <= 31)) || config_error "name and revision hold at most 31 bytes"
    block_end=$((offset + 72 + 4 * 64 + 4))
    ((offset >= 8 && block_end <= size && size <= flash_size)) || config_error "the block does not fit the image"
    f="$u/flash.bin"
    {
        # Stack pointer and reset vector, so the file looks like an image to dfu-util.
        emit_hex 00000220c1010008
        emit_zeros $((offset - 8))
        emit_hex "12472301${type}ffffff"
        emit_text_field "$name"
        emit_text_field "$revision"
        emit_text_field 'Build date'; emit_text_field '2026-03-14T09:26:53+01:00'
        emit_text_field 'Git commit'; emit_text_field '5e0c41d7'
        emit_text_field 'Build number'; emit_text_field $'\x01'
        emit_text_field 'Compiler version'; emit_text_field '12.2.0'
        emit_hex 13472301
        for ((i = block_end; i < size; i += 16)); do
            printf -v word '%04x' $((i & 0xffff))
            emit_hex "${word}0b46f0bd1068b2f1704708b500bf"
        done
    } | head -c "$size" >"$f"
}

setup_prepared_config() {
    local name=${1:-} file keyword rest words u='' n=0 delay
    config_name=$name
    line_no=0
    if [[ ! $name =~ ^[A-Za-z0-9_-]+$ || ! -f $config_dir/$name.conf ]]; then
        say_err "$self_name: unknown configuration '$name'; known: $(config_names)"
        exit $EX_USAGE
    fi
    file="$config_dir/$name.conf"
    rm -rf -- "$state/units" "$state/return_delay" "$state/carried_image" "$state/config"
    mkdir -m 700 -- "$state/units" || exit $EX_SOFTWARE
    if [[ -n ${DFU_UTIL_SIMULATOR_FIRMWARE:-} ]]; then
        printf '%s' "$DFU_UTIL_SIMULATOR_FIRMWARE" >"$state/carried_image"
    fi
    while IFS= read -r rest || [[ -n $rest ]]; do
        line_no=$((line_no + 1))
        rest=${rest%%#*}
        read -r -a words <<<"$rest"
        ((${#words[@]})) || continue
        keyword=${words[0]}
        if [[ $keyword != unit && $keyword != return_delay && -z $u ]]; then
            config_error "'$keyword' before the first unit"
        fi
        case $keyword in
            return_delay)
                delay=${words[1]:-}
                [[ -n $(seconds_to_usec "$delay") ]] || config_error "return_delay takes seconds"
                printf '%s\n' "$delay" >"$state/return_delay"
                ;;
            unit)
                [[ ${words[1]:-} =~ ^[0-9A-F]{12}$ ]] || config_error "a serial is 12 upper-case hex digits"
                n=$((n + 1))
                u="$state/units/$n"
                mkdir -- "$u" "$u/faults" || exit $EX_SOFTWARE
                printf '%s\n' "${words[1]}" >"$u/serial"
                emit_ff $otp_size >"$u/otp.bin"
                emit_ff 16 >>"$u/otp.bin" # lock bytes: unlocked
                emit_hex aaec5513ffff0000aaec5513ffff0000 >"$u/option_bytes.bin"
                emit_zeros 4 >"$u/feature.bin"
                : >"$u/flash.bin"
                ;;
            alternates)
                [[ ${words[1]:-} =~ ^[1-4]$ ]] || config_error "alternates takes 1 to 4"
                printf '%s\n' "${words[1]}" >"$u/alternates"
                ;;
            otp)
                case ${words[1]:-} in
                    blank) emit_ff $otp_size | patch_file "$u/otp.bin" 0 ;;
                    record) write_otp_record "$u" "${words[@]:2}" ;;
                    *) config_error "otp is 'blank' or 'record type=0xNN ...'" ;;
                esac
                ;;
            flash)
                rm -f -- "$u/flash.source"
                case ${words[1]:-} in
                    erased) : >"$u/flash.bin" ;;
                    firmware) write_firmware "$u" "${words[@]:2}" ;;
                    carried)
                        [[ -z ${words[2]:-} || ${words[2]} =~ ^flip=[0-9]+$ ]] || config_error "carried takes flip=OFFSET"
                        printf '%s\n' "${words[*]:1}" >"$u/flash.source"
                        ;;
                    *) config_error "flash is 'erased', 'carried [flip=N]' or 'firmware type=0xNN ...'" ;;
                esac
                ;;
            fault)
                case ${words[1]:-} in
                    upload_otp | upload_flash | readback | readback_short | download | download_get_status) ;;
                    *) config_error "unknown fault '${words[1]:-}'" ;;
                esac
                if [[ -n ${words[2]:-} ]]; then
                    [[ ${words[2]} =~ ^[1-9][0-9]{0,5}$ ]] || config_error "a fault count is a number"
                    printf '%s\n' "${words[2]}" >"$u/faults/${words[1]}"
                else
                    printf 'always\n' >"$u/faults/${words[1]}"
                fi
                ;;
            *) config_error "unknown keyword '$keyword'" ;;
        esac
    done <"$file"
    # A known image is copied at once, so the bus no longer depends on that file.
    if [[ -f $state/carried_image && -f $(<"$state/carried_image") ]]; then
        for u in "$state"/units/*; do
            [[ -f $u/flash.source ]] && freeze_carried_flash "$u" "$state/units/"
        done
    fi
    printf '%s\n' "$name" >"$state/config"
    exit 0
}

config_names() {
    local f names=()
    for f in "$config_dir"/*.conf; do
        [[ -f $f ]] || continue
        f=${f##*/}
        names+=("${f%.conf}")
    done
    printf '%s\n' "${names[*]}"
}

# ---------------------------------------------------------------- entry

main() {
    local command=''
    if [[ ${1:-} != --dfu-util-command || $# -lt 2 ]]; then
        die $EX_USAGE "usage: $self_name --dfu-util-command NAME [--fast-progress] [dfu-util arguments...]"
    fi
    command=$2
    shift 2
    if [[ ${1:-} == --fast-progress ]]; then
        fast_progress=1
        shift
    fi
    case $command in
        version | list | upload_OTP | upload_FW | download_FW | setup_prepared_config) ;;
        *) die $EX_USAGE "unknown command '$command'" ;;
    esac

    resolve_state_dir
    lock_state

    if [[ $command == setup_prepared_config ]]; then
        (($# == 1)) || die $EX_USAGE "setup_prepared_config takes one configuration name"
        setup_prepared_config "$1"
    fi
    # A bus never prepared starts with a unit that wants the upgrade.
    if [[ ! -f $state/config ]]; then
        (setup_prepared_config "$default_config") || exit
    fi

    parse_dfu_util_args "$@"
    banner
    case $mode in
        version) exit 0 ;;
        list) cmd_list ;;
        upload) cmd_upload ;;
        download) cmd_download ;;
        *) usage_error "You need to specify one of -D or -U" ;;
    esac
}

main "$@"
