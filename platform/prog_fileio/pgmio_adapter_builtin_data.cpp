// The programming adapters known without an adapter-data file.
#include "prog_fileio/pgmio_adapter_manager.h"

// Supplies the adapter text that begin() uses when no data file is set. It passes through the same
// reader as a file, so an edit that breaks the reader's rules makes begin() fail with a line
// number counted from the line that opens the literal. The pointer refers to a string literal and
// stays valid throughout the program.
const char* PGMIO_ADAPTER_MANAGER::builtin_data()
{
    // Everything up to the closing delimiter is data, so notes inside must use #, which the reader
    // strips. A pin line gives name, socket pin and channel: "pin tck 2 0" is socket pin 2 on
    // channel 0. Device 2111 may appear under both adapters 5 and 6 because repeated lists are
    // refused only within one adapter. In the PIN:MASK lists each pin carries one bit: the rdin
    // masks 1 to 16 cover five bits, and sdin and sco run to 8 for four-cell words but to 128 for
    // devices 714 and 730, matching the cell counts in their records.
    return R"(# Built-in adapter data (format: pgmio_adapter_data_format.md).

# Configuration EPROMs; socket pins 16 and 17 sense a device seated in the first or
# the second position (pin 1 is a lead of the second position only).
adapter 1 EPROM-8
kind 0
groups 8
pin tck 2 0
pin tdi 3 1
pin tdo 4 2
pin tms 5 3
pin NCS 6 4
device 322
device 323
device 324
p2c 322 DATA=9 VCC=7 GND=8
p2c 323 DATA=9 VCC=7 GND=8
p2c 324 DATA=9 VCC=7 GND=8
end

# EEPROM CPLDs in a 44-pin socket that powers the device itself; socket pins 24 and
# 25 sense the device's orientation.
adapter 2 CPLD-44
kind 122
groups 8
pin tck 7 0
pin tdi 8 1
pin tdo 9 2
pin tms 10 3
pin NTPW 11 5
device 1152
device 1153
device 1154
device 1160
device 1161
p2c 1152 VCC=3 GND=4 VCCIO=5
p2c 1153 VCC=3 GND=4 VCCIO=5
p2c 1154 VCC=3 GND=4 VCCIO=5
p2c 1160 VCC=3 GND=4
p2c 1161 VCC=3 GND=4
end

# Serial configuration devices in an 8-pin socket.
adapter 3 ASC-8
kind 0
groups 8
pin NCS 1 0
pin DATA 2 1
pin NWP 3 2
pin NHOLD 7 3
pin DCLK 6 4
device 1180
p2c 1180 VCC=8 GND=4 ASDI=5
end

# Flash configuration devices on a byte-wide bus.
adapter 4 FLASH-48
kind 0
groups 8
pin tck 12 0
pin tdi 13 1
pin tdo 14 2
pin tms 15 3
pin NWPBBB 16 6
pin NBYTESELECT 17 7
device 1172
p2c 1172 VCC=37 GND=27
end

# Socket CPLDs programmed pin by pin.
adapter 5 CPLD-84
kind 0
groups 10
pin tck 1 0
pin tdi 2 1
pin tdo 3 2
pin tms 4 3
pin NTPW 5 4
device 2111
device 1162
p2c 2111 VCC=20 GND=21
p2c 1162 VCC=20 GND=21
end

# ZELMS CPLDs driven pin by pin in an 84-pin socket: the control pins on channel
# groups 4 and 5, the serial outputs on group 6 (one per cell of a word), the serial
# inputs on group 11, the row-address bus on group 12. Devices 714 and 730 have words
# of eight cells, the others four.
adapter 6 ZELMS-84
kind 0
groups 12
pin NTPW 8 0
pin EDT 9 1
pin MTIN 10 2
pin SK 11 3
pin SCK 12 4
pin RCK 13 5
pin TM 14 6
pin BE 15 7
pin BEM 16 8
pin MT 17 9
pin SS 18 10
pin LPT1 19 11
pin LPT2 20 12
device 2111
device 714
device 725
device 726
device 727
device 729
device 730
p2c 2111 VCC=60 GND=61
rdin 2111 48:1 49:2 50:4 51:8 52:16
sdin 2111 40:1 41:2 42:4 43:8
sco 2111 24:1 25:2 26:4 27:8
rdo_sdo 2111 32:1
p2c 714 VCC=60 GND=61
rdin 714 48:1 49:2 50:4 51:8 52:16
sdin 714 40:1 41:2 42:4 43:8 44:16 45:32 46:64 47:128
sco 714 24:1 25:2 26:4 27:8 28:16 29:32 30:64 31:128
rdo_sdo 714 32:1
p2c 725 VCC=60 GND=61
rdin 725 48:1 49:2 50:4 51:8 52:16
sdin 725 40:1 41:2 42:4 43:8
sco 725 24:1 25:2 26:4 27:8
rdo_sdo 725 32:1
p2c 726 VCC=60 GND=61
rdin 726 48:1 49:2 50:4 51:8 52:16
sdin 726 40:1 41:2 42:4 43:8
sco 726 24:1 25:2 26:4 27:8
rdo_sdo 726 32:1
p2c 727 VCC=60 GND=61
rdin 727 48:1 49:2 50:4 51:8 52:16
sdin 727 40:1 41:2 42:4 43:8
sco 727 24:1 25:2 26:4 27:8
rdo_sdo 727 32:1
p2c 729 VCC=60 GND=61
rdin 729 48:1 49:2 50:4 51:8 52:16
sdin 729 40:1 41:2 42:4 43:8
sco 729 24:1 25:2 26:4 27:8
rdo_sdo 729 32:1
p2c 730 VCC=60 GND=61
rdin 730 48:1 49:2 50:4 51:8 52:16
sdin 730 40:1 41:2 42:4 43:8 44:16 45:32 46:64 47:128
sco 730 24:1 25:2 26:4 27:8 28:16 29:32 30:64 31:128
rdo_sdo 730 32:1
end
)";
}
