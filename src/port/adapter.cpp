/*
 * Changes two driver settings by ioctl and puts them back. Each switch reads the setting into the
 * state first and raises its flag only when the change took, so the restore writes back nothing
 * else.
 */
#include "port/adapter.h"

#include <cerrno>
#include <sys/ioctl.h>

void ask_low_latency(int fd, adapter_state& state)
{
    state.latency_changed = false;
    // Low latency found already on leaves the flag false, so closing does not switch it off.
    if (ioctl(fd, TIOCGSERIAL, &state.serial) != 0 || (state.serial.flags & ASYNC_LOW_LATENCY))
        return;
    serial_struct wanted = state.serial;
    wanted.flags |= ASYNC_LOW_LATENCY;
    state.latency_changed = ioctl(fd, TIOCSSERIAL, &wanted) == 0;
}

int switch_rs485_on(int fd, adapter_state& state)
{
    state.rs485_changed = false;
    if (ioctl(fd, TIOCGRS485, &state.rs485) != 0)
        return errno;
    serial_rs485 wanted = state.rs485;
    wanted.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    // RTS must drop after sending, or the transceiver would keep driving the bus during the reply.
    wanted.flags &= ~static_cast<decltype(wanted.flags)>(SER_RS485_RTS_AFTER_SEND);
    if (ioctl(fd, TIOCSRS485, &wanted) != 0)
        return errno;
    state.rs485_changed = true;
    return 0;
}

void restore_adapter(int fd, adapter_state& state)
{
    if (state.rs485_changed)
        ioctl(fd, TIOCSRS485, &state.rs485);
    if (state.latency_changed)
        ioctl(fd, TIOCSSERIAL, &state.serial);
    state.rs485_changed = false;
    state.latency_changed = false;
}
