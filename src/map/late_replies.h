// The replies of a slave that may still come, so that none is ever taken
// for the reply to another request. Pure: the driver (map/map_device.h)
// says what each request got and when, and asks whether a read may go out,
// what a frame that came in its wait is, and which request can settle what
// is still owed.
//
// An RTU reply names neither the address nor the count it answers: the
// reply to 10 registers at 0 and the reply to 10 registers at 200 look
// alike, and a slave that answers later than the wait has its reply to one
// read come in the wait for the next. A slave answers its requests in the
// order they came, each once at most: so once a request got a reply that
// can be its own only, every request before it has had its reply or never
// will. Until then each request that got no reply of its own may still be
// answered (it is "owed"), and
//   - a read goes out only when its reply's length differs from that of
//     every read owed, the very same read aside (it is answered alike);
//   - a frame in the length of a read owed, in the wait for another, is
//     that read's late reply: proof that the slave needs a longer wait;
//   - an exception reply, alike for every read of a function, proves
//     nothing while another read of that function is owed; a read whose
//     reply can be its own only (a "settling" read) is asked first, and a
//     read known to answer with data that gets an exception has met a late
//     reply.
#pragma once

#include "modbus/tables.h"

#include <cstdint>

// A read (functions 1 to 4) as the map asks it.
struct read_request {
    std::uint8_t function;
    int first;
    int count;
};

struct owed_read {
    read_request request;
    std::int64_t sent_us; // the end of its transmission, on the monotonic clock
};

// More reads owed than a map ever leaves unsettled: a slave's silent
// blocks are settled by its check after four of them.
constexpr int most_owed_reads = 32;

struct owed_replies {
    owed_read owed[most_owed_reads]; // the oldest first
    int count;
};

// What came in a request's wait from the slave: a reply with the request's
// function, or the start of a frame with another.
enum class frame_kind { none, data, exception, other_function };

struct frame_seen {
    frame_kind kind;
    int data_bytes;        // of data: the byte count it carries
    std::int64_t at_us;    // when its first byte came (at the latest)
    std::uint8_t function; // of another function's frame, without the exception flag
};

enum class frame_judgement {
    own,      // the request's own reply (or that of the very same read owed)
    late,     // the late reply to a read owed: `late_us` after it was sent
    doubtful, // an exception that may be the reply to another read owed
    none,     // nothing that answers the request
};

struct judged_frame {
    frame_judgement judgement;
    std::int64_t late_us;
};

// The data bytes of the reply to `request`: 2 a register, 1 for each
// started 8 bits.
int reply_data_bytes(const read_request& request);

// Whether `request` may go out: no read owed but the very same one has a
// reply of its length, and there is room left to owe it.
bool may_ask(const owed_replies& owed, const read_request& request);

// What the frame that came in the wait for `asked` is. `expects_data`: the
// read is known to answer with data (its addresses were found present).
judged_frame judge_frame(const owed_replies& owed, const read_request& asked, bool expects_data,
                         const frame_seen& frame);

// The first whole frame from `address` among the `count` bytes received
// (`at_us`: when each came) that answers a read owed of its function, with
// either layout (an exception, or a read's data): a reply late enough to
// come before the one the wait took, or in a wait that took none. `late`
// when there is one.
judged_frame late_frame_among(const owed_replies& owed, std::uint8_t address,
                              const std::uint8_t* bytes, const std::int64_t* at_us, int count);

// `asked` (sent at `sent_us`) got its own reply: nothing asked before it is
// owed any more, and `asked` itself only when a read the very same was
// owed, whose reply this may have been.
void note_own_reply(owed_replies& owed, const read_request& asked, std::int64_t sent_us);

// `asked` got no reply of its own: it is owed.
void note_no_reply(owed_replies& owed, const read_request& asked, std::int64_t sent_us);

// Whether a read of `function` is owed.
bool owes_function(const owed_replies& owed, std::uint8_t function);

// The slave was given time enough for every reply owed to come and go.
void forget_owed(owed_replies& owed);

// Whether a reply to `request` settles every read owed but itself: with
// `expects_data`, no other read owed of its function has a reply of its
// length (an exception is then a late reply); otherwise no other read of
// its function is owed at all. The very same read may be owed only as the
// last owed (asked again after it got no reply): its reply then answers
// one sending or the other, and either way every read owed before them.
bool settles(const owed_replies& owed, const read_request& request, bool expects_data);

// What a settling read may be made of: the request that found the slave,
// the addresses of the table mapped found present so far, and a read of the
// other register table.
struct settling_sources {
    read_request found_by;
    bool found_by_data; // it was answered with data
    std::uint8_t table_function;
    const address_range* ranges; // present, in order
    int range_count;
    int largest; // the largest read the device took
};

// The first that settles of: the request that found the slave; a read of
// addresses found present (the latest range first), in whichever count
// settles; a read of one address of another table (input registers,
// holding registers, coils, discrete inputs, the mapped one aside) where
// the request that found the slave read, which the reads of the table owe
// nothing to. A read not owed comes before one owed already, whose reply
// may leave it owed still. False when none settles.
bool choose_settling_read(const owed_replies& owed, const settling_sources& sources,
                          read_request& chosen, bool& expects_data);
