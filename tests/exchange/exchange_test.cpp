// Exchanges over a serial port on a pseudo-terminal: the test plays the
// slaves on the master side and checks the bytes on the wire and how each
// exchange ends.

#include "exchange/exchange.h"
#include "modbus/rtu_timing.h"
#include "port/port.h"

#include "common/clock.h"
#include "report/capture.h"
#include "support/modbus_frames.h"
#include "support/pcapng_file.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// Reads one request from the master side and answers it with `chunks`, each
// written after its delay.
struct scripted_slave {
    struct chunk {
        int delay_ms;
        bytes data;
    };

    int master_fd;
    std::vector<chunk> chunks;
    std::size_t request_length; // what is read before answering
    bytes request;
    std::thread player;

    scripted_slave(int fd, std::vector<chunk> script, std::size_t length = request_size)
        : master_fd(fd), chunks(std::move(script)), request_length(length)
    {
        player = std::thread([this] { play(); });
    }
    ~scripted_slave()
    {
        if (player.joinable())
            player.join();
    }

    void play()
    {
        std::uint8_t buffer[64];
        while (request.size() < request_length) {
            pollfd p{master_fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                return;
            const ssize_t got = read_pty(master_fd, buffer, sizeof buffer);
            ASSERT_GE(got, 0) << "reading the request: " << std::strerror(errno);
            if (got == 0)
                return; // the link closed the line
            request.insert(request.end(), buffer, buffer + got);
        }
        for (const chunk& c : chunks) {
            std::this_thread::sleep_for(milliseconds(c.delay_ms));
            ASSERT_EQ(write(master_fd, c.data.data(), c.data.size()),
                      static_cast<ssize_t>(c.data.size()));
        }
    }
};

class ExchangeOnPty : public testing::Test {
protected:
    pty_pair pty;
    port link;
    exchange x{};
    const line_setting line_115200{115200, 8, 'N', 1, nullptr};

    void SetUp() override
    {
        ASSERT_EQ(open_port(link, pty.slave_path.c_str(), line_115200), port_opening::opened);
    }
    void TearDown() override { close_port(link); }

    exchange_result probe(int address, int start_register, int register_count, int timeout_ms)
    {
        std::uint8_t request[request_size];
        build_read_request(address,
                           register_query{read_holding_registers, start_register, register_count},
                           request);
        return ask(x, link, request, static_cast<int>(request_size), timeout_ms, false);
    }

    // Runs one probe and returns it with the time it took.
    exchange_result timed_probe(int address, int timeout_ms, int register_count, int& took_ms)
    {
        const std::uint64_t start = now_ms();
        const exchange_result result = probe(address, 0, register_count, timeout_ms);
        took_ms = static_cast<int>(now_ms() - start);
        return result;
    }
};

const bytes answer_42 = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B};

} // namespace

