#include "bus.hpp"

#include "ascii.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace sim {
namespace {

using namespace std::chrono_literals;

// Bursts in --noise between mode come this long after the reply or the
// unanswered request, plus up to as much again: well inside the silence a
// master keeps after an exchange (1.75 ms at the least), so that they land
// before its next request and not in the wait for the next reply.
constexpr auto between_noise_delay = 500us;

// A burst whose timer fires later than this (a busy machine) could land
// after the master has flushed its input for the next request, and would
// then be read with the next reply; it is left out.
constexpr auto between_noise_lateness = 500us;

// How often a hang-up in waiting checks whether the master has read the
// last reply, and how long it waits for that at most.
constexpr auto hangup_poll = 200us;
constexpr auto hangup_patience = 1s;

// In flood mode the line is topped up at this pace with up to this many
// bytes: a pty takes far more than any serial line, and polling for POLLOUT
// alone would spin as fast as the master reads.
constexpr auto flood_pace = 1ms;
constexpr std::size_t flood_batch = 4096;

// Garbled bytes and noise are drawn again while they happen to hold a reply
// or a frame with a good CRC; each draw does so with a chance far below one
// in a thousand, so the bound is never reached in practice.
constexpr int garble_draws = 64;

// Of the noise the master's exchanges make, this much is kept to draw the
// next noise against: a frame of fixed length (8 bytes at most) that
// begins before it cannot end in the next noise.
constexpr std::size_t poll_noise_kept = 7;

// A generator of its own for each use of the seed, so that a garbled reply
// does not shift the noise that follows it.
std::mt19937 seeded(std::uint32_t seed, std::uint32_t stream)
{
    std::seed_seq sequence{seed, stream};
    return std::mt19937(sequence);
}

// A byte of noise or of a garbled frame. Never ':' or LF, so that no
// Modbus ASCII frame can begin or end in such bytes, whatever comes around
// them; mapped rather than drawn again, so that each byte takes one draw.
std::uint8_t noise_byte(std::mt19937& rng)
{
    const auto byte = static_cast<std::uint8_t>(rng() % 256);
    return byte == ':' || byte == '\n' ? static_cast<std::uint8_t>(byte | 0x80) : byte;
}

// Whether part, sent after what went out of the reply before it, would
// complete a reply that a master could accept, in either framing.
bool completes_a_reply(const Bytes& sent, const Bytes& part)
{
    Bytes line = sent;
    line.insert(line.end(), part.begin(), part.end());
    return holds_reply(line, sent.size()) || holds_ascii_frame(line, sent.size());
}

// Whether part, heard after the noise before it, would complete a frame
// that a listener on the bus could take, in either framing.
bool completes_a_frame(const Bytes& before, const Bytes& part)
{
    Bytes heard = before;
    heard.insert(heard.end(), part.begin(), part.end());
    return holds_frame(heard, before.size()) || holds_ascii_frame(heard, before.size());
}

} // namespace

Bus::Bus(const Options& options, Line& line, int log_fd)
    : options_(options), line_(line), log_fd_(log_fd), noise_rng_(options.seed),
      garble_rng_(seeded(options.seed, 1))
{
    if (options_.chatter)
        chatter_.emplace(*options_.chatter, options_.seed);
    if (!options_.polls.empty()) {
        master_.emplace(options_.polls, options_.bus, options_.framing);
        bus_state_ = LineState::of(options_.bus);
    }
}

void Bus::at(Clock::time_point when, std::function<void()> action)
{
    timers_.emplace(when, std::move(action));
}

