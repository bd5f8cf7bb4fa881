// The simulated bus: reads requests from the line, answers for the slaves,
// and adds echo, chatter, noise and the exchanges of a master of its own
// (--poll), all from one event loop so that a slow slave never holds up
// the others. The line is the pty, or one connection of a gateway; it
// frames what it carries (RTU, ASCII or Modbus TCP), so the bus deals in
// requests and replies alone.
#pragma once

#include "chatter.hpp"
#include "frame.hpp"
#include "line.hpp"
#include "master.hpp"
#include "options.hpp"

#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>

namespace sim {

class Bus {
public:
    Bus(const Options& options, Line& line, int log_fd);

    // Serves until end, until stop becomes non-zero (set by a signal
    // handler; signals are let through only while waiting, with wait_mask),
    // or until the line has been hung up or, a connection, has ended. Throws
    // std::system_error when the line fails.
    void run(std::chrono::steady_clock::time_point end, const sigset_t& wait_mask,
             const volatile std::sig_atomic_t& stop);

private:
    using Clock = std::chrono::steady_clock;

    // A reply on its way out, in one part or several.
    struct Reply {
        std::optional<LineState> line; // as the master had set it when the request came
        Bytes sent;                    // the parts gone out so far, as they went
        bool garbled = false;          // whether a part went out garbled
        bool from_poll = false;        // a slave's reply to the bus's own master
    };

    void at(Clock::time_point when, std::function<void()> action);
    void run_due_timers();
    void read_line();
    bool taking_requests() const;
    void scan_input();
    void on_request(const FramedRequest& request);
    bool understands(const SlaveSpec& slave, const FramedRequest& request) const;
    bool ignores(const SlaveSpec& slave, const FramedRequest& request);
    bool fits_line(const SlaveSpec& slave, const std::optional<LineState>& line) const;
    std::chrono::microseconds wire_time(const std::optional<LineState>& line,
                                        std::size_t characters) const;
    bool count_request(std::span<const std::uint8_t> frame);
    void stop_reading_check();
    void echo_in_pieces(std::span<const std::uint8_t> chunk);
    void echo_piece(Clock::time_point when, Bytes bytes);
    void send_reply(FramedReply framed, std::optional<LineState> line, std::size_t request_size,
                    bool from_poll = false);
    void queue_reply_part(const std::shared_ptr<Reply>& reply, Bytes bytes, bool last);
    void garble(Reply& reply, Bytes& part);
    void queue(Bytes bytes);
    void flush();
    void chatter_tick();
    void noise_between(Clock::time_point after);
    void noise_during();
    Bytes noise_burst();
    void hangup_check();
    void poll_tick(Clock::time_point due);
    void poll_reply_over();
    void garble_request(Bytes& request);
    void heard_from_poll(const Bytes& bytes, bool garbled);
    void log_request(std::span<const std::uint8_t> frame);

    const Options& options_;
    Line& line_;
    int log_fd_;
    bool log_failed_ = false;

    std::multimap<Clock::time_point, std::function<void()>> timers_;
    std::deque<Bytes> output_; // written in order; the front may be partly written
    std::size_t front_written_ = 0;
    Bytes input_;

    unsigned replies_due_ = 0;       // scheduled replies not yet wholly queued
    unsigned echo_pieces_due_ = 0;   // pieces of a split echo not yet queued
    Clock::time_point echo_until_{}; // when the last piece of a split echo is due
    unsigned long requests_ = 0;
    std::map<std::uint8_t, unsigned long> requests_to_; // by slave address
    std::optional<Chatter> chatter_;
    std::mt19937 noise_rng_;
    std::mt19937 garble_rng_;

    // --poll: the master's exchanges go out at the bus's setting, whatever
    // the listener on the line has set.
    std::optional<BusMaster> master_;
    LineState bus_state_;
    bool poll_reply_due_ = false; // the reply to the last poll is not wholly out
    bool poll_waiting_ = false;   // a poll came due meanwhile
    // The end of the noise the master's exchanges last made, which the
    // next must not complete into a frame; empty after a frame went whole.
    Bytes poll_noise_tail_;

    // --stop-reading-after: the connection stays open, unread.
    bool reading_stopped_ = false;
    bool hangup_pending_ = false;
    bool hangup_waits_for_reader_ = false;
    std::optional<Clock::time_point> hangup_drained_since_;
    bool done_ = false;
};

} // namespace sim