TEST_F(ExchangeOnPty, SendsTheRequestAndStopsWaitingAtTheLastByteOfTheReply)
{
    scripted_slave slave(pty.master_fd, {{0, answer_42}});
    int took_ms = 0;
    const exchange_result result = timed_probe(1, 1000, 1, took_ms);
    slave.player.join();
    EXPECT_EQ(slave.request, (bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
    ASSERT_EQ(result.outcome, exchange_outcome::answered);
    EXPECT_EQ(result.bytes_received, 7);
    ASSERT_EQ(result.value_count, 1);
    EXPECT_EQ(result.values[0], 42);
    EXPECT_LT(took_ms, 200); // the frame's end, not the 1000 ms timeout
}

TEST_F(ExchangeOnPty, TheCaptureHoldsTheRequestAndEachFrameReceivedApart)
{
    char dir[] = "/tmp/kortel-exchange-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/line.pcap";
    const auto file = std::make_unique<capture_file>(); // 64 KiB: off the stack
    const char* const ports[] = {"/dev/ttyLINE0", "/dev/ttyLINE1"};
    ASSERT_TRUE(open_capture(*file, path.c_str(), ports, 2, false));
    x.capture = file.get();
    x.capture_port = 1; // the run's second port
    const bytes request_1 = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    const bytes request_2 = {0x02, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x39};
    const bytes stray = {0x00};
    // The adapter's echo, a stray byte and the reply in one write, as one
    // read may bring them: each is a frame of its own in the capture.
    bytes together = request_1;
    together.insert(together.end(), stray.begin(), stray.end());
    together.insert(together.end(), answer_42.begin(), answer_42.end());
    {
        scripted_slave slave(pty.master_fd, {{0, together}});
        EXPECT_EQ(probe(1, 0, 1, 1000).outcome, exchange_outcome::answered);
    }
    {
        scripted_slave slave(pty.master_fd, {}); // a silent address
        EXPECT_EQ(probe(2, 0, 1, 30).outcome, exchange_outcome::silent);
    }
    close_capture(*file);
    const pcapng_contents p = parse_pcapng(read_whole_file(path));
    unlink(path.c_str());
    rmdir(dir);
    ASSERT_EQ(p.interfaces.size(), 2u);
    EXPECT_EQ(p.interfaces[1].linktype, 147);
    ASSERT_TRUE(p.whole);
    const std::vector<bytes> expected = {request_1, request_1, stray, answer_42, request_2};
    ASSERT_EQ(p.records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(p.records[i].data, expected[i]) << "record " << i;
        EXPECT_EQ(p.records[i].interface, 1u) << "record " << i;
        if (i > 0) {
            EXPECT_GE(pcapng_record_us(p.records[i]), pcapng_record_us(p.records[i - 1]))
                << "record " << i;
        }
    }
}

// Modbus ASCII: the request goes out as the standard writes it, the echo
// and characters in no frame are passed over, and the capture has every
// piece as it went, on the port's interface for ASCII. What came counts
// in characters, whether frames were among them or not.
TEST_F(ExchangeOnPty, AsciiRequestReplyAndTheCharactersInTheCapture)
{
    close_port(link);
    const line_setting ascii_115200{115200, 8, 'N', 1, nullptr, line_framing::ascii, true};
    ASSERT_EQ(open_port(link, pty.slave_path.c_str(), ascii_115200), port_opening::opened);
    char dir[] = "/tmp/kortel-exchange-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/line.pcap";
    const auto file = std::make_unique<capture_file>();
    const char* const ports[] = {"/dev/ttyLINE0", "/dev/ttyLINE1"};
    ASSERT_TRUE(open_capture(*file, path.c_str(), ports, 2, true));
    x.capture = file.get();
    x.capture_port = 1; // the run's second port: its ASCII interface is the fourth

    const std::string request_1 = ":010300000001FB\r\n";
    const std::string request_2 = ":020300000001FA\r\n";
    const std::string reply_42 = ascii_frame_of({0x01, 0x03, 0x02, 0x00, 0x2A});
    const std::string stray("\x00\xFF", 2);
    const auto characters = [](const std::string& text) { return bytes(text.begin(), text.end()); };
    {
        // The echo, strays and the reply in one write, as one read may bring them.
        scripted_slave slave(pty.master_fd, {{0, characters(request_1 + stray + reply_42)}},
                             request_1.size());
        const exchange_result result = probe(1, 0, 1, 1000);
        slave.player.join();
        EXPECT_EQ(slave.request, characters(request_1));
        ASSERT_EQ(result.outcome, exchange_outcome::answered);
        ASSERT_EQ(result.value_count, 1);
        EXPECT_EQ(result.values[0], 42);
        EXPECT_EQ(result.bytes_received,
                  static_cast<int>((request_1 + stray + reply_42).size()));
    }
    const std::string cut_short = ":0203";
    {
        // A frame begun and never ended is no reply.
        scripted_slave slave(pty.master_fd, {{0, characters(cut_short)}}, request_2.size());
        const exchange_result result = probe(2, 0, 1, 300);
        slave.player.join();
        EXPECT_EQ(slave.request, characters(request_2));
        EXPECT_EQ(result.outcome, exchange_outcome::invalid_reply);
        EXPECT_EQ(result.value_count, 0);
        EXPECT_EQ(result.bytes_received, 5);
    }
    const std::string request_3 = ":030300000001F9\r\n";
    {
        // The echo and characters in no frame: -v counts them all.
        scripted_slave slave(pty.master_fd, {{0, characters(request_3 + "xyz")}},
                             request_3.size());
        const exchange_result result = probe(3, 0, 1, 300);
        slave.player.join();
        EXPECT_EQ(result.outcome, exchange_outcome::invalid_reply);
        EXPECT_EQ(result.bytes_received, static_cast<int>(request_3.size()) + 3);
    }
    close_capture(*file);
    const pcapng_contents p = parse_pcapng(read_whole_file(path));
    unlink(path.c_str());
    rmdir(dir);
    ASSERT_TRUE(p.whole);
    ASSERT_EQ(p.interfaces.size(), 4u);
    EXPECT_EQ(p.interfaces[3].linktype, 148);
    EXPECT_EQ(p.interfaces[3].name, "/dev/ttyLINE1");
    const std::vector<std::string> expected = {request_1, request_1, stray,     reply_42,
                                               request_2, cut_short, request_3, request_3,
                                               "xyz"};
    ASSERT_EQ(p.records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.records[i].data, characters(expected[i]));
        EXPECT_EQ(p.records[i].interface, 3u);
        if (i > 0) {
            EXPECT_GE(pcapng_record_us(p.records[i]), pcapng_record_us(p.records[i - 1]));
        }
    }
}

TEST_F(ExchangeOnPty, ReplyArrivingInPiecesIsCollected)
{
    scripted_slave slave(pty.master_fd,
                         {{0, {0x01, 0x03}}, {20, {0x02, 0x00}}, {20, {0x2A}}, {20, {0x39, 0x9B}}});
    int took_ms = 0;
    const exchange_result result = timed_probe(1, 1000, 1, took_ms);
    ASSERT_EQ(result.outcome, exchange_outcome::answered);
    EXPECT_EQ(result.values[0], 42);
    EXPECT_LT(took_ms, 500);
}

TEST_F(ExchangeOnPty, ExceptionReplyEndsTheWaitAtItsFifthByte)
{
    scripted_slave slave(pty.master_fd, {{0, {0x01, 0x83, 0x02, 0xC0, 0xF1}}});
    int took_ms = 0;
    const exchange_result result = timed_probe(1, 1000, 1, took_ms);
    EXPECT_EQ(result.outcome, exchange_outcome::exception_reply);
    EXPECT_EQ(result.exception_code, 2);
    EXPECT_EQ(result.bytes_received, 5);
    EXPECT_LT(took_ms, 200);
}

TEST_F(ExchangeOnPty, SilenceLastsTheTimeoutAndNoLonger)
{
    int took_ms = 0;
    const exchange_result result = timed_probe(5, 60, 1, took_ms);
    EXPECT_EQ(result.outcome, exchange_outcome::silent);
    EXPECT_EQ(result.bytes_received, 0);
    EXPECT_GE(took_ms, 60);
    EXPECT_LT(took_ms, 100);
}

TEST_F(ExchangeOnPty, ZeroOrNegativeTimeoutDoesNotWait)
{
    for (int timeout : {0, -5}) {
        int took_ms = 0;
        EXPECT_EQ(timed_probe(1, timeout, 1, took_ms).outcome, exchange_outcome::silent);
        EXPECT_LT(took_ms, 40); // room for a busy machine, none for a real wait
    }
}

TEST_F(ExchangeOnPty, PauseKeepsTheLineSilentAfterEveryKindOfExchange)
{
    // The silence counts from the end of the exchange (here the reply
    // deadline, as nobody answers), but it is never cut short: not by a
    // deadline that lay before the request went out. Measured from before
    // the request, so that a late wake-up on a busy machine only adds to it.
    for (int timeout : {-5, 0, 10}) {
        SCOPED_TRACE(timeout);
        const std::int64_t before = monotonic_us();
        probe(1, 0, 1, timeout);
        pause_after_exchange(x, link);
        EXPECT_GE(monotonic_us() - before, std::max(timeout, 0) * 1000 + 2000);
    }
}

TEST_F(ExchangeOnPty, PartialReplyByTheDeadlineIsInvalid)
{
    scripted_slave slave(pty.master_fd, {{0, {0x01, 0x03, 0x02}}});
    int took_ms = 0;
    const exchange_result result = timed_probe(1, 100, 1, took_ms);
    EXPECT_EQ(result.outcome, exchange_outcome::invalid_reply);
    EXPECT_EQ(result.bytes_received, 3);
}

TEST_F(ExchangeOnPty, BytesLeftFromBeforeTheRequestAreDiscarded)
{
    // A late answer to an earlier request sits on the line already; it must
    // not be taken for this address's reply.
    ASSERT_EQ(write(pty.master_fd, answer_42.data(), answer_42.size()), 7);
    std::this_thread::sleep_for(milliseconds(20));
    int took_ms = 0;
    EXPECT_EQ(timed_probe(1, 50, 1, took_ms).outcome, exchange_outcome::silent);
}

TEST_F(ExchangeOnPty, EchoCutInTwoIsNeverAnAnswer)
{
    // A 2-wire adapter hears its own request, and a USB adapter hands bytes
    // over in batches: the echo can come in two pieces. The first seven
    // bytes of this request form a whole reply by themselves (byte count 2,
    // CRC correct), so they are held back until the eighth shows them to be
    // the echo. The second piece comes well within the grace a USB adapter's
    // latency needs.
    std::uint8_t request[request_size];
    build_read_request(4, register_query{read_holding_registers, 512, 116}, request);
    for (const int cut : {5, 6, 7}) {
        SCOPED_TRACE(cut);
        scripted_slave slave(pty.master_fd, {{0, bytes(request, request + cut)},
                                             {3, bytes(request + cut, request + request_size)}});
        const exchange_result result = probe(4, 512, 116, 100);
        slave.player.join();
        EXPECT_EQ(result.outcome, exchange_outcome::invalid_reply);
        EXPECT_EQ(result.value_count, 0);
        EXPECT_EQ(result.bytes_received, 8);
    }
}

TEST_F(ExchangeOnPty, SlaveBehindAnEchoIsFound)
{
    std::uint8_t request[request_size];
    build_read_request(1, register_query{read_holding_registers, 0, 1}, request);
    for (const int cut : {3, 8}) {
        SCOPED_TRACE(cut);
        scripted_slave slave(pty.master_fd, {{0, bytes(request, request + cut)},
                                             {3, bytes(request + cut, request + request_size)},
                                             {2, answer_42}});
        int took_ms = 0;
        const exchange_result result = timed_probe(1, 1000, 1, took_ms);
        slave.player.join();
        ASSERT_EQ(result.outcome, exchange_outcome::answered);
        EXPECT_EQ(result.values[0], 42);
        EXPECT_EQ(result.bytes_received, 15);
        EXPECT_LT(took_ms, 500); // at the reply's end, not the timeout
    }
}

TEST_F(ExchangeOnPty, LateReplyOfAnotherSlaveIsPassedOver)
{
    const bytes late_reply_of_3 = {0x03, 0x03, 0x02, 0x00, 0x21, 0x01, 0x9C};
    scripted_slave slave(pty.master_fd, {{5, late_reply_of_3}, {10, answer_42}});
    int took_ms = 0;
    const exchange_result result = timed_probe(1, 1000, 1, took_ms);
    slave.player.join();
    ASSERT_EQ(result.outcome, exchange_outcome::answered);
    EXPECT_EQ(result.values[0], 42);
    EXPECT_LT(took_ms, 500);
}

TEST_F(ExchangeOnPty, LongReplyBegunInTimeIsWaitedForPastTheTimeout)
{
    // 125 registers at 9600 baud are 255 bytes, some 292 ms on the wire: far
    // longer than the 100 ms timeout. Delivered here in 15 bursts 10 ms
    // apart, as a USB adapter would, and all within some 140 ms: a busy
    // machine that delays the bursts still has them in well before the
    // reply's own time has passed.
    ASSERT_EQ(set_line(link, line_setting{9600, 8, 'N', 1, nullptr}), line_change::in_force);
    bytes reply = {0x01, 0x03, 250};
    for (int i = 0; i < 125; ++i) {
        reply.push_back(static_cast<std::uint8_t>(i >> 8));
        reply.push_back(static_cast<std::uint8_t>(i));
    }
    unsigned crc = 0xFFFF;
    for (std::uint8_t b : reply) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    reply.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    reply.push_back(static_cast<std::uint8_t>(crc >> 8));
    std::vector<scripted_slave::chunk> script;
    for (std::size_t at = 0; at < reply.size(); at += 17)
        script.push_back(
            {at == 0 ? 0 : 10,
             bytes(reply.begin() + static_cast<std::ptrdiff_t>(at),
                   reply.begin() + static_cast<std::ptrdiff_t>(std::min(at + 17, reply.size())))});
    scripted_slave slave(pty.master_fd, script);
    int took_ms = 0;
    const exchange_result result = timed_probe(1, 100, 125, took_ms);
    slave.player.join();
    ASSERT_EQ(result.outcome, exchange_outcome::answered);
    ASSERT_EQ(result.value_count, 125);
    EXPECT_EQ(result.values[124], 124);
}

TEST_F(ExchangeOnPty, SlaveThatStopsInMidFrameCostsTheStretchedDeadlineAtMost)
{
    // Ten bytes of a 255-byte frame at 9600 baud, then nothing: the wait
    // ends once the whole frame, its silence and the adapter's latency
    // could have passed (about 316 ms from its first byte), not later.
    ASSERT_EQ(set_line(link, line_setting{9600, 8, 'N', 1, nullptr}), line_change::in_force);
    scripted_slave slave(pty.master_fd, {{0, {0x01, 0x03, 250, 0, 0, 0, 0, 0, 0, 0}}});
    int took_ms = 0;
    const exchange_result result = timed_probe(1, 100, 125, took_ms);
    slave.player.join();
    EXPECT_EQ(result.outcome, exchange_outcome::invalid_reply);
    EXPECT_EQ(result.bytes_received, 10);
    EXPECT_GE(took_ms, 300);
    EXPECT_LT(took_ms, 316 + 200); // room for a busy machine
}

TEST_F(ExchangeOnPty, HungUpLineFailsTheWrite)
{
    pty.close_master();
    int took_ms = 0;
    const exchange_result result = timed_probe(1, 100, 1, took_ms);
    EXPECT_EQ(result.outcome, exchange_outcome::write_failed);
    EXPECT_EQ(result.error_number, EIO);
    EXPECT_EQ(result.bytes_written, -1);
    EXPECT_EQ(result.bytes_received, 0);
}

TEST(OpenPort, UnsupportedBaudIsReportedAndTheLineRunsAt115200)
{
    pty_pair pty;
    port link;
    testing::internal::CaptureStderr();
    ASSERT_EQ(open_port(link, pty.slave_path.c_str(), line_setting{300, 8, 'N', 1, nullptr}),
              port_opening::opened);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unsupported baud rate: 300\n");
    termios settings{};
    ASSERT_EQ(tcgetattr(link.fd, &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), speed_t{B115200});
    // The silence after a probe is that of the line as it runs.
    EXPECT_EQ(link.line_baud, 115200);
    const std::int64_t before = monotonic_us();
    exchange x{};
    x.ended_us = before;
    pause_after_exchange(x, link);
    EXPECT_LT(monotonic_us() - before, 60000); // not the 128 ms of 300 baud
    close_port(link);
}

TEST_F(ExchangeOnPty, APortThatCannotSendFailsTheWriteByItsDeadline)
{
    // Another opener suspended the output: the request cannot leave. The
    // write gives up by the timeout plus its time on the wire, and at the
    // earliest after 100 ms.
    const int other = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(tcflow(other, TCOOFF), 0);
    for (int timeout : {20, 300}) {
        SCOPED_TRACE(timeout);
        int took_ms = 0;
        const exchange_result result = timed_probe(2, timeout, 1, took_ms);
        EXPECT_EQ(result.outcome, exchange_outcome::write_failed);
        EXPECT_EQ(result.error_number, ETIMEDOUT);
        EXPECT_EQ(result.bytes_written, -1);
        EXPECT_GE(took_ms, std::max(timeout, 100));
        EXPECT_LT(took_ms, std::max(timeout, 100) + 400); // room for a busy machine
    }
    // Once the output flows again, so do the requests, and none of the
    // stuck ones (to address 2) goes out late.
    ASSERT_EQ(tcflow(other, TCOON), 0);
    close(other);
    scripted_slave slave(pty.master_fd, {{0, answer_42}});
    int took_ms = 0;
    const exchange_result result = timed_probe(1, 1000, 1, took_ms);
    slave.player.join();
    EXPECT_EQ(result.outcome, exchange_outcome::answered);
    EXPECT_EQ(slave.request, (bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
}


namespace {

bytes text(const char* characters)
{
    return bytes(characters, characters + std::strlen(characters));
}

// Reads an ASCII request (up to its LF) from the master side and answers it
// with `chunks`, each written after its delay.
void play_ascii(int master_fd, const std::vector<scripted_slave::chunk>& chunks, bytes& request)
{
    std::uint8_t buffer[64];
    while (request.empty() || request.back() != '\n') {
        pollfd p{master_fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return;
        const ssize_t got = read_pty(master_fd, buffer, sizeof buffer);
        if (got <= 0)
            return;
        request.insert(request.end(), buffer, buffer + got);
    }
    for (const scripted_slave::chunk& c : chunks) {
        std::this_thread::sleep_for(milliseconds(c.delay_ms));
        ASSERT_EQ(write(master_fd, c.data.data(), c.data.size()),
                  static_cast<ssize_t>(c.data.size()));
    }
}

class ExchangeInAscii : public ExchangeOnPty {
protected:
    void SetUp() override
    {
        line_setting ascii = line_115200;
        ascii.framing = line_framing::ascii;
        ASSERT_EQ(open_port(link, pty.slave_path.c_str(), ascii), port_opening::opened);
    }

    exchange_result answered_with(const std::vector<scripted_slave::chunk>& chunks,
                                  int timeout_ms, int& took_ms)
    {
        std::thread player([&] { play_ascii(pty.master_fd, chunks, request); });
        const exchange_result result = timed_probe(1, timeout_ms, 1, took_ms);
        player.join();
        return result;
    }

    bytes request;
};

// Slave 1's holding register 0 = 42: bytes 01 03 02 00 2A, whose sum 0x30
// makes the LRC 0xD0.
const char* const ascii_answer_42 = ":010302002AD0\r\n";

} // namespace

TEST_F(ExchangeInAscii, SendsTheRequestInAsciiAndStopsAtTheReplysLineFeed)
{
    int took_ms = 0;
    const exchange_result result = answered_with({{0, text(ascii_answer_42)}}, 1000, took_ms);
    // 01 03 00 00 00 01: the sum 0x05 makes the LRC 0xFB.
    EXPECT_EQ(request, text(":010300000001FB\r\n"));
    ASSERT_EQ(result.outcome, exchange_outcome::answered);
    ASSERT_EQ(result.value_count, 1);
    EXPECT_EQ(result.values[0], 42);
    EXPECT_LT(took_ms, 500); // the LF, not the 1000 ms timeout
}

TEST_F(ExchangeInAscii, TakesTheReplyBehindTheEchoStraysAndOtherFrames)
{
    // The adapter's echo, a stray line, slave 2's reply, then slave 1's in
    // lower case, each in pieces.
    const bytes line = text(":010300000001FB\r\nnoise\r\n:020302002ACF\r\n:010302002ad0\r\n");
    std::vector<scripted_slave::chunk> pieces;
    for (std::size_t at = 0; at < line.size(); at += 7)
        pieces.push_back({1, bytes(line.begin() + static_cast<long>(at),
                                   line.begin() + static_cast<long>(std::min(at + 7, line.size())))});
    int took_ms = 0;
    const exchange_result result = answered_with(pieces, 1000, took_ms);
    ASSERT_EQ(result.outcome, exchange_outcome::answered);
    EXPECT_EQ(result.values[0], 42);
    EXPECT_TRUE(x.collector.echo_skipped);
}

TEST_F(ExchangeInAscii, NoFrameMakesAReply)
{
    // A wrong LRC, a character that is no digit, CR without LF, the reply
    // cut short: the wait runs to its timeout and finds characters, no reply.
    // The timeout leaves a loaded machine room to write them in time.
    const bytes line = text(":010302002AD1\r\n:010302002XD0\r\n:010302002AD0\r:0103020");
    int took_ms = 0;
    const exchange_result result = answered_with({{0, line}}, 500, took_ms);
    EXPECT_EQ(result.outcome, exchange_outcome::invalid_reply);
    EXPECT_EQ(result.bytes_received, static_cast<int>(line.size()));
}