void Bus::run(Clock::time_point end, const sigset_t& wait_mask,
              const volatile std::sig_atomic_t& stop)
{
    const auto start = Clock::now();
    at(end, [this] { done_ = true; });
    if (chatter_)
        at(start, [this] { chatter_tick(); });
    if (options_.noise == NoiseMode::during)
        at(start, [this] { noise_during(); });
    if (master_)
        at(start, [this, start] { poll_tick(start); });

    while (!done_ && stop == 0) {
        run_due_timers();
        flush();
        if (done_)
            break;

        pollfd fd{};
        fd.fd = line_.fd();
        // A connection no longer read is watched only for the master
        // leaving it.
        fd.events = reading_stopped_ ? POLLRDHUP : POLLIN;
        if (!output_.empty())
            fd.events |= POLLOUT;
        timespec timeout{};
        timespec* timeout_ptr = nullptr;
        if (!timers_.empty()) {
            const auto wait =
                std::max(Clock::duration::zero(), timers_.begin()->first - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout_ptr = &timeout;
        }
        const int ready = ppoll(&fd, 1, timeout_ptr, &wait_mask);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (reading_stopped_) {
            if ((fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
                done_ = true;
        } else if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            read_line();
        }
    }
}

void Bus::run_due_timers()
{
    while (!done_ && !timers_.empty() && timers_.begin()->first <= Clock::now()) {
        auto action = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        action();
    }
}

void Bus::read_line()
{
    std::uint8_t buffer[4096];
    while (!done_ && !reading_stopped_) {
        const ssize_t n = read(line_.fd(), buffer, sizeof buffer);
        if (n > 0) {
            if (hangup_pending_)
                continue; // the adapter is as good as gone
            const std::span<const std::uint8_t> chunk(buffer, static_cast<std::size_t>(n));
            if (options_.echo_split)
                echo_in_pieces(chunk);
            else if (options_.echo)
                queue(Bytes(chunk.begin(), chunk.end()));
            input_.insert(input_.end(), chunk.begin(), chunk.end());
            scan_input();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (line_.master_left(n == 0 ? 0 : errno)) {
            done_ = true;
            return;
        }
        throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "reading the line");
    }
}

bool Bus::taking_requests() const
{
    return !hangup_pending_ && !reading_stopped_ && !done_;
}

void Bus::scan_input()
{
    const auto done = line_.take_requests(input_, [this](const FramedRequest& request) {
        on_request(request);
        return taking_requests();
    });
    if (!done)
        done_ = true; // a stream that has lost its framing is dropped, as a gateway does
    if (!taking_requests())
        input_.clear();
    else
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(*done));
}

bool Bus::count_request(std::span<const std::uint8_t> frame)
{
    log_request(frame);
    ++requests_;
    if (options_.close_after && requests_ == *options_.close_after) {
        done_ = true;
        return false;
    }
    return true;
}

void Bus::stop_reading_check()
{
    if (options_.stop_reading_after && requests_ == *options_.stop_reading_after)
        reading_stopped_ = true;
}

void Bus::on_request(const FramedRequest& request)
{
    const auto arrived = Clock::now();
    // The line as the request found it, read before the request is logged:
    // a test that changes the line once it sees the log entry must not
    // change what this request is answered at.
    const auto line = line_.line_state();
    if (!count_request(request.frame))
        return;

    const SlaveSpec* slave = find_slave(options_.slaves, request.address);
    std::optional<FramedReply> reply;
    if (slave == nullptr)
        reply = line_.reply_for_absent(request);
    else if (understands(*slave, request) && !ignores(*slave, request) && fits_line(*slave, line))
        reply = line_.reply(*slave, request);
    const bool answered = reply.has_value();
    if (answered)
        send_reply(std::move(*reply), line, request.wire_size);
    else if (options_.noise == NoiseMode::between)
        noise_between(std::max(arrived, echo_until_));

    if (options_.hangup_after && requests_ == *options_.hangup_after) {
        hangup_pending_ = true;
        // Bytes still unread when the master goes are lost, so give the
        // master the chance to read what it was sent for this request.
        hangup_waits_for_reader_ = answered || options_.echo;
        at(Clock::now(), [this] { hangup_check(); });
    }
    stop_reading_check();
}

bool Bus::understands(const SlaveSpec& slave, const FramedRequest& request) const
{
    // A request in the other framing is noise to the slave: it does not even
    // count towards quiet_after=.
    return !request.framing || *request.framing == slave.framing;
}

bool Bus::ignores(const SlaveSpec& slave, const FramedRequest& request)
{
    // quiet_after= counts every request to the slave, answered or not.
    const unsigned long heard = ++requests_to_[slave.address];
    if (slave.quiet_after && heard > *slave.quiet_after)
        return true;
    return request.request ? slave.ignores(*request.request) : slave.silent;
}

bool Bus::fits_line(const SlaveSpec& slave, const std::optional<LineState>& line) const
{
    // A line that no master can set has nothing to compare line= with, so
    // the slave answers whatever it names.
    return !slave.line || !line_.has_setting() || (line && line->matches(*slave.line));
}

void Bus::echo_in_pieces(std::span<const std::uint8_t> chunk)
{
    // An adapter echoes what it was given in the order it was given: a new
    // chunk's echo starts no earlier than the end of the one before.
    const auto first_at = std::max(Clock::now(), echo_until_);
    const std::size_t split = std::min<std::size_t>(*options_.echo_split, chunk.size());
    echo_piece(first_at, Bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(split)));
    echo_until_ = first_at;
    if (split < chunk.size()) {
        echo_until_ += std::chrono::milliseconds(options_.echo_gap_ms);
        echo_piece(echo_until_,
                   Bytes(chunk.begin() + static_cast<std::ptrdiff_t>(split), chunk.end()));
    }
}

