// The run as JSON Lines on standard output (--json): one object per slave
// found or heard, one per table mapped, one per port when it is done, one at
// the end; each on a line of its own, flushed at once. Every object begins
// with "event", which names it. Keys come in a fixed order, for scripts and
// people.
#pragma once

#include "common/line_setting.h"
#include "modbus/device_identity.h"
#include "modbus/exchange_result.h"
#include "report/heard.h"
#include "report/json_writer.h"
#include "report/map_messages.h"
#include "report/output.h"

#include <cstddef>

// `listened`: a port listened to (--passive) to the end of its sweep.
enum class port_status { scanned, listened, cannot_open, given_up, in_use, interrupted };

// {"event":"slave","port":P,"address":N,"baud":N,"format":"8N1",
//  "function":3,"start_register":N,"values":[...]}, with "exception" and
// "exception_name" in place of "values" for an exception, and last, when
// `identity` is given, "identity":{...}, "server_id":"0A FF" or
// "identity":null.
void json_slave(standard_output& out, const char* port, int address, const line_setting& line,
                int function, int start_register, const exchange_result& result,
                const device_identity* identity);

// {"event":"heard","port":P,"address":N,"baud":N,"format":"8N1",
//  "function":F,...}: a kind of exchange a slave was heard answering
// another master. The span its request names follows the function, under
// the name of what it numbers: "start_coil", "start_input" or
// "start_register" with "count", or "subfunction"; none for a function
// whose request names none. Then "values" (registers, or bits as 0 and 1;
// empty where the reply carries none) or "exception" and "exception_name".
void json_heard_slave(standard_output& out, const char* port, const line_setting& line,
                      const exchange_kind& kind, const exchange_result& result);

// {"event":"unanswered","port":P,"address":N,"baud":N,"format":"8N1",
//  "asked":N}: an address the master asked that never answered.
void json_unanswered(standard_output& out, const char* port, int address, const line_setting& line,
                     int asked);

// {"event":"setting","port":P,"baud":N,"format":"8N1","elapsed_seconds":X,
//  "frames":N,"exchanges":N,"crc_failures":N,"bytes_in_no_frame":N,
//  "answers_left_out":N,"framing_errors":N,"parity_errors":N}: what one
// setting's window heard; the line errors are null where the port does not
// count them.
void json_heard_setting(standard_output& out, const char* port, const line_setting& line,
                        const heard_counts& counts);
// "baud":N,"format":"8N1" as the messages show them, or for a port reached
// over the network "baud":null,"format":"tcp": the members of every object
// that names the line a slave answered on.
void json_line_setting(json_writer& w, const line_setting& line);

// {"event":"port","port":P,"status":S}, with "error" (cannot_open) or
// "traffic" (given_up, null when nothing came).
void json_port(standard_output& out, const char* port, port_status status, const char* error,
               const char* traffic);

// {"event":"port","port":P,"status":"not_scanned"}: a port the command line
// named that the run does not take (`length` bytes of its text).
void json_port_not_scanned(standard_output& out, const char* port, std::size_t length);

// {"event":"unit_identifier_ignored","port":P,"units":N}
void json_unit_identifier_ignored(standard_output& out, const char* port, int unit_count);

// {"event":"table_full","rows":247,"left_out":N}: the slaves found past the
// results table's capacity, which every one of them was reported before.
void json_table_full(standard_output& out, int rows, int left_out);

// {"event":"done","found":N,"elapsed_seconds":X,"stopped":B,"interrupted":B}
void json_done(standard_output& out, int found, long long elapsed_ms, bool stopped,
               bool interrupted);

// {"event":"capture","file":F,"dropped_frames":N}: frames the capture
// file's reader did not take in time, missing from the file.
void json_capture_dropped(standard_output& out, const char* path, int frames);

// {"event":"map","port":P,"address":N,"baud":N,"format":"8N1",
//  "table":"holding","function":3,"from":F,"to":T,
//  "spans":[{"from":F,"to":T},...],"table_absent":B,
//  "ranges":[{"from":F,"to":T,"values":[...]},...],"requests":N,
//  "elapsed_seconds":X,"late_replies":B,"complete":B}, and for a map cut
//  short "cut_at":N,"cut_reason":"slave_silent"|"interrupted"|"port_failed"
//  |"too_late". From and to are the first and last address of the spans.
void json_map(standard_output& out, const char* port, int address, const line_setting& line,
              const table_map& map);
