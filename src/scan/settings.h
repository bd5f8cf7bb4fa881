// What a run is asked to do, as the command line said it (cli/). Pure data.
#pragma once

#include "common/limits.h"
#include "common/line_setting.h"
#include "map/map_settings.h"
#include "report/output.h"
#include "report/run_messages.h"

#include <cstddef>

// The most settings a list (--bauds, --formats) can hold, each once: the 12
// formats (data bits 7 or 8, parity N, E or O, stop bits 1 or 2); there are
// 11 baud rates.
constexpr int max_listed_settings = 12;

// The framings a line may be swept in: RTU and ASCII.
constexpr int max_framings = 2;

constexpr int port_argument_size = 1024;

enum class scan_mode { single, baud_scan, format_scan, total_scan };

struct scan_settings {
    const char* ports[max_ports]; // into argv or the copy of the -p value
    int port_count;
    line_setting line;
    int first_address;
    int last_address;
    int timeout_ms;
    int start_register;
    int register_count;
    scan_mode mode;
    bool stop_on_first;
    bool summary_report;
    bool verbose;
    // Long options only.
    bool count_exceptions; // --exceptions: an exception reply is a device
    bool input_registers;  // --input-registers: read with function 4
    int retries;           // --retries: further attempts at a quiet address
    bool identify;         // --identify: ask each slave found who it is
    bool trace;            // --trace: every frame on standard error
    bool json;             // --json: JSON Lines on standard output
    // --bauds and --formats: the sweep's lists, in the order given; with
    // either, they replace -B, -D and -T. --all-settings: every common one.
    int listed_bauds[max_listed_settings];
    int listed_baud_count;
    line_setting listed_formats[max_listed_settings];
    int listed_format_count;
    bool all_settings;
    // -d was given: its format holds for every framing. Without it, a
    // setting in Modbus ASCII takes 7E1, the standard's default.
    bool format_given;
    // --framing: the framings each line setting is swept in, in the order
    // given; RTU alone without it. framing_named says it was given.
    line_framing framings[max_framings];
    int framing_count;
    bool framing_named;
    bool rs485;    // --rs485: the kernel's RS-485 mode, RTS driving the transceiver
    bool passive;  // --passive: listen to each setting, never send a byte
    int listen_ms; // --listen-time: how long each setting is listened to
    bool parallel; // --parallel: every port at the same time
    // --capture: every frame on the wire to this pcapng file; null for none.
    // Points into the argument vector.
    const char* capture_path;
    // --map, --map-tables, --map-range: each slave found is mapped.
    map_settings map;
    // The ports named that the run does not take (past the 32nd, or past
    // the cut of the -p value): the -p value from its first field not
    // taken (null when none), and the port arguments not taken. Both point
    // into the argument vector.
    const char* unscanned_listed_ports;
    char* const* unscanned_arguments;
    int unscanned_argument_count;
};

constexpr int max_retries = 10;

constexpr int default_listen_ms = 3000;
constexpr int least_listen_ms = 100;
constexpr int most_listen_ms = 3600000; // an hour

// What the run's first line and each port's banners show of the settings.
scan_outline outline_of(const scan_settings& settings);

// Calls `report` with each port the command line named that the run does
// not take (`length` bytes of text, not ended by a zero byte), in the order
// given. Allocates nothing.
void for_each_unscanned_port(const scan_settings& settings, standard_output& out,
                             void (*report)(standard_output& out, const char* port,
                                            std::size_t length));

// With --parallel every port is opened at once: a port named twice (or
// through two paths) would be swept once and then found held by the run
// itself. False, having said which, when one is; asks the file system only,
// so nothing is opened before the answer.
bool each_port_named_once(const scan_settings& settings);

// Where field `index` (from 0) of a comma-separated list begins, empty
// fields skipped as the split skips them; null when the list has fewer.
const char* field_at(const char* list, int index);