void Bus::echo_piece(Clock::time_point when, Bytes bytes)
{
    // A piece due now still waits behind one whose timer has not run yet.
    if (echo_pieces_due_ == 0 && when <= Clock::now()) {
        queue(std::move(bytes));
        return;
    }
    ++echo_pieces_due_;
    at(when, [this, bytes = std::move(bytes)]() mutable {
        --echo_pieces_due_;
        queue(std::move(bytes));
    });
}

std::chrono::microseconds Bus::wire_time(const std::optional<LineState>& line,
                                         std::size_t characters) const
{
    if (!options_.wire_time || !line)
        return std::chrono::microseconds(0);
    const unsigned baud = baud_of_speed(line->speed);
    if (baud == 0)
        return std::chrono::microseconds(0);
    // 11 bits a character: start, 8 data, parity or a second stop bit, stop.
    return std::chrono::microseconds(static_cast<long long>(characters) * 11 * 1000000 / baud);
}

void Bus::send_reply(FramedReply framed, std::optional<LineState> line, std::size_t request_size,
                     bool from_poll)
{
    Bytes& bytes = framed.bytes;
    ++replies_due_;
    auto reply = std::make_shared<Reply>(Reply{line, {}, false, from_poll});
    // The adapter hands on what it hears in the order it heard it, and it
    // heard itself send the request before the slave could answer: a reply
    // neither overtakes the echo nor comes between its pieces. Timers due
    // at the same moment run in the order they were set, so a reply due as
    // the echo ends still follows it. With --wire-time the reply comes when
    // its last byte would on a real line: the request's bytes and its own
    // at the line's baud rate after the request came.
    const auto now = Clock::now();
    const auto start =
        std::max(now + std::chrono::milliseconds(framed.delay_ms)
                     + wire_time(line, request_size + bytes.size() - framed.junk_size),
                 echo_until_);
    if (framed.trickle_ms == 0) {
        if (start <= now && echo_pieces_due_ == 0)
            queue_reply_part(reply, std::move(bytes), true);
        else
            at(start, [this, reply, bytes = std::move(bytes)]() mutable {
                queue_reply_part(reply, std::move(bytes), true);
            });
        return;
    }
    // The junk is the transceiver's, not the slave's: it goes out as the line
    // turns round, at once with the first byte, however slowly the rest comes.
    std::size_t begin = 0;
    for (std::size_t part = 0; begin < bytes.size(); ++part) {
        const std::size_t end =
            part == 0 ? std::min(bytes.size(), framed.junk_size + 1) : begin + 1;
        const bool last = end == bytes.size();
        at(start + part * std::chrono::milliseconds(framed.trickle_ms),
           [this, reply,
            piece = Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                          bytes.begin() + static_cast<std::ptrdiff_t>(end)),
            last]() mutable { queue_reply_part(reply, std::move(piece), last); });
        begin = end;
    }
}

