#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/.

The seeds are the frames, line traffic and argument vectors that the unit
and end-to-end tests use. Inputs that once broke a target are kept beside
them under names that start with "regression-" and are not written here.

    reply/         address, register count, start register (2 bytes), a byte
                   of flags (bit 0 function 4, bit 1 the echo first, bits 2
                   to 7 the largest piece a read delivers, less one), then
                   the bytes that came
    identify/      address, a byte of flags (bit 0 Report Server ID, bit 1
                   the echo first, bits 2 to 7 the largest piece, less one),
                   the read code, the object id, then the bytes that came
    classify/      the bytes heard on a busy line
    command_line/  the argument vector, program name first, split at NULs
    ascii/         address, register count, a byte of flags (bit 0 function
                   4, bit 1 the echo first, bits 2 to 7 the largest read,
                   less one), a byte whose bits 0 and 1 pick the baud rate
                   (1200, 9600, 19200, 115200) and whose bits 2 to 7 put a
                   silence of over a second before the reads they number
                   (modulo 6), then the characters that came
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(*data):
    crc = crc16(bytes(data))
    return bytes(data) + bytes([crc & 0xFF, crc >> 8])


def reply(address, *registers):
    body = [address, 3, 2 * len(registers)]
    for value in registers:
        body += [value >> 8, value & 0xFF]
    return with_crc(*body)


def request(address, start, count):
    return with_crc(address, 3, start >> 8, start & 0xFF, 0, count)


def head(address, count, start=0, function=3, echo=False, piece=64):
    flags = (1 if function == 4 else 0) | (2 if echo else 0) | ((piece - 1) << 2)
    return bytes([address, count, start >> 8, start & 0xFF, flags])


REPLY = {
    "one_register_42": head(1, 1) + bytes.fromhex("0103 02 002A 399B"),
    "two_registers_unsigned": head(1, 2) + bytes.fromhex("0103 04 0102 FFFF 5BBF"),
    "byte_count_zero": head(1, 1) + bytes.fromhex("0103 00 20F0"),
    "odd_byte_count": head(1, 3) + bytes.fromhex("0103 05 0001 0002 07 F3CC"),
    "more_than_asked": head(1, 1) + bytes.fromhex("0103 04 0007 0008 4A34"),
    "exception": head(1, 1) + bytes.fromhex("0183 02 C0F1"),
    "input_registers": head(1, 1, function=4) + with_crc(1, 4, 2, 0, 42),
    "other_address": head(2, 1) + bytes.fromhex("0103 02 002A 399B"),
    "bad_crc": head(1, 1) + bytes.fromhex("0103 02 002A 399A"),
    "trailing_garbage": head(1, 1) + bytes.fromhex("0103 02 002A 399B 55"),
    "echo_of_request": head(1, 1, echo=True),
    "echo_then_reply": head(1, 1, echo=True) + bytes.fromhex("0103 02 002A 399B"),
    "echo_in_pieces_then_reply": head(1, 1, echo=True, piece=3) + bytes.fromhex("0103 02 002A 399B"),
    "echo_of_request_register_768": head(1, 1, 768, echo=True),
    "lookalike_of_the_request": head(4, 1, 688) + reply(4, 0xB000),
    "lookalike_then_the_echo_end": head(4, 1, 688, piece=7) + request(4, 688, 1) + reply(4, 0xB000),
    "stray_bytes_then_reply": head(5, 1) + bytes([0, 0xFF]) + reply(5, 258),
    "late_reply_then_reply": head(4, 1) + reply(3, 33) + reply(4, 44),
    "four_bytes": head(1, 1) + bytes.fromhex("0103 02 00"),
    "nothing": head(1, 1),
    "slave_5_258": head(5, 1) + reply(5, 258),
    "slave_17_42": head(17, 1) + reply(17, 42),
    "slave_3_three_values": head(3, 3) + reply(3, 1, 32768, 65535),
    "slave_247_125_values": head(247, 125) + reply(247, *range(125)),
    "slave_247_125_values_behind_echo": head(247, 125, echo=True, piece=16) + reply(247, *range(125)),
    "full_buffer": head(1, 125) + bytes([1, 3, 0xFF]) + bytes(253),
    "flood_with_a_frame_start_at_the_end": head(5, 1) + bytes(254) + bytes([5, 3, 0x20]) + bytes(40),
}

def ident_head(address, server_id=False, echo=False, piece=64, read_code=1, object_id=0):
    flags = (1 if server_id else 0) | (2 if echo else 0) | ((piece - 1) << 2)
    return bytes([address, flags, read_code, object_id])


