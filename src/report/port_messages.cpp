/*
 * Turns failures around opening, setting and writing to a port into text on standard error.
 * Nothing is kept between calls, and each call makes at most one fprintf, so a message is handed
 * to stdio in one piece. System errors arrive as numbers passed by the caller, since errno itself
 * is not read here and may have changed by then.
 */
#include "report/port_messages.h"

#include "common/escape.h"
#include "report/setting_text.h"

#include <cstdio>
#include <cstring>

void say_cannot_open(const char* path, int error)
{
    std::fprintf(stderr, "Cannot open %s: %s\n", path, std::strerror(error));
}

void say_line_refused(int error)
{
    std::fprintf(stderr, "tcsetattr failed: %s\n", std::strerror(error));
}

void say_unsupported_baud(int baud)
{
    std::fprintf(stderr, "Unsupported baud rate: %d\n", baud);
}

void say_line_change_failed(const line_setting& line, const char* port)
{
    if (port == nullptr) {
        std::fprintf(stderr, "Failed to reconfigure port to %s\n", text_of(line).text);
        return;
    }
    char shown[512];
    std::fprintf(stderr, "Failed to reconfigure port to %s on %s\n", text_of(line).text,
                 escape_text(port, shown, sizeof shown));
}

void say_line_not_taken(const char* port, const line_setting& asked, const line_setting& running)
{
    char shown[512];
    std::fprintf(stderr, "kortel: %s did not take %s: it runs at %s\n",
                 escape_text(port, shown, sizeof shown), text_of(asked).text,
                 text_of(running).text);
}

// `detail` is read only for cannot_connect and rs485_refused, where it must be a valid string; the
// other two reasons ignore it. The switch has no default, so a reason added to the enum without a
// case here prints nothing.
void say_skipping(const char* port, skip_reason reason, const char* detail)
{
    switch (reason) {
    case skip_reason::cannot_open:
        std::fprintf(stderr, "kortel: skipping %s (cannot open)\n", port);
        return;
    case skip_reason::in_use:
        std::fprintf(stderr, "kortel: skipping %s (in use by another program)\n", port);
        return;
    case skip_reason::cannot_connect: {
        char shown[512];
        std::fprintf(stderr, "kortel: skipping %s (cannot connect: %s)\n", port,
                     escape_text(detail, shown, sizeof shown));
        return;
    }
    case skip_reason::rs485_refused:
        std::fprintf(stderr, "kortel: skipping %s (RS-485 mode: %s)\n", port, detail);
        return;
    }
}

void say_port_given_up(const char* port)
{
    std::fprintf(stderr, "kortel: skipping port %s.\n", port);
}

void say_write_error(int address, const exchange_result& result)
{
    // The sign picks the message: zero or more means a partial write, where error_number is not
    // looked at, and a negative count means the call failed and error_number says why. Both start
    // with a newline because a progress line rewritten in place may still be open on the terminal.
    if (result.bytes_written >= 0)
        std::fprintf(stderr, "\nWrite error at address %d: short write (%d of %zu bytes)\n",
                     address, result.bytes_written, request_size);
    else
        std::fprintf(stderr, "\nWrite error at address %d: %s\n", address,
                     std::strerror(result.error_number));
}