void Bus::queue_reply_part(const std::shared_ptr<Reply>& reply, Bytes bytes, bool last)
{
    // Taken before the write; noise_between says why.
    const auto sent = Clock::now();
    // Sent at one setting and read at another, as after a master that gave
    // up on a slow slave and moved on to the next baud rate, a reply is
    // noise on a real line; on a pty it would arrive intact and be taken
    // for a slave at the new setting. A part sent intact after a garbled one
    // is garbled as well in the one case where it would make the whole a
    // reply that a master could accept.
    const bool garbled = line_.line_state() != reply->line
                         || (reply->garbled && completes_a_reply(reply->sent, bytes));
    if (garbled)
        garble(*reply, bytes);
    if (reply->from_poll)
        heard_from_poll(bytes, garbled);
    reply->sent.insert(reply->sent.end(), bytes.begin(), bytes.end());
    queue(std::move(bytes));
    if (!last)
        return;
    --replies_due_;
    if (reply->from_poll)
        poll_reply_over();
    if (options_.noise == NoiseMode::between)
        noise_between(sent);
}

void Bus::queue(Bytes bytes)
{
    if (!bytes.empty())
        output_.push_back(std::move(bytes));
    flush();
}

void Bus::flush()
{
    while (!output_.empty() && line_.fd() >= 0) {
        const Bytes& head = output_.front();
        const ssize_t n =
            write(line_.fd(), head.data() + front_written_, head.size() - front_written_);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return; // the master is not reading; POLLOUT will tell
            if (line_.master_left(errno)) {
                output_.clear();
                front_written_ = 0;
                done_ = true; // the master has gone
                return;
            }
            throw std::system_error(errno, std::generic_category(), "writing to the line");
        }
        front_written_ += static_cast<std::size_t>(n);
        if (front_written_ == head.size()) {
            output_.pop_front();
            front_written_ = 0;
        }
    }
}

void Bus::chatter_tick()
{
    if (hangup_pending_)
        return;
    const bool flood = options_.chatter_period_ms == 0;
    std::size_t written = 0;
    // Only onto an idle line: queued replies go first, and a unit cut short by
    // a full line is dropped rather than finished later, like an overrun, so
    // that every unit a listener sees start does start at its first byte.
    while (output_.empty()) {
        const Bytes unit = chatter_->next();
        const ssize_t n = write(line_.fd(), unit.data(), unit.size());
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "writing to the line");
        if (!flood || n < static_cast<ssize_t>(unit.size()))
            break;
        written += unit.size();
        if (written >= flood_batch)
            break;
    }
    const auto next = flood ? std::chrono::duration_cast<Clock::duration>(flood_pace)
                            : std::chrono::duration_cast<Clock::duration>(
                                std::chrono::milliseconds(options_.chatter_period_ms));
    at(Clock::now() + next, [this] { chatter_tick(); });
}

void Bus::garble(Reply& reply, Bytes& part)
{
    reply.garbled = true;
    for (int draw = 0; draw < garble_draws; ++draw) {
        for (auto& byte : part)
            byte = noise_byte(garble_rng_);
        // With what went before it, the part must not hold a reply that a
        // master could accept, by chance or because it came out the same;
        // nor, heard by a listener on a bus, a frame of any kind.
        if (!completes_a_reply(reply.sent, part)
            && !(reply.from_poll && completes_a_frame(poll_noise_tail_, part)))
            return;
    }
}

Bytes Bus::noise_burst()
{
    Bytes burst(1 + noise_rng_() % 6);
    for (int draw = 0; draw < garble_draws; ++draw) {
        for (auto& byte : burst)
            byte = noise_byte(noise_rng_);
        // Heard alone, between two exchanges, a burst must not pass for a
        // frame.
        if (!holds_frame(burst, 0))
            break;
    }
    return burst;
}

void Bus::noise_between(Clock::time_point after)
{
    // Timed from the moment taken before the reply was written (or the
    // request taken in): if the bus was held up since, the burst is overdue
    // rather than late on the line. Drawn now rather than when written, so
    // that the same requests give the same noise whatever the timing.
    const auto due = after + between_noise_delay + std::chrono::microseconds(noise_rng_() % 500);
    at(due, [this, due, burst = noise_burst(), request = requests_]() mutable {
        // Only onto a quiet line between two exchanges. A master woken late
        // may not have read the reply yet, and a master already sending its
        // next request has flushed its input: either way the burst would
        // come in the same read as a reply and spoil it, so it is left out.
        const bool quiet = Clock::now() - due <= between_noise_lateness && requests_ == request
                           && replies_due_ == 0 && echo_pieces_due_ == 0 && output_.empty()
                           && !hangup_pending_ && line_.unread_bytes() == 0
                           && !line_.input_waiting();
        if (quiet)
            queue(std::move(burst));
    });
}

