#include "help.hpp"

namespace sim {

// Returns a pointer to a string literal, which has static storage duration: it stays valid until
// the process ends, the caller must neither free nor modify it, and each call costs no more than
// returning an address. It is never null, and it can be called before any option has been parsed,
// as it depends on none. The text ends with a newline of its own, so a caller that prints it need
// not add one. It holds percent signs (%XX, %3A, kill %1), so it has to be printed as data, as
// with fputs or a stream, and not passed as a printf format.
const char* help_text()
{
    // A raw literal, so the line breaks, the indentation and the backslashes ending the sample
    // shell lines reach the reader as typed; a parenthesis directly followed by a double quote
    // would end it early. Figures to recompute when a rule changes: --wire-time, (8 + 255) * 11
    // bits / 115200 = 25.1 ms; turnaround at 19200-8N1, 3.5 * 10 bits / 19200 = 1.82 ms, rounded
    // up to 2, plus 1 = 3 ms; longest object, 256 less 8 header bytes, id, length and 2 of CRC =
    // 244; LRC of 01 03 00 00 00 01, sum 05, negated FB.
    return R"(Usage: kortel-sim --link PATH [options] [SLAVE...]
       kortel-sim --gateway KIND --listen HOST:PORT [options] [SLAVE...]

Serves simulated Modbus RTU or ASCII slaves on a pseudo-terminal, so that a
scanner or any Modbus master can be tried without a serial adapter or a
bus, or behind a simulated gateway on TCP (see Gateway mode below). The
slaves answer function 1 (read coils), function 2 (read discrete inputs),
function 3 (read holding registers), function 4 (read input registers),
function 0x11 (report server id) and function 0x2B with MEI type 0x0E (read
device identification). PATH becomes a symbolic link to the terminal device
(/dev/pts/N) that the master opens.

Options:
  --link PATH          create the symlink PATH -> /dev/pts/N (required); an
                       existing symlink at PATH is replaced, anything else
                       there is refused. Removed on exit.
  --log FILE           append each request frame received to FILE, one line
                       of hex bytes per frame: 01 03 00 00 00 01 84 0A
                       (bytes that form no request are not logged). An
                       ASCII request is logged in its RTU form, whatever
                       slave it is for: the address, the PDU and the CRC-16
                       computed for them, as if it had come in RTU
                       (:010300000001FB CR LF is 01 03 00 00 00 01 84 0A),
                       so that a reader of the log need not know the
                       framing
  --background         once ready, fork: the parent prints the pid of the
                       serving process on stdout and exits 0; as a gateway
                       it prints the ready line after the pid, as the port
                       may be known from it alone
  --pid-file FILE      write the pid of the serving process to FILE
                       (removed on exit)
  --lifetime SEC       exit after SEC seconds, fractions allowed (default
                       600), so that a forgotten simulator does not linger
  --wire-time          hold every reply until a real line at the baud rate
                       the master set would have carried the request and
                       the reply, 11 bits a character (a reply of 255 bytes
                       after a request of 8 comes 25.1 ms after the request
                       at 115200 baud), and write it whole then; in ASCII
                       the characters of the frames, ':' and CR LF
                       included
  --hangup-after N     after the Nth request, answered as usual, close the
                       terminal and exit, as when a USB adapter is pulled:
                       the master's writes then fail with EIO and its reads
                       return 0. The reply is given time to be read first.
  --echo               send every byte received back onto the line before
                       any reply, as some 2-wire RS-485 adapters do
  --echo-split N       echo as an adapter whose echo comes in pieces: of
                       what each read of the line brings (a request, as a
                       rule), the first N bytes (1 to 7) at once and the
                       rest --echo-gap milliseconds later. Implies --echo.
                       Replies wait for the whole echo: one with delay=
                       comes at the later of its delay and the echo's end.
  --echo-gap MS        the pause inside a split echo, 0 to 1000 (default 5)
  --chatter KIND[:MS]  other traffic on the line, one unit every MS
                       milliseconds (default 50), requests or not; MS 0
                       floods the line. KIND is one of
                         nmea    GPS sentences ($GPGGA, $GNRMC, ...)
                         at      modem lines (AT+CSQ, +CSQ: 17,99, OK)
                         esp     an ESP8266/ESP32 boot log (ets ..., load:...)
                         modbus  replies of other slaves to another master,
                                 in RTU whatever --framing says
                         text    plain printable log lines
                         binary  bytes that are neither text nor Modbus
                       None but modbus ever holds a Modbus frame, RTU or
                       ASCII.
  --noise MODE         random bursts of 1 to 6 bytes. MODE between: only
                       when no reply is due, 0.5 to 1 ms after a reply or
                       after a request that no slave answers; never while
                       the master has not read the reply, and never once
                       it sends again or the moment has passed (a busy
                       machine), so that a correct master loses no reply
                       to it. MODE during:
                       at random times, also inside trickled replies
                       (which it may spoil). A burst never holds an RTU
                       frame with a good CRC, and its bytes are never ':'
                       (3A) or LF (0A), so that no Modbus ASCII frame can
                       begin or end in them.
  --seed N             seed of the noise, the chatter and the bytes of a
                       garbled reply or poll (default 1)
  --framing KIND       rtu (the default) or ascii: the framing that every
                       slave speaks unless it names its own (the slave
                       options ascii and rtu), and that of the bus's own
                       master (--poll). See Modbus ASCII below. The
                       pseudo-terminal only: --gateway refuses ascii.
  -h, --help           show this text

A master of its own (the pseudo-terminal only):
  --poll ADDR:FUNCTION:START:COUNT
                       a request of the bus's own master, which polls the
                       slaves as a PLC or a SCADA poller does on a bus that
                       the terminal only listens to. Given up to 64 times:
                       the entries go out in turn, over and over, for the
                       simulator's whole life. Each is the 8-byte frame
                       ADDR FUNCTION START COUNT CRC, or with --framing
                       ascii the same bytes as the 17-character ASCII frame
                       ':' ADDR FUNCTION START COUNT LRC CR LF; ADDR 0 to
                       247 (0 is a broadcast), FUNCTION 1 to 127, START and
                       COUNT 0 to 65535, decimal or hex (0x2A)
  --poll-period MS     one request every MS milliseconds, 1 to 60000
                       (default 100), on the monotonic clock. As a master
                       waits for the reply, a request due before the
                       reply to the one before is over goes out the
                       turnaround (below) after it; a simulator held up
                       for longer than MS skips the polls missed.
  --bus BAUD-DPS       the setting the master and the slaves talk at, as
                       line= takes it (default 19200-8N1)
  The terminal hears both directions, as through an RS-485 adapter on the
  bus: the request, then the addressed slave's reply in a write of its own
  after the turnaround, the silence of 3.5 characters at --bus
  (1.75 ms above 19200 baud) rounded up to whole milliseconds, plus 1 ms
  (3 ms at 19200-8N1, 6 ms at 9600-8O1), plus delay=. The slave answers
  as it would answer the terminal's master, with its values and every
  option (exception=, only=, count=, badcrc, from=, junk=, extra=,
  trickle=); to a read (functions 1 to 4) as to the terminal's master
  (coils and discrete inputs only with coils= and discrete=), to any other
  function with exception 1 (illegal function), or exception 3 (illegal
  data value) to 0x11 and 0x2B, whose requests are not 8 bytes long. An
  address without a slave, a silent slave, a slave whose line= is not
  --bus (baud rate, data bits, parity and stop bits) and a slave that
  speaks another framing than --framing answer nothing; the others answer
  in the master's framing, the turnaround being the same in ASCII.
  While the terminal is set otherwise than --bus, in what a pty can tell
  (the baud rate, 2 stop bits and odd parity: see the limits), the request
  and the reply each go out as as many random bytes drawn from --seed, as a
  UART at the wrong setting delivers noise, in which a listener finds no
  frame with a good CRC (request, reply or exception reply), not even with
  the noise just before, and no ASCII frame: those bytes are never ':' or
  LF. The master's requests are neither logged by --log nor counted by
  --hangup-after; the terminal's own requests are answered as ever, besides
  (nothing keeps the two masters from colliding). While the terminal is not
  read and its input is full, the polls due are dropped, as a bus runs on
  whoever listens.

Gateway mode:
  --gateway KIND       listen on TCP in place of the pseudo-terminal, as a
                       gateway with the slaves behind it. KIND is one of
                         tcp           Modbus TCP: MBAP frames, no CRC
                         rtu-over-tcp  RTU frames as on a serial line, CRC
                                       and all, carried over TCP
                       It needs --listen and refuses --link, --chatter,
                       --noise, --hangup-after and the master's options,
                       which belong to the pseudo-terminal, and --framing
                       ascii and slaves with ascii: its connections carry
                       Modbus TCP or RTU.
  --listen HOST:PORT   where to listen: HOST a numeric IPv4 address
                       (127.0.0.1) or an IPv6 address in brackets ([::1]),
                       never a name; PORT 0 takes a free port, which the
                       ready line tells
  --absent exception[:MS]
  --absent silent      tcp only: what a request to a unit that is not one
                       of the slaves gets (unit ids 0 and 248 to 255
                       included): exception 11, gateway target device
                       failed to respond (the function plus 0x80, then
                       0B), MS milliseconds after the request (default
                       exception:0), or no reply at all
  --close-after N      close each connection as soon as its Nth request
                       has been read, without answering it
  --accept-limit K     accept K connections in all, then close the
                       listening socket, so that further connects are
                       refused (and any still waiting in the listen queue
                       reset); the simulator runs on until its lifetime
                       ends or a signal comes
  --stop-reading-after N
                       after a connection's Nth request, answered as
                       usual, never read from it again and answer nothing
                       more (replies already due still go out); it stays
                       open until the master closes it
  Connections are served one at a time: others wait in the listen queue
  until the one before has ended (the master closed it, or a fault above
  did). Each starts afresh: a late reply or half a request of one never
  reaches the next. --close-after and --stop-reading-after count the
  requests of each connection; requests never read are not logged.

  tcp: a request is an MBAP frame, TRANSACTION (2 bytes) PROTOCOL (2 bytes,
  0000) LENGTH (2 bytes, how many follow) UNIT, then the PDU: the function
  and its data, without a CRC. The log has each whole frame. A unit that is
  one of the slaves answers as it does on the serial line, in a frame with
  the request's transaction id and unit id: TRANSACTION 0000 LENGTH UNIT
  PDU. Of the slave options, base=, input=, input_base=, only=, exception=,
  count=, delay=, silent, server_id=, the identification ones and those of
  sparse tables (regs= to quiet_after=) apply as on the line; from= puts
  ADDR2 in the unit id; trickle= sends the frame one byte at a time; line=
  is ignored (the slave answers whatever it names), and so are badcrc,
  junk= and extra=, which belong to a serial line. A PDU
  that is none of the requests above gets exception 1 (illegal function),
  or exception 3 (illegal data value) when its function is one of them and
  its length is not. Frames with another protocol id than 0 are ignored; a
  LENGTH below 2 or above 254 closes the connection, as nothing after it
  can be framed. The replies to requests sent without waiting each come
  after their own delay and may overtake one another.

  rtu-over-tcp: the stream carries what the serial line would. Requests are
  found and answered as on the pseudo-terminal, with every slave option
  (line= slaves always answer: there is no line setting), --echo and
  --echo-split included; an address with no slave gets no answer.

Readiness: in the foreground, one line "ready /dev/pts/N" is printed once
the link exists and the slaves are served; as a gateway, once it listens,
"ready KIND HOST:PORT" with the port bound, e.g. "ready tcp
127.0.0.1:40123" or "ready rtu-over-tcp [::1]:40124". SIGTERM or SIGINT
end it cleanly.

Slaves: ADDR[=V0,V1,...][:OPTION[:OPTION...]]
  ADDR is 1 to 247. V0, V1, ... are the holding registers from register
  BASE on, decimal or hex (0x2A); all other registers read 0. OPTIONs:
    base=N          register number of V0 (default 0)
    input=I0,I1,... the input registers (function 4) from register
                    INPUT_BASE on, decimal or hex; all others read 0
    input_base=N    register number of I0 (default 0)
    only=FUNCTION   answer only function 3 or only function 4; the other
                    gets exception 1 (illegal function), whatever
                    exception= says, as from a device without that table
    line=BAUD-DPS   answer only while the master has set the line so,
                    e.g. 9600-8N1, 38400-8E1, 19200-8O2 (see the limits)
    delay=MS        answer after MS milliseconds; other requests are served
                    meanwhile, so a late reply can arrive after the next
                    request, garbled if the master has changed the line's
                    setting since (see the limits)
    trickle=MS      send the reply one byte at a time, MS ms apart
    exception=CODE  answer with the exception reply ADDR 83 CODE CRC
                    (ADDR 84 CODE CRC to function 4)
    badcrc          spoil the CRC of the reply
    from=ADDR2      put ADDR2 in the reply's address byte
    silent          see requests (they are logged) but never answer
    count=B         put B in the byte-count field; the data bytes stay
                    those requested, the CRC covers what is sent
    extra=HEX       append these bytes to the reply (e.g. extra=FFEE01)
    junk=HEX        send these bytes just before the reply, in the same
                    write (with trickle=, together with its first byte),
                    like the 00 or FF some transceivers emit as they turn
                    the line round (e.g. junk=00)
    server_id=HEX   answer function 0x11 with ADDR 11 COUNT HEX CRC: 1 to
                    251 bytes, as many as HEX gives (e.g. server_id=2AFF)
    vendor=TEXT     identification object 0, VendorName
    product=TEXT    object 1, ProductCode
    revision=TEXT   object 2, MajorMinorRevision
    url=TEXT        object 3, VendorUrl
    name=TEXT       object 4, ProductName
    model=TEXT      object 5, ModelName
    application=TEXT
                    object 6, UserApplicationName
                    Objects 0 to 2 are the basic ones, 3 to 6 the regular
                    ones. TEXT goes out as given, except that %XX (two hex
                    digits) stands for the byte XX: %3A for ':', %25 for
                    '%', %1B for ESC, %FF for the byte FF. An empty TEXT is
                    an object of length 0; an object holds at most 244
                    bytes.
    conformity=N    the conformity level sent, 0 to 255, decimal or hex
                    (default 0x81, or 0x82 if any regular object is given)
    id_per_reply=N  at most N objects (1 to 7, default 7) in one reply;
                    the rest follow in further replies, each after one
                    that says more follows (FF) and the next object id to
                    ask for
    id_fault=KIND   identification replies a master must survive. KIND
                    overrun: the last object's length byte says 10 more
                    bytes than are sent (the CRC covers what is sent);
                    endless: every reply says more follows, with the
                    object id asked for as the next, so the stream never
                    ends; mei: MEI type 0D in place of 0E
    regs=RANGES     a sparse table of holding registers: only the
                    addresses RANGES lists exist, e.g.
                    regs=0-99,1000,40001-40010 (ranges and single
                    addresses, 0 to 65535, in any order, overlapping or
                    not; empty, none exists). A read that holds any other
                    address gets exception 2 (illegal data address), as
                    from pymodbus's sparse data blocks. Present registers
                    read V0, V1, ... where the values cover them and
                    their own address elsewhere (register 1000 reads
                    1000). Without regs=, every address exists.
    inregs=RANGES   the same for the input registers (function 4); those
                    that input= does not cover read their own address
    coils=RANGES    the coils (function 1) that exist; a coil reads 1 at
                    an odd address and 0 at an even one. Without coils=,
                    the slave has no coils: exception 1 (illegal
                    function) to function 1
    discrete=RANGES the discrete inputs (function 2) that exist; one
                    reads 1 at an address divisible by 3. Without
                    discrete=, exception 1 to function 2
    maxblock=N      a read of more than N registers or bits (1 to 2000)
                    gets exception 3 (illegal data value), as from a
                    device with a small buffer; exception 3 also comes
                    for more than 125 registers or 2000 bits
    silent_missing  no reply at all to a read that holds an address its
                    table lacks (in place of exception 2)
    quiet_after=N   answer the first N requests to this slave as usual,
                    then none ever again, as a device that lost its power
    ascii           speak Modbus ASCII whatever --framing says: answer
                    requests in ASCII alone, in ASCII
    rtu             speak RTU whatever --framing says
  An RTU slave answers only a well-formed request with a correct CRC to its
  address (an ASCII slave: see Modbus ASCII): ADDR 03 START COUNT CRC or ADDR
  04 START COUNT CRC (8 bytes), the same with 01 or 02, ADDR 2B 0E CODE
  OBJECT CRC (7 bytes), ADDR 11 CRC (4 bytes). To function 3 or 4 it answers
  with the registers asked for from the table of that function; to function 1
  or 2 with the bits, ADDR 01 BYTES DATA CRC, one byte for each started 8
  bits, the first bit in the lowest bit of the first byte. Like a real device
  it checks the function first (exception 1), then the count (exception 3
  outside 1..125 registers, 1..2000 bits, or past maxblock=), then the
  addresses (exception 2 for a range past address 65535, or one that holds an
  address a sparse table lacks). Without server_id= it answers function 0x11
  with exception 1, ADDR 91 01 CRC. To read device id code 01 it sends the
  basic objects it has, to code 02 the basic and regular ones, in the order
  of their ids from the object id asked for on, as many in each reply as
  id_per_reply= and the 256 bytes of a frame allow: ADDR 2B 0E CODE
  CONFORMITY MORE NEXT COUNT, then of each object its id, its length and its
  bytes, CRC. An object id past the last object of that stream starts it
  again at object 0. Other codes get exception 3 (ADDR AB 03 CRC); a slave
  without any object answers function 0x2B with exception 1 (ADDR AB 01 CRC).
  line=, delay=, trickle=, badcrc, from=, silent, extra= and junk= apply to
  the replies of every function; only=, exception= and count= concern
  functions 3 and 4 alone (only= refuses functions 1 and 2 as well),
  maxblock= and silent_missing functions 1 to 4. Bytes that do not form a
  request are skipped one by one; a request that comes whole after the start
  of one still unfinished is answered, and the unfinished one forgotten.

Modbus ASCII:
  A frame is ':', then the address, the function and the data, each byte
  as two hex digits, then the LRC as two hex digits, then CR LF. The LRC
  is the two's complement of the 8-bit sum of the bytes (not of the
  characters): slave 1 asked for holding register 0 is :010300000001FB
  CR LF, and with the value 42 it answers :010302002AD0 CR LF. Slaves send
  upper case and take either case. A frame is 513 characters at most; one
  with a wrong LRC, an odd number of hex digits, any other character
  between its ':' and its CR LF, or a CR not followed by LF is no request.
  Characters before ':' are skipped, and a ':' inside a frame starts a new
  one.
  The pseudo-terminal carries both framings at once: an ASCII slave
  answers only requests in ASCII with a good LRC, an RTU slave only RTU
  requests, each in its own framing; a request in the other framing is
  noise to a slave (quiet_after= does not count it), but it is logged.
  An ASCII slave answers what an RTU slave would, framed in ASCII, and
  every slave option applies as in RTU: badcrc spoils the LRC (inverted),
  junk= and extra= go before and after the frame as raw bytes, trickle=
  sends one character at a time, delay=, line=, exception=, from=,
  silent, the identification and sparse table options, quiet_after=,
  --echo, --hangup-after and --wire-time (counting characters) work
  alike. As an ASCII frame gives its length, a request of a function not
  listed above gets exception 1 (illegal function), and one of a function
  listed with the wrong length exception 3 (illegal data value), as in
  Modbus TCP.

Trying it by hand:
  kortel-sim --link /tmp/ttySIM --log /tmp/requests.log \
      1=100,200 17=0x1234:line=19200-8N1 &
  kortel -t 20 /tmp/ttySIM        finds slave 1 (17 is not at 115200)
  kortel -B -t 20 /tmp/ttySIM     finds 1 at every baud rate, 17 at 19200
  Any other Modbus RTU master works the same way, e.g.
  mbpoll -m rtu -b 115200 -P none -a 1 -r 1 -c 2 -1 /tmp/ttySIM
  (add -t 3 to read input registers with function 4, or use -u instead of
  -r and -c to send function 0x11 to a slave with server_id=)
  /tmp/requests.log shows the requests the master sent. Stop the simulator
  with kill %1 (or Ctrl-C when it runs in the foreground).
  The same slaves behind a Modbus TCP gateway on port 1502:
  kortel-sim --gateway tcp --listen 127.0.0.1:1502 1=100,200 &
  mbpoll -m tcp -p 1502 -a 1 -r 1 -c 2 -1 127.0.0.1
  Modbus ASCII slaves, slave 5 in RTU among them, heard by any ASCII master:
  kortel-sim --link /tmp/ttySIM --framing ascii 1=100,200 5=7:rtu &
  A bus that a master of its own polls at 9600-8O1, every 200 ms: slave 1
  read from register 100, slave 2 refusing, address 9 missing:
  kortel-sim --link /tmp/ttySIM --bus 9600-8O1 --poll-period 200 \
      --poll 1:3:100:2 --poll 2:4:0:1 --poll 9:3:0:1 \
      1=5,7:base=100 2:exception=2 &
  Read /tmp/ttySIM at 9600 baud, odd parity, to hear its frames whole.

Limits of a pseudo-terminal (Linux):
  A pty carries bytes, not bits: the baud rate, parity and stop bits change
  nothing about what arrives (late replies apart, see below), and there is
  no timing on the wire other than when the bytes are written. The settings
  are kept only so that line= slaves and late replies can check them:
  Linux keeps the baud rate, 2 stop bits (CSTOPB) and odd parity (PARODD)
  as set, but forces 8 data bits and clears PARENB. So line= compares the
  baud rate, the stop bits and whether parity is odd: 9600-8N1, 9600-8E1
  and 9600-7E1 (the usual setting of Modbus ASCII) cannot be told apart.
  For the same reason glibc's
  tcsetattr() fails with EINVAL when asked for parity while the result
  equals the settings in force, e.g. going from 9600-8N1 to 9600-8E1.
  The settings stay in force between masters while the simulator runs.
  A reply goes out at the setting its request came at: a part of it written
  after the master has changed the baud rate, the stop bits or odd parity
  (a reply held back by delay= or trickle=) is replaced by as many random
  bytes drawn from --seed, as a reply sent at 9600 baud and read at 19200
  is noise. They never hold a reply with a good CRC. Changes the pty cannot
  show, such as from 8N1 to 8E1, garble nothing.
  Bytes not yet read by the master when the simulator closes the line are
  lost.
)";
}

} // namespace sim
