#include "scan/identify.h"

#include "common/signals.h"

namespace {

constexpr int max_stream_requests = 8;

// A device may take its time over a function it does not know, and drop
// whatever comes meanwhile (a libmodbus server answers only after its own
// half-second timeout, and then flushes its input): a request sent before
// that answer would be lost, and with it the next units' probes. So
// identification waits at least a second, which only found slaves pay for.
constexpr int least_identification_wait_ms = 1000;

int identification_wait_ms(int timeout_ms)
{
    return timeout_ms > least_identification_wait_ms ? timeout_ms : least_identification_wait_ms;
}

const std::uint8_t* reply_frame(const exchange& x)
{
    return x.collector.held + x.collector.reply_start;
}

// One exchange after the silence; true when an exact reply (not an
// exception) came.
bool ask_after_silence(exchange& x, port& p, const std::uint8_t* request, int length,
                       int timeout_ms)
{
    pause_after_exchange(x, p);
    if (stop_requested())
        return false;
    return ask(x, p, request, length, timeout_ms, false).outcome == exchange_outcome::answered;
}

// Reads one identification stream (basic or regular) into `identity`.
// Returns the conformity level of the first page, or -1 when no page came.
int read_stream(exchange& x, port& p, int address, std::uint8_t read_code, int timeout_ms,
                device_identity& identity)
{
    int conformity = -1;
    int object = 0;
    for (int request_number = 0; request_number < max_stream_requests; ++request_number) {
        std::uint8_t request[8];
        const int length = build_identification_request(address, read_code, object, request);
        identification_page page{};
        if (!ask_after_silence(x, p, request, length, timeout_ms)
            || !take_identification(reply_frame(x), x.collector.reply_length, read_code, identity,
                                    page))
            break;
        if (conformity < 0)
            conformity = page.conformity;
        if (!page.more_follows)
            break;
        object = page.next_object;
    }
    return conformity;
}

} // namespace

void ask_identity(exchange& x, port& p, int address, int timeout_ms, device_identity& identity)
{
    timeout_ms = identification_wait_ms(timeout_ms);
    identity.source = identity_source::none;
    for (identity_object& object : identity.objects)
        object.present = false;
    identity.server_id_length = 0;
    const int conformity = read_stream(x, p, address, basic_identification, timeout_ms, identity);
    if (conformity >= 0 && regular_objects_offered(conformity))
        read_stream(x, p, address, regular_identification, timeout_ms, identity);
    if (has_objects(identity))
        return;
    std::uint8_t request[8];
    const int length = build_server_id_request(address, request);
    if (ask_after_silence(x, p, request, length, timeout_ms))
        take_server_id(reply_frame(x), x.collector.reply_length, identity);
}