void Bus::noise_during()
{
    if (hangup_pending_)
        return;
    Bytes burst = noise_burst();
    if (output_.empty())
        queue(std::move(burst));
    const auto next = std::chrono::microseconds(1000 + noise_rng_() % 9000);
    at(Clock::now() + next, [this] { noise_during(); });
}

void Bus::poll_tick(Clock::time_point due)
{
    if (hangup_pending_)
        return;
    // A master waits for the reply before it asks again: this poll goes
    // out once the reply is over (see poll_reply_over).
    if (poll_reply_due_) {
        poll_waiting_ = true;
        return;
    }
    const auto period = std::chrono::milliseconds(options_.poll_period_ms);
    const auto now = Clock::now();
    // A loop held up for longer than a period resumes the pace from now on
    // rather than sending the polls it missed all at once.
    const auto next = due + period > now ? due + period : now + period;
    at(next, [this, next] { poll_tick(next); });
    // A line that takes no more (nobody reads it) loses what goes onto the
    // bus meanwhile, as a real bus runs on whoever listens: the master's
    // traffic never piles up behind it.
    if (!output_.empty())
        return;
    Exchange exchange = master_->next(options_.slaves);
    // Sent at one setting and read at another, a frame is noise; see
    // queue_reply_part, which does the same for the reply.
    const bool garbled = line_.line_state() != bus_state_;
    if (garbled)
        garble_request(exchange.request);
    heard_from_poll(exchange.request, garbled);
    queue(std::move(exchange.request));
    if (exchange.reply) {
        poll_reply_due_ = true;
        send_reply(std::move(*exchange.reply), bus_state_, exchange.request.size(), true);
    }
}

void Bus::poll_reply_over()
{
    poll_reply_due_ = false;
    if (!poll_waiting_)
        return;
    poll_waiting_ = false;
    // The master keeps the silence that ends the reply before it sends.
    const auto when = Clock::now() + master_->turnaround();
    at(when, [this, when] { poll_tick(when); });
}

void Bus::garble_request(Bytes& request)
{
    for (int draw = 0; draw < garble_draws; ++draw) {
        for (auto& byte : request)
            byte = noise_byte(garble_rng_);
        if (!completes_a_frame(poll_noise_tail_, request))
            return;
    }
}

void Bus::heard_from_poll(const Bytes& bytes, bool garbled)
{
    if (!garbled) {
        poll_noise_tail_.clear();
        return;
    }
    poll_noise_tail_.insert(poll_noise_tail_.end(), bytes.begin(), bytes.end());
    if (poll_noise_tail_.size() > poll_noise_kept)
        poll_noise_tail_.erase(poll_noise_tail_.begin(),
                               poll_noise_tail_.end()
                                   - static_cast<std::ptrdiff_t>(poll_noise_kept));
}

void Bus::hangup_check()
{
    const auto now = Clock::now();
    bool ready = false;
    if (replies_due_ == 0 && echo_pieces_due_ == 0) {
        if (!hangup_drained_since_)
            hangup_drained_since_ = now;
        // A master that stopped reading must not keep the adapter plugged in.
        ready = (output_.empty() && (!hangup_waits_for_reader_ || line_.unread_bytes() == 0))
                || now - *hangup_drained_since_ >= hangup_patience;
    }
    if (!ready) {
        at(now + hangup_poll, [this] { hangup_check(); });
        return;
    }
    line_.hang_up();
    done_ = true;
}

void Bus::log_request(std::span<const std::uint8_t> frame)
{
    if (log_fd_ < 0)
        return;
    const std::string line = hex_line(frame) + "\n";
    // One write per line on an O_APPEND descriptor: a reader never sees half
    // a line, and nothing is held back in a buffer.
    if (write(log_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())
        && !log_failed_) {
        log_failed_ = true;
        std::fprintf(stderr, "kortel-sim: writing the request log failed: %s\n",
                     std::strerror(errno));
    }
}

} // namespace sim
