#!/bin/sh
# Stands in for dfu-util in simulator mode, so the upgrade tool runs without hardware.
# Every command runs the carried dfu-util 0.9 beside this script on a virtual bus: the
# stand-in lib/libusb-1.0.so.0 answers like the units' ROM DFU bootloader, so the output,
# the exit codes and the files written are dfu-util's own.
#
#   dfu-util_simulator.sh --dfu-util-command NAME [--fast-progress] [dfu-util arguments...]
#   dfu-util_simulator.sh --dfu-util-command setup_prepared_config [--fast-progress] CONFIG
#
# NAME is one of version, list, upload_OTP, upload_FW, download_FW, setup_prepared_config.
# With --fast-progress the units answer at once (for tests); without it they take a tenth
# of the ROM's pauses, so the progress shows at a pace good for a demonstration.
#
# Prepared configurations are the configs/*.conf files beside this script; the first lines
# of each say what it shows. A bus never prepared starts as needs_upgrade.
#
# Environment:
#   DFU_UTIL_SIMULATOR_STATE         folder of the simulated bus (default: a private
#                                    per-user folder in the temporary directory). A folder
#                                    the simulator did not make itself is refused.
#   DFU_UTIL_SIMULATOR_FIRMWARE      the carried image, for configurations whose flash holds
#                                    it (default: the firmware.bin beside the file a read
#                                    writes, where the program extracts its image)
#   DFU_UTIL_SIMULATOR_RETURN_DELAY  seconds a unit stays away after a download with :leave
#                                    (default: the configuration's, mostly 3)
#
# The vdfu tool beside this script keeps the bus and starts dfu-util; it also shows and
# changes the units: VDFU_STATE_DIR=<state folder> vdfu list (see vdfu --help).

case $0 in
*/*) here=${0%/*} ;;
*) here=. ;;
esac
LD_LIBRARY_PATH="$here/lib"
LD_BIND_NOW=1
export LD_LIBRARY_PATH LD_BIND_NOW
exec "$here/vdfu" simulate "$here" "$@"