def objects_reply(address, read_code, conformity, more, next_id, objects):
    body = [address, 0x2B, 0x0E, read_code, conformity, more, next_id, len(objects)]
    for object_id, text in objects:
        body += [object_id, len(text)] + list(text)
    return with_crc(*body)


BASIC = [(0, b"Acme"), (1, b"PM-100"), (2, b"v2.1")]
IDENTIFY = {
    "basic": ident_head(5) + objects_reply(5, 1, 0x81, 0, 0, BASIC),
    "basic_behind_echo": ident_head(5, echo=True, piece=3) + objects_reply(5, 1, 0x81, 0, 0, BASIC),
    "regular_page": ident_head(5, read_code=2, object_id=3)
    + objects_reply(5, 2, 0x82, 0xFF, 5, [(3, b"http://x"), (4, b"Meter")]),
    "escapes": ident_head(5) + objects_reply(5, 1, 0x81, 0, 0, [(0, b'A"\\\x1b[2J\xff')]),
    "exception": ident_head(5) + with_crc(5, 0xAB, 1),
    "wrong_mei": ident_head(5) + bytes([5, 0x2B, 0x0D, 1, 0x81, 0, 0, 0]) + bytes(2),
    "object_past_the_end": ident_head(5) + with_crc(5, 0x2B, 0x0E, 1, 0x81, 0, 0, 1, 0, 40, 65),
    "server_id": ident_head(5, server_id=True) + with_crc(5, 0x11, 3, 0x0A, 0xFF, 0x41),
    "server_id_behind_echo": ident_head(5, server_id=True, echo=True)
    + with_crc(5, 0x11, 3, 0x0A, 0xFF, 0x41),
    "server_id_exception": ident_head(5, server_id=True) + with_crc(5, 0x91, 1),
}

NMEA = (b"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
        b"$GNRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n")
CLASSIFY = {
    "nmea": NMEA,
    "nmea_talker_only": b"$GP",
    "nmea_beidou": b"$BDGSV,1,1,04*00\r\n",
    "at_command": b"AT+CSQ\r\n",
    "at_answer": b"+CSQ: 17,99\r\n\r\nOK\r\n",
    "ok_line": b"\r\nOK\r\n",
    "esp_boot": (b"ets Jan  8 2013,rst cause:2, boot mode:(3,6)\r\n\r\n"
                 b"load:0x40100000, len 2592, room 16\r\n"),
    "modbus_reply": bytes.fromhex("0103 02 002A 399B"),
    "modbus_exception": bytes.fromhex("0183 02 C0F1"),
    "modbus_after_stray_byte": bytes.fromhex("55 0103 02 002A 399B"),
    "modbus_cut_short": bytes.fromhex("0103 02 002A 39"),
    "text_log": b"I (312) wifi: station connected, rssi -61\n",
    "binary": bytes(range(0, 256, 7)),
    "one_text_byte": b"x",
    "one_binary_byte": b"\x00",
    "dollar_g": b"$G",
    "seven_of_ten_text": b"abcdefg\x00\x01\x02",
    "text_180_of_256": b"a" * 180 + b"\x00" * 76,
    "text_179_of_256": b"a" * 179 + b"\x00" * 77,
}


def ascii_frame(*data):
    """':', the bytes and their LRC in upper-case hex, CR LF."""
    lrc = (0x100 - sum(data) % 0x100) % 0x100
    return b":" + bytes(data).hex().upper().encode() + b"%02X\r\n" % lrc


def ascii_head(address, count, function=3, echo=False, read=64, baud=3, silences=0):
    flags = (1 if function == 4 else 0) | (2 if echo else 0) | ((read - 1) << 2)
    return bytes([address, count, flags, baud | (silences << 2)])


