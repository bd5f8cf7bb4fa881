#include "port/name_lookup.h"

#include "common/fd_wait.h"
#include "common/limits.h"
#include "common/signals.h"
#include "port/endpoint.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

// A run takes at most max_ports ports and looks each one's name up once, when it
// is opened; connecting again uses the addresses found then.
constexpr int lookup_slots = max_ports;

// A signal that comes just before a wait begins does not cut that wait
// short; in slices, a stop is still seen within one of them.
constexpr std::int64_t slice_us = 50000;

struct lookup_slot {
    gaicb request;
    addrinfo hints;
    char host[max_host_length + 1];
    char service[8];
};

lookup_slot slots[lookup_slots];
// Ports swept at once look their names up at the same time.
std::atomic<int> slots_used{0};

// Cancels the lookup, or leaves it to run on when it is past cancelling:
// its slot is never touched again.
void abandon(gaicb& request)
{
    // One that ended just now after all: what it found is not wanted.
    if (gai_cancel(&request) == EAI_ALLDONE && gai_error(&request) == 0)
        freeaddrinfo(request.ar_result);
}

// Waits, a slice at a time, until the lookup ends, the deadline passes or a
// stop is asked for.
lookup_end wait_for_lookup(gaicb& request, const deadline& until, const char*& why)
{
    const gaicb* const list[] = {&request};
    for (;;) {
        const int state = gai_error(&request);
        if (state == 0)
            return lookup_end::resolved;
        if (state != EAI_INPROGRESS) {
            why = gai_strerror(state);
            return lookup_end::failed;
        }
        if (stop_requested() || look_for_output_hang_up()) {
            why = "interrupted";
            return lookup_end::stopped;
        }
        std::int64_t left_us = remaining_us(until);
        if (left_us <= 0) {
            why = "the name lookup timed out";
            return lookup_end::timed_out;
        }
        if (left_us > slice_us)
            left_us = slice_us;
        const timespec slice{0, static_cast<long>(left_us) * 1000};
        // Returns when the lookup ends, a signal comes or the slice is over;
        // the loop tells which.
        gai_suspend(list, 1, &slice);
    }
}

} // namespace

lookup_end look_up_host(const char* host, int port, const deadline& until, addrinfo*& found,
                        const char*& why)
{
    const int taken = slots_used.fetch_add(1);
    if (taken >= lookup_slots) {
        why = "too many name lookups in one run";
        return lookup_end::failed;
    }
    lookup_slot& slot = slots[taken];
    std::snprintf(slot.host, sizeof slot.host, "%s", host);
    std::snprintf(slot.service, sizeof slot.service, "%d", port);
    slot.hints.ai_family = AF_UNSPEC;
    slot.hints.ai_socktype = SOCK_STREAM;
    slot.request.ar_name = slot.host;
    slot.request.ar_service = slot.service;
    slot.request.ar_request = &slot.hints;
    gaicb* list[] = {&slot.request};
    const int started = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (started != 0) {
        why = gai_strerror(started);
        return lookup_end::failed;
    }
    const lookup_end end = wait_for_lookup(slot.request, until, why);
    if (end == lookup_end::resolved)
        found = slot.request.ar_result;
    else if (end != lookup_end::failed)
        abandon(slot.request);
    return end;
}
