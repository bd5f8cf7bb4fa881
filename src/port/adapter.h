// What the serial adapter behind a port can be asked for, beyond its line:
// low latency (FTDI and similar USB adapters then hand a reply over in
// about 1 ms instead of up to 16 ms) and the kernel's RS-485 mode, in which
// the UART drives the transceiver's direction with RTS. Both are put back
// as they were found when the port is closed.
#pragma once

#include <linux/serial.h>

struct adapter_state {
    bool latency_changed; // low latency was switched on by us
    serial_struct serial; // as found, to put back
    bool rs485_changed;   // RS-485 mode was switched on by us
    serial_rs485 rs485;   // as found, to put back
};

// Asks for low latency; a port that has no such setting (a pty, most
// on-board UARTs) is used as it is, silently.
void ask_low_latency(int fd, adapter_state& state);

// Switches RS-485 mode on, with RTS on while sending. Returns 0, or the
// errno of a port that refuses it.
int switch_rs485_on(int fd, adapter_state& state);

// Puts back what was changed.
void restore_adapter(int fd, adapter_state& state);