REPLY_7 = ascii_frame(7, 3, 2, 0x04, 0xD2)  # :07030204D21E
ASCII = {
    "reply_7_1234": ascii_head(7, 1) + REPLY_7,
    "reply_in_lower_case": ascii_head(7, 1) + REPLY_7.lower(),
    "echo_then_reply": ascii_head(7, 1, echo=True) + REPLY_7,
    "echo_alone": ascii_head(7, 1, echo=True, read=5),
    "strays_then_reply": ascii_head(7, 1, read=3) + b"\x00\xff\r\n" + REPLY_7,
    "colon_restarts": ascii_head(7, 1) + b":0703" + REPLY_7,
    "lf_without_cr": ascii_head(7, 1) + REPLY_7[:-2] + b"\n" + REPLY_7,
    "cr_without_lf": ascii_head(7, 1) + REPLY_7[:-1] + REPLY_7,
    "bad_lrc": ascii_head(7, 1) + b":07030204D21F\r\n" + REPLY_7,
    "exception": ascii_head(1, 1) + ascii_frame(1, 0x83, 2),
    "input_registers": ascii_head(9, 2, function=4) + ascii_frame(9, 4, 4, 0, 1, 0, 2),
    "other_slave_then_reply": ascii_head(4, 1) + ascii_frame(3, 3, 2, 0, 33) + ascii_frame(4, 3, 2, 0, 44),
    "reply_4_b000": ascii_head(4, 1) + ascii_frame(4, 3, 2, 0xB0, 0x00),
    "silence_inside_a_frame": ascii_head(7, 1, read=5, baud=1, silences=0b10) + REPLY_7 + REPLY_7,
    "slow_line": ascii_head(7, 1, read=1, baud=0) + REPLY_7,
    "longest_reply": ascii_head(1, 125) + ascii_frame(1, 3, 250, *range(250)),
    "longest_frame": ascii_head(1, 125) + ascii_frame(1, 3, 250, *range(250), 0),
    "too_long_a_line": ascii_head(7, 1) + b":" + b"A" * 600 + b"\r\n" + REPLY_7,
    "nmea": ascii_head(7, 1) + NMEA + REPLY_7,
    "other_frames_past_a_buffer": ascii_head(1, 1) + ascii_frame(2, 3, 2, 2, 2) * 40
    + ascii_frame(1, 3, 2, 0, 9),
}


def argv(*args):
    return b"\0".join(a if isinstance(a, bytes) else a.encode() for a in args)


COMMAND_LINE = {
    "one_port": argv("kortel", "/dev/ttyUSB0"),
    "long_options": argv("kortel", "--exceptions", "--input-registers", "--retries=3", "p"),
    "long_options_abbreviated": argv("kortel", "--exc", "--retries", "10", "p"),
    "retries_refused": argv("kortel", "--retries=11\x1b", "p"),
    "unknown_long_option": argv("kortel", "---", "p"),
    "total_stop": argv("kortel", "-T", "-S", "/dev/ttyUSB0"),
    "example_three": argv("kortel", "-b", "9600", "-d", "8E1", "-f", "1", "-t", "30", "-o",
                          "200", "/dev/ttyS1"),
    "attached_values": argv("kortel", "-b9600", "-d7E1x", "-f0", "-t300", "-c200", "p"),
    "grouped_flags": argv("kortel", "-TSRvBD", "p"),
    "port_list": argv("kortel", "-p", "a,,b,", "c", "d"),
    "port_list_twice": argv("kortel", "-p", "a", "-p", "b"),
    "forty_ports": argv("kortel", "-p", ",".join("/dev/ttyUSB%d" % i for i in range(40))),
    "help": argv("kortel", "-h", "-x"),
    "missing_value": argv("kortel", "-b"),
    "unknown_option": argv("kortel", "-x", "-h"),
    "no_port": argv("kortel", "-f", "10", "-t", "5"),
    "from_above_to": argv("kortel", "-f", "10", "-t", "5", "p"),
    "to_not_a_number": argv("kortel", "-t", "abc", "p"),
    "huge_numbers": argv("kortel", "-f", "-99999999999999999999", "-t", "99999999999999999999",
                         "-o", "2147483648", "-r", "-2147483649", "-c", "-4", "p"),
    "double_dash": argv("kortel", "-v", "--", "-v", "p"),
    "option_after_port": argv("kortel", "p", "-v"),
    "odd_data_format": argv("kortel", "-d", b"\xff\xfe\x01", "-d", "8o", "p"),
    "empty_arguments": argv("kortel", "-p", "", "-b", "", ""),
    "framing_both": argv("kortel", "--framing=ascii,rtu", "-T", "p"),
    "framing_refused": argv("kortel", "--framing", "rtu,,ascii", "p"),
    "framing_unknown": argv("kortel", "--framing=rtu,\x1b[2J", "p"),
}


def write(directory, seeds):
    path = os.path.join(HERE, "corpus", directory)
    os.makedirs(path, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("reply", REPLY)
    write("identify", IDENTIFY)
    write("classify", CLASSIFY)
    write("command_line", COMMAND_LINE)
    write("ascii", ASCII)
