// The bus's own master (--poll): the requests it sends its slaves in turn,
// as on a bus that a PLC or a SCADA poller already drives, and what each
// slave sends back. No I/O and no clock: the bus writes both at their time,
// and garbles them for a listener whose line is set otherwise.
#pragma once

#include "line.hpp"
#include "slave.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sim {

// One entry of the poll list: ADDR:FUNCTION:START:COUNT.
struct Poll {
    std::uint8_t address = 0; // 0, a broadcast, is never answered
    std::uint8_t function = read_holding_registers;
    std::uint16_t start = 0;
    std::uint16_t count = 0;
};

// How many entries the poll list takes.
constexpr std::size_t max_polls = 64;

// Throws UsageError.
Poll parse_poll(std::string_view text);

// The frame the master sends: ADDR FUNCTION START COUNT CRC, 8 bytes, the
// layout of a register read, whatever the function; in ASCII the same
// address, function and fields, with their LRC.
Bytes poll_request(const Poll& poll, Framing framing = Framing::rtu);

// One exchange on the bus: the request, and the reply of the slave it is
// for if that slave answers.
struct Exchange {
    Bytes request;
    std::optional<FramedReply> reply;
};

class BusMaster {
public:
    // polls is not empty; bus is the setting the master and the slaves
    // talk at, framing the framing it speaks, which its slaves of the other
    // never answer.
    BusMaster(std::vector<Poll> polls, LineSetting bus, Framing framing);

    // The next exchange of the cycle through the poll list.
    Exchange next(const std::vector<SlaveSpec>& slaves);

    // The pause between the end of a frame and the next one on the bus:
    // the silence that ends a frame, and a little more.
    std::chrono::milliseconds turnaround() const
    {
        return std::chrono::milliseconds(turnaround_ms_);
    }

private:
    std::optional<FramedReply> reply(const SlaveSpec& slave, const Poll& poll) const;

    std::vector<Poll> polls_;
    LineSetting bus_;
    Framing framing_;
    unsigned turnaround_ms_;
    std::size_t next_ = 0;
};

} // namespace sim
